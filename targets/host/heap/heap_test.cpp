/*
 * Tests the host heap's contract through the public calls: blocks arrive zero-filled even when
 * reused, zero-size requests get a block, realloc copies the smaller size, statistics follow a
 * large block, the free-blocks line goes to either stdout, the pool falls back to the heap, and
 * per-thread traces count each block with its 8-byte header rounded up to 8. Other runtime threads
 * share this heap, so free-space figures are compared within a slack, while trace balances, which
 * only the traced thread's allocations change, are compared exactly.
 */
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

#include "mivo/core/port.h"
#include "mivo/core/thread.h"
#include "test_support/test_support.h"

namespace {

// Scans byte by byte; an empty range counts as zero.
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
    // The host allocator hands recently freed blocks straight back; the stale bytes
    // must never show through.
    for(size_t size : {1U, 24U, 100U, 4096U, 200000U}) {
        for(int round = 0; round < 3; round++) {
            uint8_t* block = static_cast<uint8_t*>(mivo_malloc(size));
            // The size goes into the message; the assertion ends the test at the first stale
            // block.
            ASSERT_TRUE(all_zero(block, size)) << size;
            memset(block, 0xA5, size);
            mivo_free(block);
        }
        // A count of `size` times one byte passes the overflow check and is zero-filled like any
        // block.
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
    // Each zero request is raised to one byte, so the two blocks are distinct and writable.
    EXPECT_NE(a, b);
    static_cast<char*>(a)[0] = 'x';
    mivo_free(a);
    mivo_free(b);
    // The product is zero and is raised to one byte like a plain zero request.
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

    // The new block is zero-filled and only the old block's usable bytes are copied, so the grown
    // tail stays zero.
    block = static_cast<uint8_t*>(mivo_realloc(block, 4000));
    for(int i = 0; i < 64; i++) ASSERT_EQ(block[i], i + 1);
    EXPECT_TRUE(all_zero(block + 64, 4000 - 64));

    // Shrinking copies only the 10 bytes the new block holds.
    block = static_cast<uint8_t*>(mivo_realloc(block, 10));
    for(int i = 0; i < 10; i++) ASSERT_EQ(block[i], i + 1);

    // A zero size frees the block and returns null, so nothing is left to free.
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
    // Other runtime threads may allocate meanwhile; a block this large dwarfs them.
    constexpr size_t kSize = 16U * 1024U * 1024U;
    constexpr size_t kSlack = 256U * 1024U;
    const size_t total = memmgr_get_total_heap();
    const size_t before = memmgr_get_free_heap();
    EXPECT_GT(total, 64U * 1024U * 1024U);
    EXPECT_LE(before, total);

    void* block = mivo_malloc(kSize);
    const size_t during = memmgr_get_free_heap();
    // The host charges at least the 8-byte header and may hand out more than asked, hence a lower
    // bound with slack and an upper bound with slack.
    EXPECT_GE(before - during + kSlack, kSize + 8);
    EXPECT_LE(before - during, kSize + kSlack);
    EXPECT_LE(memmgr_get_minimum_free_heap(), during);
    EXPECT_EQ(memmgr_heap_get_max_free_block(), memmgr_get_free_heap());

    mivo_free(block);
    const size_t after = memmgr_get_free_heap();
    EXPECT_GE(after + kSlack, before);
    // The watermark remembers the low point.
    EXPECT_LE(memmgr_get_minimum_free_heap(), during);
    // The watermark sank while the 16 MiB block was live, so it stays far below the free space
    // after the free.
    EXPECT_LT(memmgr_get_minimum_free_heap(), after);
}

void expect_free_blocks_line(const std::string& line) {
    char address[32];
    unsigned long printed = 0;
    int consumed = 0;
    // `%n` stores the count only when the whole format matched and is not counted in the return
    // value of 2; comparing it to the length rejects trailing text.
    ASSERT_EQ(sscanf(line.c_str(), "A %31s S %lu\r\n%n", address, &printed, &consumed), 2) << line;
    EXPECT_EQ(static_cast<size_t>(consumed), line.size()) << line;
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    size_t free_now = memmgr_get_free_heap();
    // The free space may move between printing and reading it, so a 256 KiB gap is allowed.
    EXPECT_LE(printed > free_now ? printed - free_now : free_now - printed, 256U * 1024U);
}

TEST(Heap, FreeBlocksLineShowsTheFreeSpace) {
    testing::internal::CaptureStdout();
    memmgr_heap_printf_free_blocks();
    expect_free_blocks_line(testing::internal::GetCapturedStdout());

    // A firmware thread prints through its own stdout, as a shell session needs.
    std::string captured;
    // A firmware thread has a current thread, so the line goes to its stdout callback; the flush
    // must come before the callback is cleared or the buffered line is lost.
    test::run_in_thread("FreeBlocks", [&captured] {
        mivo_thread_set_stdout_callback([](const char* data, size_t size,
                                            void* context) { static_cast<std::string*>(context)->append(data, size); },
            &captured);
        memmgr_heap_printf_free_blocks();
        mivo_thread_stdout_flush();
        mivo_thread_set_stdout_callback(nullptr, nullptr);
        return 0;
    });
    expect_free_blocks_line(captured);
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
    // 100 bytes plus the 8-byte header, rounded up to 8, is 112.
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), 112U);
    void* b = mivo_calloc(3, 4);
    // 3 times 4 is 12; plus 8 gives 20, rounded up to 24.
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), 112U + 24U);
    b = mivo_realloc(b, 1);
    // The new 1-byte block is charged 16 and the old 24-byte block leaves the trace when realloc
    // frees it.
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
    // A plain host thread frees the block; the free erases it from every trace, not only the
    // freeing thread's.
    std::thread other([handed_over] { mivo_free(handed_over); });
    other.join();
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
                // Sizes include 0, which is charged as 1 byte, giving 16.
                size_t size = static_cast<size_t>((i * 37 + t * 11) % 300);
                live.emplace_back(mivo_malloc(size), size);
                // Every third round frees the oldest live block, so about two thirds stay live.
                if(i % 3 == 2) {
                    mivo_free(live.front().first);
                    live.erase(live.begin());
                }
            }
            size_t expected = 0;
            // The trace records the request's size with header rounded to 8, not the usable size
            // the host returned.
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
    // The threadsafe style re-executes the test binary for each death check, which is needed once
    // other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(mivo_malloc(memmgr_get_total_heap() + 1), "out of memory");
    EXPECT_DEATH(mivo_malloc(SIZE_MAX), "out of memory");
    // Regression: count times size wrapped around and produced a tiny block.
    EXPECT_DEATH(mivo_calloc(SIZE_MAX / 2 + 2, 2), "out of memory");
    // 2^40 bytes does not overflow but exceeds the heap's total.
    EXPECT_DEATH(mivo_calloc(1U << 20, 1U << 20), "out of memory");
    // The null check fails; the empty pattern accepts any message.
    EXPECT_DEATH(mivo_strdup(nullptr), "");
}

TEST_F(HeapDeathTest, TraceMisuseIsACheckFailure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MivoThreadId self = current_thread();
    // Disabling a trace that was never enabled removes nothing and fails the check.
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
