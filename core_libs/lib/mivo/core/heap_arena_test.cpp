// The first-fit arena on a plain buffer, so ASan sees every byte it touches.
#include "mivo/core/heap_arena.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <iterator>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace {

// Offset and size (header included) of a free block, relative to the arena.
using Range = std::pair<size_t, size_t>;

class Arena {
public:
    explicit Arena(size_t size) : memory_((size + 7) / 8) {
        heap_arena_init(&arena_, memory_.data(), size);
    }

    HeapArena* get() {
        return &arena_;
    }

    size_t offset(const void* block) const {
        return static_cast<size_t>(static_cast<const uint8_t*>(block) - arena_.base) - HEAP_ARENA_HEADER_SIZE;
    }

    std::vector<Range> free_list() const {
        std::vector<Range> ranges;
        HeapArenaFreeBlock batch[3];
        for(;;) {
            size_t count = heap_arena_get_free_blocks(&arena_, ranges.size(), batch, std::size(batch));
            if(count == 0) break;
            for(size_t i = 0; i < count; i++) {
                ranges.emplace_back(batch[i].address - reinterpret_cast<uintptr_t>(arena_.base), batch[i].size);
            }
        }
        return ranges;
    }

    // Blocks whose request gives a block of `size` bytes with its header.
    void* take(size_t size) {
        return heap_arena_alloc(&arena_, size - HEAP_ARENA_HEADER_SIZE);
    }

private:
    std::vector<uint64_t> memory_;
    HeapArena arena_;
};

TEST(HeapArena, FreedNeighboursMergeInAnyOrder) {
    // Three adjacent 64-byte blocks A, B, C, then a live guard so they cannot merge
    // with the rest of the arena. Freeing B between free A and C must join all three.
    struct Case {
        std::vector<int> order;
        std::vector<Range> merged; // free blocks left before the guard
    };
    const Case cases[] = {
        {{0, 1}, {{0, 128}}},
        {{1, 0}, {{0, 128}}},
        {{1, 2}, {{64, 128}}},
        {{2, 1}, {{64, 128}}},
        {{0, 2, 1}, {{0, 192}}},
        {{2, 0, 1}, {{0, 192}}},
        {{1, 0, 2}, {{0, 192}}},
        {{0, 2}, {{0, 64}, {128, 64}}},
    };
    for(const Case& c : cases) {
        Arena arena(1024);
        void* blocks[3];
        for(void*& block : blocks) block = arena.take(64);
        void* guard = arena.take(64);
        ASSERT_NE(guard, nullptr);
        for(int index : c.order) ASSERT_EQ(heap_arena_free(arena.get(), blocks[index]), HeapArenaBlockOk);

        std::vector<Range> expected = c.merged;
        expected.emplace_back(256, 1024 - 256);
        EXPECT_EQ(arena.free_list(), expected) << "order of " << c.order.size() << " starting " << c.order[0];
        EXPECT_EQ(heap_arena_get_free_block_count(arena.get()), expected.size());

        // The guard going too leaves one block: the whole arena again.
        ASSERT_EQ(heap_arena_free(arena.get(), guard), HeapArenaBlockOk);
        for(size_t i = 0; i < 3; i++) {
            bool freed = false;
            for(int index : c.order) freed = freed || static_cast<size_t>(index) == i;
            if(!freed) {
                ASSERT_EQ(heap_arena_free(arena.get(), blocks[i]), HeapArenaBlockOk);
            }
        }
        EXPECT_EQ(arena.free_list(), (std::vector<Range>{{0, 1024}}));
        EXPECT_EQ(heap_arena_get_max_free_block(arena.get()), 1024U);
        EXPECT_EQ(arena.get()->free_bytes, 1024U);
    }
}

