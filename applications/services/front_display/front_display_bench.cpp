// Encoding one front frame, which the service does for every frame and every fade
// tick. The budget is one 8 ms render period: about 1.28 million cycles of the
// device's 160 MHz core. Counts instructions with `valgrind --tool=callgrind
// build/bench/front_display_bench --benchmark_filter=EncodeFrame
// --benchmark_min_time=1x`.
#include <benchmark/benchmark.h>

#include <vector>

#include "front_display/front_display_driver.h"

namespace {

void BM_EncodeFrame(benchmark::State& state) {
    uint16_t gamma[256], index[FRONT_DISPLAY_SLOTS];
    front_display_gamma_fill(gamma, 43);
    front_display_index_fill(index);
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE);
    for(size_t i = 0; i < frame.size(); i++) frame[i] = (uint8_t)(i * 37);
    std::vector<uint8_t> out(FRONT_DISPLAY_SPI_BUF_SIZE);
    for(auto _ : state) {
        front_display_encode_frame(out.data(), gamma, index, frame.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeFrame);

// A fade tick also regenerates the gamma table.
void BM_GammaFill(benchmark::State& state) {
    uint16_t gamma[256];
    uint8_t brightness = 0;
    for(auto _ : state) {
        front_display_gamma_fill(gamma, brightness);
        benchmark::DoNotOptimize(gamma);
        brightness = (uint8_t)((brightness + 7) % 101);
    }
}
BENCHMARK(BM_GammaFill);

} // namespace
