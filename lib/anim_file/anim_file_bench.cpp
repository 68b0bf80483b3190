// Cost of one display frame of a 72x16 animation, against the 8 ms render period of
// the front display: the run-length decode alone, and a whole step through the
// reader (header, data, decode, copy out) with a new stored frame every step.
#include <benchmark/benchmark.h>

#include "anim_file/anim_file_test_util.h"
#include "anim_file/anim_rle.h"

namespace {

constexpr uint8_t kWidth = 72;
constexpr uint8_t kHeight = 16;
constexpr size_t kFrameBytes = (size_t)kWidth * kHeight * 3;

// A busy picture for a run-length frame: short runs of colour along each row, so
// both packet kinds occur, shifted by `phase` from frame to frame.
anim_test::Bytes picture(int phase) {
    anim_test::Bytes px(kFrameBytes);
    for(size_t i = 0; i < (size_t)kWidth * kHeight; i++) {
        size_t x = i % kWidth, y = i / kWidth;
        uint8_t v = (uint8_t)(((x + (size_t)phase) / 4 + y) * 37);
        bool speckle = (x * 7 + y * 3 + (size_t)phase) % 5 == 0;
        px[i * 3] = speckle ? (uint8_t)(x * 11) : v;
        px[i * 3 + 1] = (uint8_t)(v / 2);
        px[i * 3 + 2] = (uint8_t)(255 - v);
    }
    return px;
}

anim_test::Bytes encode(const anim_test::Bytes& px) {
    anim_test::Bytes out(anim_rle_encode_bound(px.size(), 3));
    size_t length = 0;
    if(!anim_rle_encode(px.data(), px.size(), 3, out.data(), out.size(), &length)) abort();
    out.resize(length);
    return out;
}

void BM_DecodeRunLength72x16(benchmark::State& state) {
    anim_test::Bytes encoded = encode(picture(0));
    anim_test::Bytes out(kFrameBytes);
    for(auto _ : state) {
        size_t written = 0;
        bool ok = anim_rle_decode(encoded.data(), encoded.size(), 3, out.data(), out.size(), &written);
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    state.counters["encoded_bytes"] = (double)encoded.size();
    state.counters["render_period_ms"] = 8;
}
BENCHMARK(BM_DecodeRunLength72x16);

void BM_StepRunLengthAnimation72x16(benchmark::State& state) {
    constexpr int kFrames = 8;
    anim_test::Layout layout;
    layout.width = kWidth;
    layout.height = kHeight;
    layout.fps = 125; // one display frame per 8 ms render period
    layout.display_frames = kFrames;
    for(int i = 0; i < kFrames; i++) layout.frames.push_back({1, 1, encode(picture(i))});
    layout.sections = {{0, kFrames - 1, 0, 0, "default"}};
    anim_test::MemoryReader reader;
    reader.put("/bench.anim", anim_test::build(layout));
    AnimFile* anim = anim_file_alloc(reader.reader(), "/bench.anim");
    if(!anim) abort();
    anim_test::Bytes out(kFrameBytes);
    anim_file_set_out_buf(anim, out.data());
    anim_file_set_section(anim, AnimFilePlayFlagLoop, "default");
    for(auto _ : state) {
        AnimFileFrameInfo info = anim_file_frame(anim);
        benchmark::DoNotOptimize(info);
    }
    anim_file_free(anim);
    state.counters["render_period_ms"] = 8;
}
BENCHMARK(BM_StepRunLengthAnimation72x16);

} // namespace