TEST(HeapArena, FirstFitTakesTheLowestBlockLargeEnough) {
    // Holes of 32, 256 and 512 bytes (with headers) at rising addresses, each
    // between live blocks, then the arena's tail.
    struct Case {
        size_t request;
        size_t expected_offset;
    };
    const Case cases[] = {
        {1, 0},                 // fits the first hole
        {24, 0},                // exactly the first hole
        {25, 64},               // one byte more: the 256 hole, not the larger 512 one
        {248, 64}, {249, 352},  // only the 512 hole
        {504, 352}, {505, 896}, // only the tail
    };
    for(const Case& c : cases) {
        Arena arena(4096);
        std::vector<void*> holes;
        for(size_t size : {32U, 256U, 512U}) {
            holes.push_back(arena.take(size));
            ASSERT_NE(arena.take(32), nullptr);
        }
        for(void* hole : holes) ASSERT_EQ(heap_arena_free(arena.get(), hole), HeapArenaBlockOk);

        void* block = heap_arena_alloc(arena.get(), c.request);
        ASSERT_NE(block, nullptr) << c.request;
        EXPECT_EQ(arena.offset(block), c.expected_offset) << c.request;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0U);
        EXPECT_GE(heap_arena_usable_size(block), c.request);
    }
}

TEST(HeapArena, SplitLeavesNoFragmentOfSixteenBytesOrLess) {
    // A 64-byte hole between live blocks; a request leaving `remainder` bytes of it.
    struct Case {
        size_t remainder;
        bool split;
    };
    const Case cases[] = {{0, false}, {8, false}, {16, false}, {24, true}, {32, true}};
    for(const Case& c : cases) {
        Arena arena(512);
        ASSERT_NE(arena.take(32), nullptr);
        void* hole = arena.take(64);
        ASSERT_NE(arena.take(32), nullptr);
        ASSERT_EQ(heap_arena_free(arena.get(), hole), HeapArenaBlockOk);
        const size_t free_before = arena.get()->free_bytes;

        void* block = arena.take(64 - c.remainder);
        ASSERT_EQ(arena.offset(block), 32U) << c.remainder;
        std::vector<Range> list = arena.free_list();
        if(c.split) {
            EXPECT_EQ(heap_arena_block_size(block), 64 - c.remainder);
            ASSERT_EQ(list.size(), 2U);
            EXPECT_EQ(list[0], Range(32 + 64 - c.remainder, c.remainder));
        } else {
            // The whole hole goes, and is charged in full.
            EXPECT_EQ(heap_arena_block_size(block), 64U) << c.remainder;
            ASSERT_EQ(list.size(), 1U);
        }
        EXPECT_EQ(free_before - arena.get()->free_bytes, heap_arena_block_size(block));
        for(const Range& range : list) EXPECT_GT(range.second, HEAP_ARENA_SPLIT_MIN);
    }
}

TEST(HeapArena, RequestsTheArenaCannotHoldGetNothingAndChangeNothing) {
    // Regression: the header and rounding were added before any check, so a request
    // near the top of the range wrapped into a small block.
    Arena arena(4096);
    const size_t free_bytes = arena.get()->free_bytes;
    for(size_t request : {size_t{0}, SIZE_MAX, SIZE_MAX - 7, SIZE_MAX - 15, size_t{0xFFFFFFFFU}, size_t{0xFFFFFFF9U},
            size_t{0xFFFFFFF1U}, size_t{0x80000000U}, size_t{0x7FFFFFF9U}, free_bytes + 1, free_bytes - 7}) {
        EXPECT_EQ(heap_arena_alloc(arena.get(), request), nullptr) << request;
        EXPECT_EQ(arena.get()->free_bytes, free_bytes) << request;
        EXPECT_EQ(arena.free_list(), (std::vector<Range>{{0, 4096}})) << request;
    }
    // The largest request that fits takes all of it.
    void* all = heap_arena_alloc(arena.get(), free_bytes - HEAP_ARENA_HEADER_SIZE);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(arena.get()->free_bytes, 0U);
    EXPECT_EQ(heap_arena_alloc(arena.get(), 1), nullptr);
}

