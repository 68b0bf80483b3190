#include "mivo/core/heap.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mivo/core/log.h"
#include "mivo/core/port.h"
#include "mivo/core/port_heap.h"
#include "mivo/core/thread.h"
#include "test_support/test_support.h"

namespace {

bool all_zero(const void* block, size_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(block);
    for(size_t i = 0; i < size; i++) {
        if(bytes[i]) return false;
    }
    return true;
}

MivoThreadId current_thread() {
    return port_task_current();
}

TEST(Heap, BlocksArriveZeroFilledEvenWhenReused) {
    // Allocators hand recently freed blocks straight back; the stale bytes must never
    // show through.
    for(size_t size : {1U, 24U, 100U, 4096U, 200000U}) {
        for(int round = 0; round < 3; round++) {
            uint8_t* block = static_cast<uint8_t*>(mivo_malloc(size));
            ASSERT_TRUE(all_zero(block, size)) << size;
            memset(block, 0xA5, size);
            mivo_free(block);
        }
        uint8_t* counted = static_cast<uint8_t*>(mivo_calloc(size, 1));
        EXPECT_TRUE(all_zero(counted, size));
        mivo_free(counted);
    }
}

TEST(Heap, ZeroSizeRequestGetsAMinimalBlock) {
    // Regression: a zero-size request was a crash, so an empty length from outside
    // could bring the device down.
    void* a = mivo_malloc(0);
    void* b = mivo_malloc(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    static_cast<char*>(a)[0] = 'x';
    mivo_free(a);
    mivo_free(b);
    void* c = mivo_calloc(0, 16);
    EXPECT_NE(c, nullptr);
    mivo_free(c);
}

TEST(Heap, ReallocKeepsTheSmallerOfBothSizes) {
    // Regression: realloc copied the old size even when shrinking, writing past the
    // new block, and realloc of null did not allocate.
    uint8_t* block = static_cast<uint8_t*>(mivo_realloc(nullptr, 64));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(all_zero(block, 64));
    for(int i = 0; i < 64; i++) block[i] = static_cast<uint8_t>(i + 1);

    block = static_cast<uint8_t*>(mivo_realloc(block, 4000));
    for(int i = 0; i < 64; i++) ASSERT_EQ(block[i], i + 1);
    EXPECT_TRUE(all_zero(block + 64, 4000 - 64));

    block = static_cast<uint8_t*>(mivo_realloc(block, 10));
    for(int i = 0; i < 10; i++) ASSERT_EQ(block[i], i + 1);

    EXPECT_EQ(mivo_realloc(block, 0), nullptr);
}

TEST(Heap, StrdupCopiesTheText) {
    const char* text = "device name";
    char* copy = mivo_strdup(text);
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, text);
    mivo_free(copy);
    char* empty = mivo_strdup("");
    EXPECT_STREQ(empty, "");
    mivo_free(empty);
}

TEST(Heap, StatisticsFollowALargeBlock) {
    // Other runtime threads may allocate meanwhile; a block an eighth of the heap
    // dwarfs them.
    const size_t total = memmgr_get_total_heap();
    const size_t size = total / 8;
    const size_t slack = total / 256;
    const size_t before = memmgr_get_free_heap();
    EXPECT_LE(before, total);

    void* block = mivo_malloc(size);
    const size_t during = memmgr_get_free_heap();
    EXPECT_GE(before - during + slack, size + 8);
    EXPECT_LE(before - during, size + slack);
    EXPECT_LE(memmgr_get_minimum_free_heap(), during);
    EXPECT_LE(memmgr_heap_get_max_free_block(), during);

    mivo_free(block);
    const size_t after = memmgr_get_free_heap();
    EXPECT_GE(after + slack, before);
    // The watermark remembers the low point.
    EXPECT_LE(memmgr_get_minimum_free_heap(), during);
    EXPECT_LT(memmgr_get_minimum_free_heap(), after);
    EXPECT_GE(memmgr_heap_get_max_free_block() + slack, size);
}

// Every line names a free block by address and size, or, for an allocator without a
// free list, says so and gives the free space instead of inventing an address.
void expect_free_blocks_listing(const std::string& listing) {
    ASSERT_FALSE(listing.empty());
    size_t free_now = memmgr_get_free_heap();
    size_t slack = memmgr_get_total_heap() / 256;
    size_t listed = 0;
    size_t lines = 0;
    for(size_t start = 0; start < listing.size();) {
        size_t end = listing.find("\r\n", start);
        ASSERT_NE(end, std::string::npos) << listing;
        std::string line = listing.substr(start, end - start);
        start = end + 2;
        lines++;
        unsigned long size = 0;
        int consumed = 0;
        if(port_heap_has_free_list()) {
            void* address = nullptr;
            ASSERT_EQ(sscanf(line.c_str(), "A %p S %lu%n", &address, &size, &consumed), 2) << line;
            EXPECT_NE(address, nullptr) << line;
        } else {
            ASSERT_EQ(sscanf(line.c_str(), "No free-block list; S %lu free%n", &size, &consumed), 1) << line;
            EXPECT_LE(size > free_now ? size - free_now : free_now - size, slack) << line;
        }
        EXPECT_EQ(static_cast<size_t>(consumed), line.size()) << line;
        listed += size;
    }
    EXPECT_LE(listed, free_now + slack);
    if(!port_heap_has_free_list()) {
        EXPECT_EQ(lines, 1U);
    }
}

void append_to_string(const uint8_t* data, size_t size, void* context) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
}

