// Host program settings and exits: the board's reset, halt and power-off become
// program exit codes that the launcher acts on (start again, stop, stop for good);
// an orderly shutdown (SIGINT/SIGTERM) runs the registered callbacks first.
#include "mivo_hal/host_config.h"

#include <stdio.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "mivo_hal/log_host.h"
#include "mivo_hal/mivo_hal.h"

HostConfig host_config = {nullptr, 8080, 2323, -1};

namespace {

std::mutex shutdown_mutex;
// Guarded by shutdown_mutex.
std::vector<void (*)(void)> shutdown_callbacks;

} // namespace

bool host_state_path(char* buffer, unsigned size, const char* name) {
    if(host_config.state_dir == nullptr) return false;
    int length = snprintf(buffer, size, "%s/%s", host_config.state_dir, name);
    return length > 0 && (unsigned)length < size;
}

void host_at_shutdown(void (*callback)(void)) {
    std::lock_guard<std::mutex> lock(shutdown_mutex);
    shutdown_callbacks.push_back(callback);
}

void host_exit(HostExitCode code) {
    if(code == HostExitCodeShutdown) {
        std::vector<void (*)(void)> callbacks;
        {
            std::lock_guard<std::mutex> lock(shutdown_mutex);
            callbacks = shutdown_callbacks;
        }
        for(auto callback : callbacks) callback();
    }
    host_log_flush();
    _exit(code);
}

void mivo_hal_reset(void) {
    host_exit(HostExitCodeRestart);
}

void mivo_hal_power_off(void) {
    host_exit(HostExitCodePowerOff);
}

// There is no boot loader on the host; starting again is the nearest thing a
// launcher can offer.
void mivo_hal_enter_boot_loader(void) {
    mivo_hal_reset();
}
