#include <benchmark/benchmark.h>

#include <vector>

#include "audio/audio_internal.h"

namespace {

// Gain for one half-buffer at a volume below 1, while fading in and out. The
// service must refill a half within the 46 ms the other half takes to play; the
// counter "fills_per_refill_limit" says how many fills fit in that time (at least
// 1 with the card's read, which is not included here).
void BM_FillHalfBuffer(benchmark::State& state) {
    const AudioFadeDirection direction = (AudioFadeDirection)state.range(0);
    std::vector<int16_t> source(AUDIO_HALF_SAMPLES);
    for(size_t i = 0; i < source.size(); i++) source[i] = (int16_t)((i * 7919) % 65536 - 32768);
    std::vector<int16_t> half(AUDIO_HALF_SAMPLES);
    for(auto _ : state) {
        half = source;
        int32_t fade = direction == AudioFadeDirectionIn ? 0 : AUDIO_FADE_MAX;
        audio_apply_gain(half.data(), half.size(), 0.7f, &fade, direction);
        benchmark::DoNotOptimize(half.data());
    }
    const double refill_limit_s = (double)AUDIO_HALF_SAMPLES / 44100.0;
    state.counters["fills_per_refill_limit"] =
        benchmark::Counter((double)state.iterations() * refill_limit_s, benchmark::Counter::kIsRate);
    state.SetItemsProcessed((int64_t)(state.iterations() * AUDIO_HALF_SAMPLES));
}
BENCHMARK(BM_FillHalfBuffer)->Arg(AudioFadeDirectionIn)->Arg(AudioFadeDirectionOut);

} // namespace
