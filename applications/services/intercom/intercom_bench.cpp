// Link throughput and latency through the co-processor simulator, paced at the
// line rate (11.25 Mbaud, 8N1: 910.2 us a frame, 1098.6 frames/s per direction)
// and unpaced (what the host code alone costs).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "coproc_sim.h"
#include "intercom/intercom.h"
#include "intercom/intercom_internal.h"
#include "mivo/core/core.h"
#include "mivo_hal/serial/mivo_hal_serial_host.h"

namespace {

constexpr double kLineFramesPerSecond = 11250000.0 / 10.0 / 1024.0;
constexpr double kRoundTripFloorUs = 2e6 / kLineFramesPerSecond;

struct Link {
    std::string dir;
    coproc::Simulator* sim = nullptr;
    std::atomic<Intercom*> intercom{nullptr};
    IntercomChannel* channel = nullptr;
    MivoSemaphore* echoes = nullptr;
};

Link* link;

void reset_peer(MivoHalSerial* serial, bool to_dfu) {
    mivo_hal_serial_host_reset_peer(serial, to_dfu);
}

int32_t intercom_thread(void* context) {
    Link* l = (Link*)context;
    std::string data = l->dir + "/coproc.sock";
    std::string pins = l->dir + "/coproc_pins.sock";
    IntercomConfig config = {
        .serial = mivo_hal_serial_host_open(data.c_str(), pins.c_str()),
        .reset_peer = reset_peer,
        .handshake = "b3nchm4k",
        .sync_timeout_ms = INTERCOM_SYNC_TIMEOUT_MS,
    };
    Intercom* intercom = intercom_alloc(&config);
    l->intercom = intercom;
    intercom_run(intercom);
    return 0;
}

void on_echo(const uint8_t* data, size_t size, void* context) {
    (void)data, (void)size;
    mivo_semaphore_release((MivoSemaphore*)context);
}

// One simulator and one intercom for the whole run.
Link* get_link() {
    if(link) return link;
    link = new Link();
    char pattern[] = "/tmp/intercom_bench_XXXXXX";
    link->dir = mkdtemp(pattern);
    coproc::SimOptions options;
    options.state_dir = link->dir;
    options.githash = "b3nchm4k";
    options.boot_ms = 5;
    options.frame_log = false;
    link->sim = new coproc::Simulator(options);
    if(!link->sim->start()) abort();
    MivoThread* thread = mivo_thread_alloc_ex("IntercomSrv", 4096, intercom_thread, link);
    mivo_thread_start(thread);
    while(link->intercom.load() == nullptr) std::this_thread::yield();
    link->echoes = mivo_semaphore_alloc(100000, 0);
    link->channel = intercom_channel_open(link->intercom, IntercomChannelIdDebug, on_echo, link->echoes);
    if(!intercom_channel_wait_until_ready(link->channel, 5000)) abort();
    return link;
}

void set_pacing(Link* l, bool pace) {
    l->sim->control(pace ? R"({"cmd":"config","pace":true})" : R"({"cmd":"config","pace":false})");
}

void drain_echoes(Link* l, int64_t count) {
    for(int64_t i = 0; i < count; i++) {
        if(mivo_semaphore_acquire(l->echoes, 5000) != MivoStatusOk) break;
    }
}

// Back-to-back full frames from this side; the echoes come back on the other
// direction at the same time (the line is full duplex).
void BM_StreamFullFrames(benchmark::State& state) {
    Link* l = get_link();
    set_pacing(l, state.range(0) != 0);
    uint8_t payload[1019];
    for(size_t i = 0; i < sizeof(payload); i++) payload[i] = (uint8_t)i;
    int64_t sent = 0;
    for(auto _ : state) {
        if(intercom_tx(l->channel, payload, sizeof(payload), 2000) != sizeof(payload)) {
            state.SkipWithError("send timed out");
            break;
        }
        sent++;
    }
    state.counters["frames_per_s"] = benchmark::Counter((double)sent, benchmark::Counter::kIsRate);
    state.counters["line_limit_frames_per_s"] = kLineFramesPerSecond;
    state.counters["payload_bytes_per_s"] = benchmark::Counter((double)sent * 1019, benchmark::Counter::kIsRate);
    // After the timed loop: the echoes must not pile up into the next run.
    drain_echoes(l, sent);
}
BENCHMARK(BM_StreamFullFrames)->Arg(1)->Arg(0)->ArgName("paced")->UseRealTime()->MinTime(2.0);

// One small request and its answer: two frames on the wire at least.
void BM_RoundTrip(benchmark::State& state) {
    Link* l = get_link();
    set_pacing(l, state.range(0) != 0);
    uint8_t request[16] = {1, 2, 3};
    for(auto _ : state) {
        if(intercom_tx(l->channel, request, sizeof(request), 2000) != sizeof(request) ||
            mivo_semaphore_acquire(l->echoes, 2000) != MivoStatusOk) {
            state.SkipWithError("no answer");
            break;
        }
    }
    state.counters["floor_us"] = kRoundTripFloorUs;
}
BENCHMARK(BM_RoundTrip)->Arg(1)->Arg(0)->ArgName("paced")->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

} // namespace
