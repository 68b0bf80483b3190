// coproc_sim: the network co-processor for the host firmware. Serves
// "<state>/coproc.sock" (line bytes), "<state>/coproc_pins.sock" (reset, boot pin,
// CTS) and "<state>/coproc_ctl.sock" (JSON-lines control) until SIGINT/SIGTERM.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "coproc_sim.h"
#include "version/version.h"

// The launcher stops on this code instead of starting the simulator again.
constexpr int kExitStateDirBusy = 6;

static void usage(const char* program) {
    fprintf(stderr,
        "usage: %s --state-dir DIR [--githash HASH] [--pace] [--boot-ms N] [--no-presence] [--no-frame-log] "
        "[--verbose]\n"
        "  --githash HASH   revision this co-processor answers the handshake for (default: this build's)\n"
        "  --pace           hold both directions to the line rate (11.25 Mbaud, 8N1)\n"
        "  --boot-ms N      time from reset release to ready (default 50)\n"
        "  --no-presence    never signal ready (CTS stays inactive)\n"
        "  --no-frame-log   keep no <state>/coproc_frames.log (by default capped at 8 MiB, one older file kept)\n",
        program);
}

// Parses flags, takes an exclusive lock on the state directory, starts the simulator and waits for
// SIGINT or SIGTERM before stopping it. Exit code 2 means bad arguments, 1 a lock or start
// failure, and 6 a busy directory.
int main(int argc, char** argv) {
    coproc::SimOptions options;
    options.githash = version_get_githash(nullptr);
    for(int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // A flag that needs a value but comes last falls through to the usage error.
        bool has_value = i + 1 < argc;
        if(arg == "--state-dir" && has_value) {
            options.state_dir = argv[++i];
        } else if(arg == "--githash" && has_value) {
            options.githash = argv[++i];
        } else if(arg == "--boot-ms" && has_value) {
            // strtoul gives 0 for text that is not a number, so a bad value means a boot time of 0
            // rather than an error.
            options.boot_ms = (uint32_t)strtoul(argv[++i], nullptr, 10);
        } else if(arg == "--pace") {
            options.pace = true;
        } else if(arg == "--no-presence") {
            options.presence = false;
        } else if(arg == "--no-frame-log") {
            options.frame_log = false;
        } else if(arg == "--verbose") {
            options.verbose = true;
        } else {
            usage(argv[0]);
            return 2;
        }
    }
    if(options.state_dir.empty() || options.githash.empty()) {
        usage(argv[0]);
        return 2;
    }

    // A second simulator would unlink the sockets of the first and take its firmware.
    std::string lock_path = options.state_dir + "/coproc_sim.lock";
    // The lock lives on this open descriptor until the process exits. The file itself stays in
    // place.
    int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if(lock_fd < 0 || flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        // EWOULDBLOCK from a non-blocking flock means another process holds the lock. If open
        // failed instead, busy is false and the errno text is printed.
        bool busy = lock_fd >= 0 && errno == EWOULDBLOCK;
        fprintf(stderr, "coproc_sim: %s: %s\n", lock_path.c_str(),
            busy ? "another simulator is running on this state directory" : strerror(errno));
        return busy ? kExitStateDirBusy : 1;
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before any thread starts, so only sigwait below sees them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A write to a peer that has closed its socket then fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    coproc::Simulator simulator(options);
    if(!simulator.start()) return 1;
    fprintf(stderr, "coproc_sim: serving %s (revision %s%s)\n", options.state_dir.c_str(), options.githash.c_str(),
        options.pace ? ", paced" : "");
    int signal_number = 0;
    // Blocks until SIGINT or SIGTERM arrives. Only then does stop() run.
    sigwait(&signals, &signal_number);
    simulator.stop();
    return 0;
}
