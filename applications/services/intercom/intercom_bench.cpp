// Link throughput and latency through the co-processor simulator, paced at the
// line rate (11.25 Mbaud, 8N1: 910.2 us a frame, 1098.6 frames/s per direction)
// and unpaced (what the host code alone costs).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "intercom/intercom_test_link.h"

namespace {

constexpr double kLineFramesPerSecond = 11250000.0 / 10.0 / 1024.0;
constexpr double kRoundTripFloorUs = 2e6 / kLineFramesPerSecond;

struct Link : intercom_sim::BenchLink {
    IntercomChannel* channel = nullptr;
    MivoSemaphore* echoes = nullptr;
};

Link* link;

void on_echo(const uint8_t* data, size_t size, void* context) {
    (void)data, (void)size;
    mivo_semaphore_release((MivoSemaphore*)context);
}

// One simulator and one intercom for the whole run.
Link* get_link() {
    if(link) return link;
    link = new Link();
    char pattern[] = "/tmp/intercom_bench_XXXXXX";
    intercom_sim::start_bench_link(link, pattern);
    link->echoes = mivo_semaphore_alloc(100000, 0);
    link->channel = intercom_channel_open(link->intercom, IntercomChannelIdDebug, on_echo, link->echoes);
    if(!intercom_channel_wait_until_ready(link->channel, 5000)) abort();
    return link;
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
    intercom_sim::set_pacing(l, state.range(0) != 0);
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
    intercom_sim::set_pacing(l, state.range(0) != 0);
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
