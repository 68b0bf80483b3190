// Kernel helpers: the millisecond tick, delays, critical sections and the
// interrupt-context test. Callable from any thread; the tick also from interrupts.
#pragma once

#include <stdbool.h>

#include "mivo/core/base.h"

uint32_t mivo_get_tick(void);
uint32_t mivo_kernel_get_tick_frequency(void);
uint32_t mivo_ms_to_ticks(uint32_t ms);
bool mivo_kernel_is_running(void);
bool mivo_kernel_is_irq_or_masked(void);

void mivo_delay_tick(uint32_t ticks);
void mivo_delay_ms(uint32_t ms);
void mivo_delay_us(uint32_t us);

typedef struct {
    uint32_t isrm;
    bool from_isr;
    bool kernel_running;
} __MivoCriticalInfo;

__MivoCriticalInfo __mivo_critical_enter(void);
void __mivo_critical_exit(__MivoCriticalInfo info);

#define MIVO_CRITICAL_ENTER() __MivoCriticalInfo __mivo_critical_info = __mivo_critical_enter()
#define MIVO_CRITICAL_EXIT() __mivo_critical_exit(__mivo_critical_info)
