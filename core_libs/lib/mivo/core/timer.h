// MivoTimer: software timers whose callbacks run one at a time in the timer service
// thread "TimersSrv". After mivo_timer_free returns, no callback of that timer runs.
#pragma once

#include "mivo/core/base.h"

typedef struct MivoTimer MivoTimer;
typedef void (*MivoTimerCallback)(void* context);
typedef void (*MivoTimerPendingFunction)(void* context, uint32_t arg);

typedef enum {
    MivoTimerTypeOnce = 0,
    MivoTimerTypePeriodic = 1,
} MivoTimerType;

void mivo_timer_init(void);
MivoTimer* mivo_timer_alloc(MivoTimerCallback callback, MivoTimerType type, void* context);
void mivo_timer_free(MivoTimer* timer);
MivoStatus mivo_timer_start(MivoTimer* timer, uint32_t ticks);
MivoStatus mivo_timer_restart(MivoTimer* timer, uint32_t ticks);
MivoStatus mivo_timer_stop(MivoTimer* timer);
bool mivo_timer_is_running(MivoTimer* timer);
uint32_t mivo_timer_get_expire_time(MivoTimer* timer);
// Runs `callback` in the timer thread; returns without waiting.
void mivo_timer_pending_callback(MivoTimerPendingFunction callback, void* context, uint32_t arg);
// Waits until the timer thread has handled everything queued before.
void mivo_timer_flush(void);
