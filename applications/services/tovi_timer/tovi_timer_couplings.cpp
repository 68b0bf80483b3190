// What attaches to the focus timer at start-up (smart-home switch, status lights,
// cloud, timer application). Each entry subscribes to the timer's channels or sets
// its hooks on the service thread before the stored run is restored.
#include "tovi_timer/tovi_timer_couplings.h"

namespace {

// The couplings live as long as the service, which never stops on the device.
void attach_smart_home(ToviTimer* timer) {
    tovi_timer_smart_home_attach(timer, (Matter*)mivo_record_open(RECORD_MATTER));
}

void attach_status_light(ToviTimer* timer) {
    tovi_timer_status_light_attach(timer, (StatusLights*)mivo_record_open(RECORD_STATUS_LIGHTS));
}

} // namespace

const ToviTimerCoupling TOVI_TIMER_COUPLINGS[] = {
    {"smart home", attach_smart_home},
    {"status lights", attach_status_light},
};
const size_t TOVI_TIMER_COUPLINGS_COUNT = MIVO_COUNT_OF(TOVI_TIMER_COUPLINGS);
