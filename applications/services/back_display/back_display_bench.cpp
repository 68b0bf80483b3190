// Packing one rendered back frame for the panel, against the GUI's 8 ms render
// period: the "share_of_render_period" counter is the fraction of one period a pack
// takes (printed with a unit prefix: "500us" means 0.0005).
// Instructions: valgrind --tool=callgrind build/.../back_display_bench
//   --benchmark_filter=BM_PackBackFrame --benchmark_min_time=1x
#include <benchmark/benchmark.h>

#include <vector>

#include "back_display/back_display.h"

namespace {

constexpr double kRenderPeriodSeconds = 0.008;

void BM_PackBackFrame(benchmark::State& state) {
    std::vector<uint8_t> frame(BACK_DISPLAY_FRAME_SIZE);
    for(size_t i = 0; i < frame.size(); i++) frame[i] = (uint8_t)(i * 7);
    std::vector<uint8_t> packed(BACK_DISPLAY_PACKED_SIZE);
    for(auto _ : state) {
        back_display_pack(frame.data(), packed.data());
        benchmark::DoNotOptimize(packed.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * frame.size()));
    state.counters["share_of_render_period"] = benchmark::Counter(
        (double)state.iterations() * kRenderPeriodSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PackBackFrame);

} // namespace