TEST(HeapArena, FreeRefusesWhatIsNotALiveBlockAndChangesNothing) {
    // Regression: a header was trusted on free, so a double free or a smashed size
    // linked memory into the free list twice or walked past the arena.
    struct Case {
        const char* name;
        HeapArenaBlockStatus expected;
        // False where the header looks sound and only the free list shows the fault.
        bool header_shows_it;
        // Damages the arena (blocks a, b, c live in a row, the free tail after c) and
        // returns the pointer to free.
        void* (*prepare)(Arena& arena, uint8_t* a, uint8_t* b, uint8_t* c);
    };
    static uint8_t outside[16];
    const Case cases[] = {
        {"freed twice", HeapArenaBlockDoubleFree, true,
            [](Arena& arena, uint8_t* a, uint8_t*, uint8_t*) -> void* {
                EXPECT_EQ(heap_arena_free(arena.get(), a), HeapArenaBlockOk);
                return a;
            }},
        {"freed twice after merging into its neighbour", HeapArenaBlockDoubleFree, true,
            [](Arena& arena, uint8_t* a, uint8_t* b, uint8_t*) -> void* {
                EXPECT_EQ(heap_arena_free(arena.get(), a), HeapArenaBlockOk);
                EXPECT_EQ(heap_arena_free(arena.get(), b), HeapArenaBlockOk);
                return b;
            }},
        {"freed twice after the block before it merged with it", HeapArenaBlockDoubleFree, true,
            [](Arena& arena, uint8_t* a, uint8_t* b, uint8_t*) -> void* {
                EXPECT_EQ(heap_arena_free(arena.get(), b), HeapArenaBlockOk);
                EXPECT_EQ(heap_arena_free(arena.get(), a), HeapArenaBlockOk);
                return b;
            }},
        {"outside the arena", HeapArenaBlockOutside, true,
            [](Arena&, uint8_t*, uint8_t*, uint8_t*) -> void* { return outside + 8; }},
        {"misaligned", HeapArenaBlockOutside, true,
            [](Arena&, uint8_t*, uint8_t* b, uint8_t*) -> void* { return b + 4; }},
        {"the arena's first header", HeapArenaBlockOutside, true,
            [](Arena&, uint8_t* a, uint8_t*, uint8_t*) -> void* { return a - HEAP_ARENA_HEADER_SIZE; }},
        {"size running past the arena", HeapArenaBlockCorrupt, true,
            [](Arena&, uint8_t*, uint8_t* b, uint8_t*) -> void* {
                reinterpret_cast<HeapArenaHeader*>(b - 8)->size = HEAP_ARENA_ALLOCATED | 0x10000U;
                return b;
            }},
        {"size reaching into the next free block", HeapArenaBlockCorrupt, false,
            [](Arena&, uint8_t*, uint8_t*, uint8_t* c) -> void* {
                reinterpret_cast<HeapArenaHeader*>(c - 8)->size = HEAP_ARENA_ALLOCATED | 128U;
                return c;
            }},
        {"size too small for a block", HeapArenaBlockCorrupt, true,
            [](Arena&, uint8_t*, uint8_t* b, uint8_t*) -> void* {
                reinterpret_cast<HeapArenaHeader*>(b - 8)->size = HEAP_ARENA_ALLOCATED | 8U;
                return b;
            }},
        {"size not a multiple of 8", HeapArenaBlockCorrupt, true,
            [](Arena&, uint8_t*, uint8_t* b, uint8_t*) -> void* {
                reinterpret_cast<HeapArenaHeader*>(b - 8)->size = HEAP_ARENA_ALLOCATED | 60U;
                return b;
            }},
        {"allocated block linked to a free one", HeapArenaBlockCorrupt, true,
            [](Arena&, uint8_t*, uint8_t* b, uint8_t*) -> void* {
                reinterpret_cast<HeapArenaHeader*>(b - 8)->next = 192;
                return b;
            }},
        {"a pointer into the middle of a free block", HeapArenaBlockDoubleFree, false,
            [](Arena&, uint8_t*, uint8_t*, uint8_t* c) -> void* {
                // Looks like a live header, but lies inside the free tail.
                uint8_t* inside = c + 64 + 32;
                auto* fake = reinterpret_cast<HeapArenaHeader*>(inside - 8);
                fake->next = 0;
                fake->size = HEAP_ARENA_ALLOCATED | 32U;
                return inside;
            }},
    };
    for(const Case& c : cases) {
        Arena arena(256);
        auto* a = static_cast<uint8_t*>(arena.take(64));
        auto* b = static_cast<uint8_t*>(arena.take(64));
        auto* blk_c = static_cast<uint8_t*>(arena.take(64));
        ASSERT_NE(blk_c, nullptr);
        void* pointer = c.prepare(arena, a, b, blk_c);
        const std::vector<Range> list = arena.free_list();
        const uint32_t free_bytes = arena.get()->free_bytes;

        EXPECT_EQ(heap_arena_check_block(arena.get(), pointer), c.header_shows_it ? c.expected : HeapArenaBlockOk)
            << c.name;
        EXPECT_EQ(heap_arena_free(arena.get(), pointer), c.expected) << c.name;
        EXPECT_EQ(arena.free_list(), list) << c.name;
        EXPECT_EQ(arena.get()->free_bytes, free_bytes) << c.name;
    }
}

