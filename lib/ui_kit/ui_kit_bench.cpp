// Time per full frame of each display with a busy scene (Google Benchmark).
// Instructions per frame: lib/ui_kit/callgrind_frames.sh.
#include <benchmark/benchmark.h>

#include "ui_kit/ui_kit_bench_scenes.h"

static BenchScenes s_scenes;

static void BM_FrontBusyFrame(benchmark::State& state) {
    bench_scenes_create(&s_scenes);
    for(auto _ : state) {
        bench_scenes_frame(&s_scenes, s_scenes.front);
        benchmark::DoNotOptimize(s_scenes.front_buf[0]);
    }
    ui_deinit();
}
BENCHMARK(BM_FrontBusyFrame);

static void BM_BackBusyFrame(benchmark::State& state) {
    bench_scenes_create(&s_scenes);
    for(auto _ : state) {
        bench_scenes_frame(&s_scenes, s_scenes.back);
        benchmark::DoNotOptimize(s_scenes.back_buf[0]);
    }
    ui_deinit();
}
BENCHMARK(BM_BackBusyFrame);
