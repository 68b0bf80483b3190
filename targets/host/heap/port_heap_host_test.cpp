// The host's choice of heap backend and the pool a test can lend it.
#include "heap/port_heap_host.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "mivo/core/heap.h"

namespace {

bool inside(const void* block, const std::vector<uint64_t>& region) {
    auto address = reinterpret_cast<uintptr_t>(block);
    auto start = reinterpret_cast<uintptr_t>(region.data());
    return address >= start && address < start + region.size() * sizeof(uint64_t);
}

bool all_zero(const void* block, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(block);
    for(size_t i = 0; i < size; i++) {
        if(bytes[i]) return false;
    }
    return true;
}

TEST(PortHeapHost, PoolServesFirstThenTheHeapTakesOver) {
    std::vector<uint64_t> region(32, 0xA5A5A5A5A5A5A5A5ULL);
    port_heap_host_set_pool(region.data(), region.size() * sizeof(uint64_t));
    EXPECT_EQ(memmgr_pool_get_free(), 256U);
    EXPECT_EQ(memmgr_pool_get_max_block(), 256U);

    const size_t heap_free = memmgr_get_free_heap();
    void* from_pool = memmgr_alloc_from_pool(100);
    EXPECT_TRUE(inside(from_pool, region));
    EXPECT_TRUE(all_zero(from_pool, 100));
    EXPECT_EQ(memmgr_pool_get_free(), 256U - 104U);
    EXPECT_EQ(memmgr_get_free_heap(), heap_free);

    // 152 bytes are left: a larger request falls back to an ordinary heap block.
    void* fallback = memmgr_alloc_from_pool(200);
    EXPECT_FALSE(inside(fallback, region));
    EXPECT_TRUE(all_zero(fallback, 200));
    EXPECT_EQ(memmgr_pool_get_free(), 152U);
    EXPECT_LT(memmgr_get_free_heap(), heap_free);
    mivo_free(fallback);
    EXPECT_EQ(memmgr_get_free_heap(), heap_free);

    // Without a pool, as on the board, every request is a heap block.
    port_heap_host_set_pool(nullptr, 0);
    EXPECT_EQ(memmgr_pool_get_free(), 0U);
    EXPECT_EQ(memmgr_pool_get_max_block(), 0U);
    void* block = memmgr_alloc_from_pool(64);
    EXPECT_FALSE(inside(block, region));
    EXPECT_TRUE(all_zero(block, 64));
    mivo_free(block);
}

TEST(PortHeapHost, BackendIsFixedOnceABlockWasHandedOut) {
    mivo_free(mivo_malloc(16));
    const PortHeapHostBackend chosen = port_heap_host_get_backend();
    const PortHeapHostBackend other =
        chosen == PortHeapHostBackendArena ? PortHeapHostBackendHostAllocator : PortHeapHostBackendArena;
    EXPECT_TRUE(port_heap_host_select(chosen));
    EXPECT_FALSE(port_heap_host_select(other));
    EXPECT_EQ(port_heap_host_get_backend(), chosen);
    MemmgrHeapStats stats;
    memmgr_heap_get_stats(&stats);
    if(chosen == PortHeapHostBackendArena) {
        // The board's heap size, so the figures are the device's.
        EXPECT_EQ(memmgr_get_total_heap(), 2272712U);
        EXPECT_GT(stats.free_blocks, 0U);
    } else {
        EXPECT_EQ(stats.free_blocks, 0U);
    }
}

} // namespace
