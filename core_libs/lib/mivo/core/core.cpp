#include "mivo/core/core.h"

#include "mivo/core/port.h"

void mivo_init(void) {
    mivo_check(!port_in_isr());
    mivo_check(!port_kernel_is_running());
    port_init();
    mivo_thread_init();
    mivo_log_init();
    mivo_record_init();
    mivo_timer_init();
}

void mivo_run(void) {
    port_kernel_start();
    port_kernel_run();
    mivo_crash("Kernel is Dead");
}
