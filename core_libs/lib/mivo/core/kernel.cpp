#include "mivo/core/kernel.h"

#include "mivo/core/check.h"
#include "mivo/core/port.h"

namespace {
// Cycles per microsecond of the device's core clock; delay requests are limited so
// that the cycle count fits 32 bits, as on the device.
constexpr uint32_t kCyclesPerUs = 160;
} // namespace

uint32_t mivo_get_tick(void) {
    return port_get_tick();
}

uint32_t mivo_kernel_get_tick_frequency(void) {
    return 1000;
}

uint32_t mivo_ms_to_ticks(uint32_t ms) {
    return ms;
}

bool mivo_kernel_is_running(void) {
    return port_kernel_is_running();
}

bool mivo_kernel_is_irq_or_masked(void) {
    return port_in_isr() || (port_kernel_is_running() && port_kernel_lock_held());
}

void mivo_delay_tick(uint32_t ticks) {
    mivo_check(!mivo_kernel_is_irq_or_masked());
    mivo_check(!port_task_is_idle());
    if(ticks == 0) {
        port_task_yield();
    } else {
        port_task_sleep(ticks);
    }
}

void mivo_delay_ms(uint32_t ms) {
    if(port_kernel_is_running() && !mivo_kernel_is_irq_or_masked()) {
        if(ms == 0) {
            port_task_yield();
        } else {
            // One more tick so that at least `ms` whole milliseconds pass.
            port_task_sleep(ms >= 0xFFFFFFFEU ? ms : ms + 1);
        }
    } else {
        while(ms > 0) {
            port_delay_us(1000);
            ms--;
        }
    }
}

void mivo_delay_us(uint32_t us) {
    mivo_check(us <= UINT32_MAX / kCyclesPerUs);
    port_delay_us(us);
}

__MivoCriticalInfo __mivo_critical_enter(void) {
    __MivoCriticalInfo info = {};
    info.from_isr = port_in_isr();
    info.kernel_running = port_kernel_is_running();
    port_kernel_lock();
    return info;
}

void __mivo_critical_exit(__MivoCriticalInfo info) {
    (void)info;
    port_kernel_unlock();
}
