// Switch latency: from matter_set_switch_state to the switch-state cell's
// subscriber, through the intercom and the co-processor simulator, which applies
// the state and echoes it back. Paced at the line rate a round trip is at least
// two frame times (1.82 ms); unpaced it shows what the host code costs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "intercom/intercom_test_link.h"
#include "matter/matter_internal.h"
#include "mivo_hal/fatfs/fat_host.h"
#include "storage/storage_test_support.h"

namespace {

// Two frames' worth of time: 2 × 1024 × 10 / 11,250,000 s is 0.00182 s, or 1.82 ms. Each run
// reports it next to its timings so paced round trips can be compared with it.
constexpr double kTwoFramesMs = 2.0 * 1024.0 * 10.0 / 11250000.0 * 1000.0;

// A single instance serves the whole process, so the paced and unpaced runs share one card,
// intercom and service.
struct Bench : intercom_sim::BenchLink {
    std::string card;
    // The service thread writes it once matter_alloc returns and the benchmark thread reads it, so
    // it is atomic.
    std::atomic<Matter*> matter{nullptr};
    MivoSemaphore* changed = nullptr;
    // Holds the last reported switch state. It starts at Unknown so get_bench can tell when the
    // first report has arrived.
    std::atomic<uint8_t> cell{MatterSwitchStateUnknown};
};

Bench* bench;

// The state is stored before the semaphore is released, so a waiter woken by the release reads the
// new value.
void on_cell(const void* value, void* context) {
    Bench* b = (Bench*)context;
    b->cell = *(const uint8_t*)value;
    mivo_semaphore_release(b->changed);
}

int32_t matter_thread(void* context) {
    Bench* b = (Bench*)context;
    MatterConfig config = {};
    config.link = intercom_link_alloc();
    Matter* matter = matter_alloc(&config);
    mivo_state_subscribe(matter_get_switch_state(matter), on_cell, b);
    b->matter = matter;
    matter_run(matter);
    return 0;
}

// Builds the fixture once and returns the same one afterwards. It makes a temporary card holding a
// 300-byte production declaration, points the FAT host at it, publishes storage and the intercom
// record, and starts the service thread. It returns only after the first switch report.
Bench* get_bench() {
    if(bench) return bench;
    bench = new Bench();
    char card_pattern[] = "/tmp/matter_bench_card_XXXXXX";
    bench->card = mkdtemp(card_pattern);
    std::string assets = bench->card + "/ext/apps_assets/matter";
    std::string command = "mkdir -p " + assets + " " + bench->card + "/bkp";
    if(system(command.c_str()) != 0) abort();
    std::ofstream(assets + "/cd-production.der") << std::string(300, 'D');
    FatHostConfig fat = {bench->card.c_str(), 0, 0};
    fat_host_configure(&fat);
    storage_test::publish();
    bench->changed = mivo_semaphore_alloc(1, 0);
    char pattern[] = "/tmp/matter_bench_XXXXXX";
    intercom_sim::start_bench_link(bench, pattern);
    mivo_record_create(RECORD_INTERCOM, bench->intercom.load());
    mivo_thread_start(mivo_thread_alloc_ex("MatterSrv", 8192, matter_thread, bench));
    while(bench->matter.load() == nullptr) std::this_thread::yield();
    // The backend is set up once the co-processor reports its first state.
    while(bench->cell.load() == MatterSwitchStateUnknown) mivo_semaphore_acquire(bench->changed, 100);
    return bench;
}

void BM_SwitchLatency(benchmark::State& state) {
    Bench* b = get_bench();
    intercom_sim::set_pacing(b, state.range(0) != 0);
    for(auto _ : state) {
        // Asks for the opposite of the last report, so every iteration is a real change. Off or
        // Unknown asks for On.
        uint8_t wanted = b->cell.load() == MatterSwitchStateOn ? MatterSwitchStateOff : MatterSwitchStateOn;
        if(matter_set_switch_state(b->matter, (MatterSwitchState)wanted) != MatterStatusOk) {
            state.SkipWithError("setting the switch failed");
            break;
        }
        // A release only says that some report came, and it may belong to an earlier one. The loop
        // therefore re-reads the cell until it matches.
        while(b->cell.load() != wanted) {
            if(mivo_semaphore_acquire(b->changed, 1000) != MivoStatusOk) {
                state.SkipWithError("the switch was not echoed");
                return;
            }
        }
    }
    state.counters["two_frames_ms"] = kTwoFramesMs;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SwitchLatency)->ArgName("paced")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