TEST(HeapArena, WalkLengthCountsTheFreeBlocksLookedAt) {
    // Ten 32-byte holes below the tail: a request too big for them looks at all
    // eleven free blocks; one that fits the first hole looks at one.
    Arena arena(4096);
    std::vector<void*> holes;
    for(int i = 0; i < 10; i++) {
        holes.push_back(arena.take(32));
        ASSERT_NE(arena.take(32), nullptr);
    }
    for(void* hole : holes) ASSERT_EQ(heap_arena_free(arena.get(), hole), HeapArenaBlockOk);
    ASSERT_NE(heap_arena_alloc(arena.get(), 100), nullptr);
    EXPECT_EQ(arena.get()->last_walk, 11U);
    ASSERT_NE(heap_arena_alloc(arena.get(), 8), nullptr);
    EXPECT_EQ(arena.get()->last_walk, 1U);
    EXPECT_EQ(arena.get()->longest_walk, 11U);
    // Less than the free bytes, more than any block: every block is looked at.
    EXPECT_EQ(heap_arena_alloc(arena.get(), 3500), nullptr);
    EXPECT_EQ(arena.get()->last_walk, 10U);
}

TEST(HeapArena, RegionIsAlignedAndCutToWholeBlocks) {
    std::vector<uint64_t> memory(64);
    auto* bytes = reinterpret_cast<uint8_t*>(memory.data());
    for(size_t skew = 0; skew < 8; skew++) {
        for(size_t size : {size_t{24}, size_t{100}, size_t{255}, size_t{500}}) {
            HeapArena arena;
            heap_arena_init(&arena, bytes + skew, size);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(arena.base) % 8, 0U);
            EXPECT_EQ(arena.size % 8, 0U);
            EXPECT_LE(arena.base + arena.size, bytes + skew + size) << skew << " " << size;
            // At most 7 bytes go to alignment and 7 to the cut.
            EXPECT_LE(bytes + skew + size - (arena.base + arena.size), 14) << skew << " " << size;
            EXPECT_EQ(arena.free_bytes, arena.size);
            void* block = heap_arena_alloc(&arena, 1);
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(heap_arena_free(&arena, block), HeapArenaBlockOk);
        }
    }
}

// The same first-fit policy written as plainly as possible, over a map of free
// ranges: it predicts the address of every block.
class Model {
public:
    explicit Model(size_t size) {
        free_[0] = size;
    }

