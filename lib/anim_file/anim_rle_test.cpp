// The run-length codec: round trips over shapes that exercise every run boundary,
// the encoder's limits, and a table of malformed streams the decoder must refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "anim_file/anim_rle.h"

namespace {

using Bytes = std::vector<uint8_t>;

// `blocks` blocks of `block` bytes, each block's bytes taken from pattern(i).
Bytes blocks_of(size_t blocks, size_t block, uint8_t (*pattern)(size_t)) {
    // Block i holds pattern(i), pattern(i) + 1, and so on, so two blocks are equal exactly when
    // the pattern gives equal values for them.
    Bytes b;
    for(size_t i = 0; i < blocks; i++) {
        for(size_t j = 0; j < block; j++) b.push_back((uint8_t)(pattern(i) + j));
    }
    return b;
}

Bytes decode(const Bytes& encoded, size_t block, size_t capacity, bool* ok) {
    // The 0xEE fill exposes bytes the decoder left unwritten. A failure returns an empty result.
    Bytes out(capacity, 0xEE);
    size_t written = 0;
    *ok = anim_rle_decode(encoded.data(), encoded.size(), block, out.data(), out.size(), &written);
    out.resize(*ok ? written : 0);
    return out;
}

} // namespace

TEST(AnimRle, RoundTripsEveryRunShape) {
    struct Case {
        const char* name;
        size_t blocks;
        uint8_t (*pattern)(size_t);
    };
    // The shapes straddle the 127-block limit. 128 equal blocks need a repeat of 127 plus a
    // literal of 1, and 129 need a literal of 2. "literal then long run" ends its literal part
    // with 127 then 3 blocks, and its run of 130 with 127 then 3.
    const Case cases[] = {
        {"empty", 0, [](size_t) -> uint8_t { return 0; }},
        {"one block", 1, [](size_t) -> uint8_t { return 7; }},
        {"all equal, one run", 100, [](size_t) -> uint8_t { return 9; }},
        {"all equal, 127", 127, [](size_t) -> uint8_t { return 9; }},
        {"all equal, 128", 128, [](size_t) -> uint8_t { return 9; }},
        {"all equal, 129", 129, [](size_t) -> uint8_t { return 9; }},
        {"all equal, 400", 400, [](size_t) -> uint8_t { return 9; }},
        {"all different, 300", 300, [](size_t i) -> uint8_t { return (uint8_t)(i * 7); }},
        {"pairs", 90, [](size_t i) -> uint8_t { return (uint8_t)(i / 2); }},
        {"triples", 90, [](size_t i) -> uint8_t { return (uint8_t)(i / 3); }},
        {"runs of 1, 2 and 5", 200,
            [](size_t i) -> uint8_t {
                return (uint8_t)((i % 8 < 1) ? i : (i % 8 < 3) ? 100 : 200);
            }},
        {"literal then long run", 260, [](size_t i) -> uint8_t { return i < 130 ? (uint8_t)i : 0xAB; }},
    };
    // Each shape is run at block sizes 1, 2 and 3.
    for(size_t block : {1u, 2u, 3u}) {
        for(const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block));
            Bytes input = blocks_of(c.blocks, block, c.pattern);
            // The buffer is exactly the bound, so each success also shows the bound is large
            // enough.
            Bytes encoded(anim_rle_encode_bound(input.size(), block));
            size_t length = 0;
            ASSERT_TRUE(anim_rle_encode(input.data(), input.size(), block, encoded.data(), encoded.size(), &length));
            encoded.resize(length);
            bool ok = false;
            EXPECT_EQ(decode(encoded, block, input.size(), &ok), input);
            EXPECT_TRUE(ok);
        }
    }
}

TEST(AnimRle, EncoderCompressesRunsAndRespectsItsLimits) {
    // A uniform 72x16 RGB frame shrinks to a few repeat packets.
    Bytes frame(72 * 16 * 3);
    // Every 3-byte block is 0, 1, 2. The 1152 blocks give nine repeats of 127 plus one of 9: ten
    // packets of 4 bytes, 40 bytes, the limit checked below.
    for(size_t i = 0; i < frame.size(); i++) frame[i] = (uint8_t)(i % 3);
    Bytes out(anim_rle_encode_bound(frame.size(), 3));
    size_t length = 0;
    ASSERT_TRUE(anim_rle_encode(frame.data(), frame.size(), 3, out.data(), out.size(), &length));
    EXPECT_LE(length, (72u * 16u / 127u + 1u) * 4u);
    // One byte short of what the encoding needs fails instead of writing past it.
    Bytes exact(length);
    // On failure output_length is not written, so length keeps its value.
    EXPECT_FALSE(anim_rle_encode(frame.data(), frame.size(), 3, exact.data(), length - 1, &length));
    // A partial block is refused.
    EXPECT_FALSE(anim_rle_encode(frame.data(), 5, 3, out.data(), out.size(), &length));
}

TEST(AnimRle, DecoderRefusesMalformedStreams) {
    struct Case {
        const char* name;
        Bytes stream;
        size_t block;
        size_t capacity;
        bool ok;
        size_t written;
    };
    // "second packet past the output" writes 2 bytes, then needs 2 more within a capacity of 3.
    // "empty runs" has a repeat of 0 that still consumes its block and a literal of 0, so nothing
    // is written.
    const Case cases[] = {
        {"literal and repeat, exact fit", {0x82, 1, 2, 3, 4, 5, 6, 0x02, 9, 9, 9}, 3, 12, true, 12},
        {"literal cut short", {0x82, 1, 2, 3, 4, 5}, 3, 12, false, 0},
        {"repeat without its block", {0x05, 1, 2}, 3, 15, false, 0},
        {"control byte alone", {0x03}, 1, 8, false, 0},
        {"repeat past the output", {0x05, 1}, 1, 4, false, 0},
        {"literal past the output", {0x83, 1, 2, 3}, 1, 2, false, 0},
        {"second packet past the output", {0x02, 1, 0x02, 2}, 1, 3, false, 0},
        {"empty runs write nothing", {0x00, 7, 0x80}, 1, 4, true, 0},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Eight bytes beyond the capacity given to the decoder stay 0xEE, revealing any write past
        // it.
        Bytes out(c.capacity + 8, 0xEE);
        size_t written = 0;
        EXPECT_EQ(anim_rle_decode(c.stream.data(), c.stream.size(), c.block, out.data(), c.capacity, &written), c.ok);
        if(c.ok) {
            EXPECT_EQ(written, c.written);
        }
        // Nothing is ever written past the capacity.
        for(size_t i = c.capacity; i < out.size(); i++) EXPECT_EQ(out[i], 0xEE) << i;
    }
}
