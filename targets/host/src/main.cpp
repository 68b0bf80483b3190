// Entry routine of the host firmware: parses the host options, brings up the
// runtime and the simulated board, and starts the Init thread, as the device's
// reset handler would. SIGINT and SIGTERM end the program in order (exit 0).
// One firmware at a time owns a state directory.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "applications/zentari_init.h"
#include "heap/port_heap_host.h"
#include "mivo/core/core.h"
#include "mivo_hal/back_panel/back_panel_sim.h"
#include "mivo_hal/host_config.h"
#include "mivo_hal/host_control.h"
#include "mivo_hal/mivo_hal.h"
#include "mivo_hal/mivo_hal_nvm.h"
#include "mivo_hal/rtc/mivo_hal_rtc_host.h"

#define TAG "Zentari"

namespace {

constexpr uint32_t kInitStackSize = 4096;
constexpr uint32_t kUpdateBootDelayMs = 200;

int32_t init_task(void*) {
    mivo_hal_init();
    zentari_init();
    mivo_thread_set_current_priority(MivoThreadPriorityHighest);
    mivo_background();
}

void abort_handler(int) {
    mivo_crash("AbortHandler");
}

void usage(const char* program) {
    fprintf(stderr,
        "Usage: %s [options]\n"
        "  --state-dir DIR    where the board keeps its files (default ./state)\n"
        "  --http-port N      host port of the device's HTTP port 80 (default 8080)\n"
        "  --shell-port N     host port of the device's shell port 23 (default 2323)\n"
        "  --log-level NAME   none, error, warn, info, debug or trace (default: from the debug flag)\n"
        "  --heap KIND        arena (the board's heap and size, default) or host (the host allocator)\n",
        program);
}

bool parse_port(const char* text, uint16_t* port) {
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    if(end == text || *end != '\0' || value <= 0 || value > 65535) return false;
    *port = (uint16_t)value;
    return true;
}

bool parse_options(int argc, char** argv) {
    static const option options[] = {
        {"state-dir", required_argument, nullptr, 's'},
        {"http-port", required_argument, nullptr, 'h'},
        {"shell-port", required_argument, nullptr, 'p'},
        {"log-level", required_argument, nullptr, 'l'},
        {"heap", required_argument, nullptr, 'm'},
        {"help", no_argument, nullptr, '?'},
        {nullptr, 0, nullptr, 0},
    };
    host_config.state_dir = "state";
    int choice;
    while((choice = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch(choice) {
        case 's':
            host_config.state_dir = optarg;
            break;
        case 'h':
            if(!parse_port(optarg, &host_config.http_port)) return false;
            break;
        case 'p':
            if(!parse_port(optarg, &host_config.shell_port)) return false;
            break;
        case 'l': {
            MivoLogLevel level;
            if(!mivo_log_level_from_string(optarg, &level)) return false;
            host_config.log_level = level;
            break;
        }
        case 'm': {
            bool host = strcmp(optarg, "host") == 0;
            if(!host && strcmp(optarg, "arena") != 0) return false;
            if(!port_heap_host_select(host ? PortHeapHostBackendHostAllocator : PortHeapHostBackendArena)) {
                fprintf(
                    stderr, "zentari: --heap %s is not available: sanitizer builds keep the host allocator\n", optarg);
                return false;
            }
            break;
        }
        default:
            return false;
        }
    }
    return optind == argc;
}

// A second firmware on the same directory would take over the first one's sockets
// and co-processor link. The lock lives as long as the process; a restart (a new
// process) takes it again.
bool lock_state_dir(void) {
    char path[512];
    if(!host_state_path(path, sizeof(path), "zentari.lock")) return true;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if(fd >= 0 && errno == EWOULDBLOCK) {
        fprintf(stderr,
            "zentari: another firmware is running on the state directory %s; stop it first or give another "
            "--state-dir\n",
            host_config.state_dir);
    } else {
        fprintf(stderr, "zentari: cannot lock %s: %s\n", path, strerror(errno));
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if(!parse_options(argc, argv)) {
        usage(argv[0]);
        return 2;
    }
    if(mkdir(host_config.state_dir, 0755) != 0 && errno != EEXIST) {
        perror(host_config.state_dir);
        return 2;
    }
    if(!lock_state_dir()) return HostExitCodeStateDirBusy;

    // Every thread inherits this mask; the kernel run loop takes the signals.
    sigset_t shutdown_signals;
    sigemptyset(&shutdown_signals);
    sigaddset(&shutdown_signals, SIGINT);
    sigaddset(&shutdown_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &shutdown_signals, nullptr);
    signal(SIGABRT, abort_handler);
    signal(SIGPIPE, SIG_IGN);

    mivo_init();
    mivo_hal_init_early();
    mivo_hal_rtc_register_control();
    back_panel_sim_start();
    host_control_start();

    MivoThread* init = mivo_thread_alloc_ex("Init", kInitStackSize, init_task, nullptr);
    mivo_thread_set_priority(init, MivoThreadPriorityInit);

    if(mivo_hal_nvm_get_boot_mode() == MivoHalNvmBootModeUpdate) {
        mivo_delay_ms(kUpdateBootDelayMs);
        // Cleared first, so a failing installer cannot trap the device in a loop.
        mivo_hal_nvm_set_boot_mode(MivoHalNvmBootModeNormal);
        MIVO_LOG_W(TAG, "Boot mode Update: no update installer in this build, restarting");
        mivo_hal_reset();
    }

    mivo_thread_start(init);
    mivo_run();
}
