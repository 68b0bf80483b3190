// Test and benchmark support: the intercom over the host serial port to the
// co-processor simulator, whose data and pin sockets live in one directory.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>

#include "coproc_sim.h"
#include "intercom/intercom.h"
#include "intercom/intercom_internal.h"
#include "mivo/core/core.h"
#include "mivo_hal/serial/mivo_hal_serial_host.h"

namespace intercom_sim {

inline void reset_peer(MivoHalSerial* serial, bool to_dfu) {
    mivo_hal_serial_host_reset_peer(serial, to_dfu);
}

// An intercom on the simulator's sockets in `dir`, syncing with `handshake`.
inline Intercom* alloc_intercom(const std::string& dir, const char* handshake) {
    std::string data = dir + "/coproc.sock";
    std::string pins = dir + "/coproc_pins.sock";
    IntercomConfig config = {
        .serial = mivo_hal_serial_host_open(data.c_str(), pins.c_str()),
        .reset_peer = reset_peer,
        .handshake = handshake,
        .sync_timeout_ms = INTERCOM_SYNC_TIMEOUT_MS,
    };
    return intercom_alloc(&config);
}

// The revision the benchmarks' simulator reports and their intercom expects.
constexpr const char* kBenchHash = "b3nchm4k";

// One simulator and one intercom service thread, kept for a whole benchmark run.
struct BenchLink {
    std::string dir;
    coproc::Simulator* sim = nullptr;
    std::atomic<Intercom*> intercom{nullptr};
};

inline int32_t bench_intercom_thread(void* context) {
    BenchLink* link = (BenchLink*)context;
    Intercom* intercom = alloc_intercom(link->dir, kBenchHash);
    link->intercom = intercom;
    intercom_run(intercom);
    return 0;
}

// Starts the simulator in a new directory made from `dir_pattern` (a mkdtemp
// pattern) and the intercom thread on it; returns once the intercom exists.
// Aborts when the simulator does not start.
inline void start_bench_link(BenchLink* link, char* dir_pattern) {
    link->dir = mkdtemp(dir_pattern);
    coproc::SimOptions options;
    options.state_dir = link->dir;
    options.githash = kBenchHash;
    options.boot_ms = 5;
    options.frame_log = false;
    link->sim = new coproc::Simulator(options);
    if(!link->sim->start()) abort();
    mivo_thread_start(mivo_thread_alloc_ex("IntercomSrv", 4096, bench_intercom_thread, link));
    while(link->intercom.load() == nullptr) std::this_thread::yield();
}

// Holds the simulator to the line rate, or lets it run as fast as it can.
inline void set_pacing(BenchLink* link, bool pace) {
    link->sim->control(pace ? R"({"cmd":"config","pace":true})" : R"({"cmd":"config","pace":false})");
}

} // namespace intercom_sim
