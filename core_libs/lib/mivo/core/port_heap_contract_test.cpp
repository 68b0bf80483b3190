// Contract of the raw allocator seam (port_heap.h), written against the seam only
// so that every backend runs it (the host test program links it with the host
// allocator; a board arena links it the same way). Calls hold the kernel lock, as
// the heap does.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "mivo/core/port.h"
#include "mivo/core/port_heap.h"

namespace {

struct KernelLock {
    KernelLock() {
        port_kernel_lock();
    }
    ~KernelLock() {
        port_kernel_unlock();
    }
};

void* raw_alloc(size_t size) {
    KernelLock lock;
    return port_heap_alloc(size);
}

void raw_free(void* block) {
    KernelLock lock;
    port_heap_free(block);
}

TEST(PortHeapContract, BlocksAreAlignedSizedAndDisjoint) {
    struct Block {
        uint8_t* data;
        size_t size;
    };
    std::vector<Block> blocks;
    for(size_t size : {1U, 7U, 8U, 9U, 24U, 100U, 1000U, 4096U, 50000U}) {
        for(int copy = 0; copy < 3; copy++) {
            auto* data = static_cast<uint8_t*>(raw_alloc(size));
            ASSERT_NE(data, nullptr) << size;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 8, 0U) << size;
            size_t usable;
            size_t footprint;
            {
                KernelLock lock;
                usable = port_heap_usable_size(data);
                footprint = port_heap_block_footprint(data);
            }
            EXPECT_GE(usable, size);
            EXPECT_GT(footprint, usable) << "the footprint includes the block header";
            EXPECT_LE(footprint, port_heap_total_size());
            blocks.push_back({data, usable});
        }
    }
    // Each block gets its own pattern over its whole usable size; an overlap would
    // show as another block's pattern.
    for(size_t i = 0; i < blocks.size(); i++) memset(blocks[i].data, static_cast<int>(i + 1), blocks[i].size);
    for(size_t i = 0; i < blocks.size(); i++) {
        for(size_t at = 0; at < blocks[i].size; at++) {
            ASSERT_EQ(blocks[i].data[at], static_cast<uint8_t>(i + 1)) << "block " << i << " byte " << at;
        }
    }
    for(const Block& block : blocks) raw_free(block.data);
}

TEST(PortHeapContract, RequestBeyondTheHeapIsRefused) {
    EXPECT_EQ(raw_alloc(port_heap_total_size() + 1), nullptr);
    EXPECT_EQ(raw_alloc(SIZE_MAX), nullptr);
    // The allocator still works afterwards.
    void* block = raw_alloc(64);
    EXPECT_NE(block, nullptr);
    raw_free(block);
}

std::vector<PortHeapFreeBlock> free_list() {
    std::vector<PortHeapFreeBlock> all;
    PortHeapFreeBlock batch[4];
    for(;;) {
        size_t count;
        {
            KernelLock lock;
            count = port_heap_get_free_blocks(all.size(), batch, 4);
        }
        if(count == 0) break;
        all.insert(all.end(), batch, batch + count);
    }
    return all;
}

TEST(PortHeapContract, LiveBlocksPassTheCheckAndAreFreedWithOk) {
    for(size_t size : {1U, 8U, 100U, 5000U}) {
        void* block = raw_alloc(size);
        ASSERT_NE(block, nullptr);
        KernelLock lock;
        EXPECT_EQ(port_heap_check_block(block), PortHeapBlockOk) << size;
        EXPECT_EQ(port_heap_free(block), PortHeapBlockOk) << size;
    }
}

TEST(PortHeapContract, FreeSummaryAgreesWithTheList) {
    // Holes between live blocks, so a list has more than one block to summarise.
    std::vector<void*> row;
    for(int i = 0; i < 6; i++) row.push_back(raw_alloc(64 + 64 * static_cast<size_t>(i)));
    for(size_t i = 0; i < row.size(); i += 2) raw_free(row[i]);
    std::vector<PortHeapFreeBlock> blocks = free_list();
    size_t largest = 0;
    for(const PortHeapFreeBlock& block : blocks) largest = block.size > largest ? block.size : largest;
    {
        KernelLock lock;
        EXPECT_EQ(port_heap_get_free_block_count(), blocks.size());
        EXPECT_EQ(port_heap_get_max_free_block(), largest);
        if(!port_heap_has_free_list()) {
            EXPECT_EQ(port_heap_get_free_block_count(), 0U);
        }
    }
    for(size_t i = 1; i < row.size(); i += 2) raw_free(row[i]);
}

TEST(PortHeapContract, PoolReportsWhatItCanSupply) {
    // The pool is never freed into, so what it hands out leaves it for good.
    KernelLock lock;
    size_t free_before = port_heap_pool_get_free();
    EXPECT_LE(port_heap_pool_get_max_block(), free_before);
    void* block = port_heap_pool_alloc(16);
    if(free_before < 16) {
        EXPECT_EQ(block, nullptr);
        EXPECT_EQ(port_heap_pool_get_free(), free_before);
    } else {
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0U);
        EXPECT_EQ(port_heap_pool_get_free(), free_before - 16);
    }
    EXPECT_EQ(port_heap_pool_alloc(port_heap_pool_get_free() + 1), nullptr);
}

TEST(PortHeapContract, FreeListIsOrderedDisjointAndTakesFreedBlocksBack) {
    bool listed;
    {
        KernelLock lock;
        listed = port_heap_has_free_list();
    }
    if(!listed) {
        // Without a list of its own the allocator lists nothing, whatever is asked.
        PortHeapFreeBlock block;
        KernelLock lock;
        EXPECT_EQ(port_heap_get_free_blocks(0, &block, 1), 0U);
        EXPECT_EQ(port_heap_get_free_blocks(5, &block, 1), 0U);
        return;
    }
    // Allocated in a row, then every other one freed: the freed ones must appear
    // in the list, between live blocks, so the list cannot be one merged block.
    std::vector<void*> row;
    for(int i = 0; i < 8; i++) row.push_back(raw_alloc(256));
    for(size_t i = 0; i < row.size(); i += 2) raw_free(row[i]);

    std::vector<PortHeapFreeBlock> blocks = free_list();
    ASSERT_FALSE(blocks.empty());
    size_t total = 0;
    for(size_t i = 0; i < blocks.size(); i++) {
        EXPECT_GT(blocks[i].size, 0U);
        total += blocks[i].size;
        if(i > 0) {
            EXPECT_GE(blocks[i].address, blocks[i - 1].address + blocks[i - 1].size) << i;
        }
    }
    EXPECT_LE(total, port_heap_total_size());
    for(size_t i = 0; i < row.size(); i += 2) {
        uintptr_t address = reinterpret_cast<uintptr_t>(row[i]);
        bool found = false;
        for(const PortHeapFreeBlock& block : blocks) {
            found = found || (address >= block.address && address < block.address + block.size);
        }
        EXPECT_TRUE(found) << "freed block " << i << " is not in the free list";
    }
    // Skipping works from any point.
    if(blocks.size() > 1) {
        PortHeapFreeBlock second;
        KernelLock lock;
        ASSERT_EQ(port_heap_get_free_blocks(1, &second, 1), 1U);
        EXPECT_EQ(second.address, blocks[1].address);
    }
    for(size_t i = 1; i < row.size(); i += 2) raw_free(row[i]);
}

} // namespace
