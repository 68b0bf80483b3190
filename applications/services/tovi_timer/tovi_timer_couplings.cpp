// What attaches to the focus timer at start-up (smart-home switch, status lights,
// cloud, timer application). Each entry subscribes to the timer's channels or sets
// its hooks on the service thread before the stored run is restored.
#include "tovi_timer/tovi_timer_internal.h"

const ToviTimerCoupling TOVI_TIMER_COUPLINGS[] = {};
const size_t TOVI_TIMER_COUPLINGS_COUNT = MIVO_COUNT_OF(TOVI_TIMER_COUPLINGS);