TEST(Heap, FreeBlocksListingIsHonest) {
    // A firmware thread prints through its own stdout, as a shell session needs.
    std::string captured;
    test::run_in_thread("FreeBlocks", [&captured] {
        mivo_thread_set_stdout_callback([](const char* data, size_t size,
                                            void* context) { static_cast<std::string*>(context)->append(data, size); },
            &captured);
        memmgr_heap_printf_free_blocks();
        mivo_thread_stdout_flush();
        mivo_thread_set_stdout_callback(nullptr, nullptr);
        return 0;
    });
    expect_free_blocks_listing(captured);

    // Any other thread prints on the log port, where a thread's stdout goes by default.
    std::string logged;
    ASSERT_TRUE(mivo_log_add_handler(append_to_string, &logged));
    std::thread other([] { memmgr_heap_printf_free_blocks(); });
    other.join();
    mivo_log_remove_handler(append_to_string, &logged);
    expect_free_blocks_listing(logged);
}

TEST(Heap, NoPoolMeansHeapBlocks) {
    EXPECT_EQ(memmgr_pool_get_free(), 0U);
    EXPECT_EQ(memmgr_pool_get_max_block(), 0U);
    void* block = memmgr_alloc_from_pool(512);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(all_zero(block, 512));
    mivo_free(block);
}

TEST(Heap, TraceCountsLiveBlocksWithTheirHeader) {
    MivoThreadId self = current_thread();
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), SIZE_MAX);
    memmgr_heap_enable_thread_trace(self);
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), 0U);

    void* a = mivo_malloc(100);
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), 112U);
    void* b = mivo_calloc(3, 4);
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), 112U + 24U);
    b = mivo_realloc(b, 1);
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), 112U + 16U);
    mivo_free(a);
    mivo_free(b);
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), 0U);

    memmgr_heap_disable_thread_trace(self);
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), SIZE_MAX);
}

TEST(Heap, BlockFreedByAnotherThreadLeavesTheTrace) {
    // Regression: only the owner's own frees left its trace, so a block handed to
    // another thread and freed there stayed on the owner's balance (and was counted
    // twice once the address came back).
    MivoThreadId self = current_thread();
    memmgr_heap_enable_thread_trace(self);
    void* handed_over = mivo_malloc(100);
    ASSERT_EQ(memmgr_heap_get_thread_memory(self), 112U);
    std::thread other([handed_over] { mivo_free(handed_over); });
    other.join();
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), 0U);
    memmgr_heap_disable_thread_trace(self);
}

