/*
 * Checks the pool over a 100-byte window of an 8-aligned buffer at three skews: aligned, disjoint
 * blocks, exact free-space accounting, refusals that leave the pool untouched, and a null region.
 */
#include "mivo/core/heap_pool.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

namespace {

TEST(HeapPool, HandsOutAlignedDisjointBlocksUntilItCannot) {
    std::vector<uint64_t> memory(16);
    auto* bytes = reinterpret_cast<uint8_t*>(memory.data());
    // Skews 1 and 5 lose 7 and 3 bytes to alignment, so start free is 100, 93 or 97, within the
    // bounds checked below.
    for(size_t skew : {0U, 1U, 5U}) {
        HeapPool pool;
        heap_pool_init(&pool, bytes + skew, 100);
        const size_t start_free = heap_pool_get_free(&pool);
        EXPECT_LE(start_free, 100U);
        EXPECT_GT(start_free, 92U);
        EXPECT_EQ(heap_pool_get_max_block(&pool), start_free);

        uint8_t* previous_end = nullptr;
        size_t handed = 0;
        for(size_t size : {1U, 8U, 13U, 24U}) {
            auto* block = static_cast<uint8_t*>(heap_pool_alloc(&pool, size));
            ASSERT_NE(block, nullptr) << size;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0U);
            EXPECT_GE(block, bytes + skew);
            if(previous_end) {
                EXPECT_GE(block, previous_end);
            }
            previous_end = block + size;
            // Mirrors the pool's rounding: 1, 8, 13 and 24 take 8, 8, 16 and 24 bytes, 56 in all.
            handed += (size + 7) / 8 * 8;
            EXPECT_EQ(heap_pool_get_free(&pool), start_free - handed);
        }
        // 48 bytes are gone; what is left cannot hold more than itself, nor a request
        // that would wrap when rounded.
        const size_t left = heap_pool_get_free(&pool);
        // SIZE_MAX - 6 plus 7 would wrap to 0 if it were rounded before the free-space check.
        for(size_t size : {left + 1, SIZE_MAX, SIZE_MAX - 6, size_t{0}}) {
            EXPECT_EQ(heap_pool_alloc(&pool, size), nullptr) << size;
            EXPECT_EQ(heap_pool_get_free(&pool), left);
        }
        // Left is 44, 37 or 41; rounded down to 8 that is 40, 32 or 40, which still fits and ends
        // inside the 100 bytes.
        uint8_t* last = static_cast<uint8_t*>(heap_pool_alloc(&pool, left & ~size_t{7}));
        ASSERT_NE(last, nullptr);
        EXPECT_LE(last + (left & ~size_t{7}), bytes + skew + 100);
    }
}

TEST(HeapPool, BoardWithoutAPoolSuppliesNothing) {
    HeapPool pool;
    heap_pool_init(&pool, nullptr, 4096);
    EXPECT_EQ(heap_pool_get_free(&pool), 0U);
    EXPECT_EQ(heap_pool_get_max_block(&pool), 0U);
    EXPECT_EQ(heap_pool_alloc(&pool, 8), nullptr);
}

} // namespace
