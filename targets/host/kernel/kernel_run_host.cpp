// Host kernel run and crash ends: the board's scheduler never returns and a crash
// either halts under the debugger or resets. Here the main thread waits for
// SIGINT/SIGTERM and ends the program in order, and a crash ends it with the halt or
// restart exit code after keeping the message in the persistent registers.
#include <signal.h>
#include <stdlib.h>

#include "mivo/core/log.h"
#include "mivo/core/port.h"
#include "mivo_hal/host_config.h"
#include "mivo_hal/mivo_hal_nvm.h"

bool port_crash_should_halt(void) {
    return mivo_hal_nvm_is_debug() || getenv("ZENTARI_HALT_ON_CRASH") != nullptr;
}

void port_crash_halt(void) {
    host_exit(HostExitCodeHalt);
}

void port_crash_restart(const char* message) {
    mivo_hal_nvm_set_crash_message(message);
    host_exit(HostExitCodeRestart);
}

void port_kernel_run(void) {
    // SIGINT and SIGTERM were blocked in every thread by the entry routine; this
    // thread takes them and ends the program in order.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int signal_number = 0;
    while(sigwait(&set, &signal_number) != 0) {
    }
    mivo_log_print_format(MivoLogLevelInfo, "Host", "Signal %d: shutting down", signal_number);
    host_exit(HostExitCodeShutdown);
}
