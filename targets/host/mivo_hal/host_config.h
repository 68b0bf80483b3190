// Host-only settings of the simulated board, set once by the entry routine from the
// command line before anything else runs; read-only afterwards.
#pragma once

#include <stdint.h>

// Exit codes the launcher acts on.
enum HostExitCode {
    HostExitCodeShutdown = 0,
    HostExitCodeHalt = 3,
    HostExitCodeRestart = 4,
    HostExitCodePowerOff = 5,
    HostExitCodeStateDirBusy = 6, // another firmware runs on the state directory
};

typedef struct {
    const char* state_dir; // null: nothing persists (tests)
    uint16_t http_port;
    uint16_t shell_port;
    int log_level; // -1: from the debug flag
} HostConfig;

extern HostConfig host_config;

// A file path under the state directory; false when there is no state directory.
bool host_state_path(char* buffer, unsigned size, const char* name);
// Runs at an orderly host shutdown (SIGINT/SIGTERM) before the program exits.
void host_at_shutdown(void (*callback)(void));
[[noreturn]] void host_exit(HostExitCode code);