TEST(Heap, RetracingAThreadStartsFromNothing) {
    // Blocks still live when a trace ends must not come back on the next trace of
    // the same thread: freeing them then would drive its balance below zero.
    MivoThreadId self = current_thread();
    memmgr_heap_enable_thread_trace(self);
    std::vector<void*> kept;
    for(int i = 0; i < 500; i++) kept.push_back(mivo_malloc(static_cast<size_t>(i % 40)));
    memmgr_heap_disable_thread_trace(self);

    memmgr_heap_enable_thread_trace(self);
    void* fresh = mivo_malloc(24);
    for(void* block : kept) mivo_free(block);
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), 32U);
    mivo_free(fresh);
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), 0U);
    memmgr_heap_disable_thread_trace(self);
}

TEST(Heap, ConcurrentTracedThreadsKeepTheirOwnBalance) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 3000;
    std::atomic<int> wrong_balance{0};
    std::vector<std::thread> threads;
    for(int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            MivoThreadId self = current_thread();
            memmgr_heap_enable_thread_trace(self);
            std::vector<std::pair<void*, size_t>> live;
            for(int i = 0; i < kRounds; i++) {
                size_t size = static_cast<size_t>((i * 37 + t * 11) % 300);
                live.emplace_back(mivo_malloc(size), size);
                if(i % 3 == 2) {
                    mivo_free(live.front().first);
                    live.erase(live.begin());
                }
            }
            size_t expected = 0;
            for(const auto& [block, size] : live) expected += (std::max<size_t>(size, 1) + 8 + 7) / 8 * 8;
            if(memmgr_heap_get_thread_memory(self) != expected) wrong_balance++;
            for(const auto& [block, size] : live) mivo_free(block);
            if(memmgr_heap_get_thread_memory(self) != 0) wrong_balance++;
            memmgr_heap_disable_thread_trace(self);
        });
    }
    for(std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong_balance.load(), 0);
}

using HeapDeathTest = testing::Test;

TEST_F(HeapDeathTest, ImpossibleRequestsCrash) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(mivo_malloc(memmgr_get_total_heap() + 1), "out of memory");
    EXPECT_DEATH(mivo_malloc(SIZE_MAX), "out of memory");
    // Regression: count times size wrapped around and produced a tiny block.
    EXPECT_DEATH(mivo_calloc(SIZE_MAX / 2 + 2, 2), "out of memory");
    EXPECT_DEATH(mivo_calloc(1U << 20, 1U << 20), "out of memory");
    EXPECT_DEATH(mivo_strdup(nullptr), "");
}

TEST_F(HeapDeathTest, FreeingWhatIsNotALiveBlockIsReportedNeverWalked) {
    // Regression: free trusted the header, so a double free linked a block into the
    // free list twice and a smashed size wiped and merged memory past the heap.
    if(!port_heap_has_free_list())
        GTEST_SKIP() << "the host allocator backs this build's heap and checks blocks itself";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* message;
        void* (*prepare)();
    };
    static uint64_t not_heap[4];
    const Case cases[] = {
        {"double free",
            [] {
                void* block = mivo_malloc(32);
                mivo_free(block);
                return block;
            }},
        {"corrupt block header",
            [] {
                void* block = mivo_malloc(32);
                // The header's size word, just before the block: now far past the heap.
                static_cast<uint32_t*>(block)[-1] = 0x80000000U | 0x7FFFFFF8U;
                return block;
            }},
        {"not a heap block", [] { return static_cast<void*>(&not_heap[2]); }},
    };
    for(const Case& c : cases) {
        EXPECT_DEATH(mivo_free(c.prepare()), c.message);
    }
}

TEST_F(HeapDeathTest, TraceMisuseIsACheckFailure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MivoThreadId self = current_thread();
    EXPECT_DEATH(memmgr_heap_disable_thread_trace(self), "");
    EXPECT_DEATH(
        {
            memmgr_heap_enable_thread_trace(self);
            memmgr_heap_enable_thread_trace(self);
        },
        "");
}

TEST_F(HeapDeathTest, AllocationInAnInterruptCrashes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            port_isr_enter("TestIsr");
            mivo_malloc(8);
        },
        "memmgt in ISR");
}

} // namespace