    // Offset of the new block and its size, or size 0 when nothing fits.
    Range alloc(size_t request, size_t free_bytes) {
        if(request == 0 || request > free_bytes) return {0, 0};
        size_t needed = (request + 8 + 7) / 8 * 8;
        for(auto it = free_.begin(); it != free_.end(); ++it) {
            if(it->second < needed) continue;
            size_t offset = it->first;
            size_t rest = it->second - needed;
            free_.erase(it);
            if(rest > 16) {
                free_[offset + needed] = rest;
            } else {
                needed += rest;
            }
            return {offset, needed};
        }
        return {0, 0};
    }

    void release(size_t offset, size_t size) {
        auto it = free_.emplace(offset, size).first;
        auto next = std::next(it);
        if(next != free_.end() && it->first + it->second == next->first) {
            it->second += next->second;
            free_.erase(next);
        }
        if(it != free_.begin()) {
            auto previous = std::prev(it);
            if(previous->first + previous->second == it->first) {
                previous->second += it->second;
                free_.erase(it);
            }
        }
    }

    std::vector<Range> free_list() const {
        return {free_.begin(), free_.end()};
    }

private:
    std::map<size_t, size_t> free_;
};

TEST(HeapArena, RandomSequenceMatchesThePlainModel) {
    constexpr size_t kSize = 64 * 1024;
    for(unsigned seed : {1U, 2U, 3U, 4U}) {
        std::mt19937 random(seed);
        Arena arena(kSize);
        Model model(kSize);
        struct Live {
            uint8_t* data;
            size_t offset;
            size_t size;
            uint8_t pattern;
        };
        std::vector<Live> live;
        for(int step = 0; step < 4000; step++) {
            bool allocate = live.empty() || random() % 100 < 55;
            if(allocate) {
                // Mostly small, sometimes large, now and then more than is free.
                size_t request = random() % 10 == 0 ? random() % 8000 : random() % 200;
                if(random() % 50 == 0) request = arena.get()->free_bytes + random() % 64;
                Range predicted = model.alloc(request, arena.get()->free_bytes);
                auto* data = static_cast<uint8_t*>(heap_arena_alloc(arena.get(), request));
                if(predicted.second == 0) {
                    ASSERT_EQ(data, nullptr) << "seed " << seed << " step " << step << " request " << request;
                    continue;
                }
                ASSERT_NE(data, nullptr) << "seed " << seed << " step " << step << " request " << request;
                ASSERT_EQ(arena.offset(data), predicted.first) << "seed " << seed << " step " << step;
                ASSERT_EQ(heap_arena_block_size(data), predicted.second) << "seed " << seed << " step " << step;
                auto pattern = static_cast<uint8_t>(step | 1);
                memset(data, pattern, heap_arena_usable_size(data));
                live.push_back({data, predicted.first, predicted.second, pattern});
            } else {
                size_t index = random() % live.size();
                Live block = live[index];
                live[index] = live.back();
                live.pop_back();
                // Another block's writes would show in this one's pattern.
                for(size_t at = 0; at < block.size - 8; at++) {
                    ASSERT_EQ(block.data[at], block.pattern) << "seed " << seed << " step " << step;
                }
                ASSERT_EQ(heap_arena_free(arena.get(), block.data), HeapArenaBlockOk);
                model.release(block.offset, block.size);
            }
            std::vector<Range> list = arena.free_list();
            ASSERT_EQ(list, model.free_list()) << "seed " << seed << " step " << step;
            size_t listed = 0;
            for(const Range& range : list) listed += range.second;
            size_t held = 0;
            for(const Live& block : live) held += block.size;
            ASSERT_EQ(listed, arena.get()->free_bytes);
            ASSERT_EQ(held + listed, kSize);
            ASSERT_EQ(heap_arena_get_free_block_count(arena.get()), list.size());
        }
    }
}

} // namespace
