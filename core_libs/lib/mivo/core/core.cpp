#include "mivo/core/core.h"

#include "mivo/core/port.h"

namespace {
// Start-up runs once, in plain thread context, with interrupts open and before the
// scheduler: anything else means it was called twice or from the wrong place.
void check_start_up_context(void) {
    mivo_check(!port_in_isr());
    mivo_check(!port_kernel_lock_held());
    mivo_check(!port_kernel_is_running());
}
} // namespace

void mivo_init(void) {
    check_start_up_context();
    port_init();
    mivo_thread_init();
    mivo_log_init();
    mivo_record_init();
    mivo_timer_init();
}

void mivo_run(void) {
    check_start_up_context();
    port_kernel_start();
    port_kernel_run();
    mivo_crash("Kernel is Dead");
}
