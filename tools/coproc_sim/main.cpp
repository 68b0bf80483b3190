// coproc_sim: the network co-processor for the host firmware. Serves
// "<state>/coproc.sock" (line bytes), "<state>/coproc_pins.sock" (reset, boot pin,
// CTS) and "<state>/coproc_ctl.sock" (JSON-lines control) until SIGINT/SIGTERM.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "coproc_sim.h"
#include "version/version.h"

static void usage(const char* program) {
    fprintf(stderr,
        "usage: %s --state-dir DIR [--githash HASH] [--pace] [--boot-ms N] [--no-presence] [--no-frame-log] "
        "[--verbose]\n"
        "  --githash HASH   revision this co-processor answers the handshake for (default: this build's)\n"
        "  --pace           hold both directions to the line rate (11.25 Mbaud, 8N1)\n"
        "  --boot-ms N      time from reset release to ready (default 50)\n"
        "  --no-presence    never signal ready (CTS stays inactive)\n",
        program);
}

int main(int argc, char** argv) {
    coproc::SimOptions options;
    options.githash = version_get_githash(nullptr);
    for(int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if(arg == "--state-dir" && has_value) {
            options.state_dir = argv[++i];
        } else if(arg == "--githash" && has_value) {
            options.githash = argv[++i];
        } else if(arg == "--boot-ms" && has_value) {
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

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before any thread starts, so only sigwait below sees them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    coproc::Simulator simulator(options);
    if(!simulator.start()) return 1;
    fprintf(stderr, "coproc_sim: serving %s (revision %s%s)\n", options.state_dir.c_str(), options.githash.c_str(),
        options.pace ? ", paced" : "");
    int signal_number = 0;
    sigwait(&signals, &signal_number);
    simulator.stop();
    return 0;
}
