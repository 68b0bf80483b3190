// Host raw allocator. By default the board's own first-fit arena runs over a
// buffer of the board's heap size, so exhaustion, fragmentation and the heap
// figures are the device's. The host allocator can stand in instead; sanitizer
// builds always use it, so ASan and TSan see every block (the arena's free blocks
// are not poisoned for ASan). Host allocator blocks are charged the board's 8-byte
// header so that figures compare, against a fixed simulated heap size; its free
// space has no addresses we could list, so it has no free-block list.
#include "heap/port_heap_host.h"

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "mivo/core/heap_arena.h"
#include "mivo/core/heap_pool.h"
#include "mivo/core/port_heap.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The board's RAM after its static data.
constexpr size_t kBoardHeapSize = 2272712;
static_assert(kBoardHeapSize % 8 == 0);
constexpr size_t kHostAllocatorTotal = 256U * 1024U * 1024U;
constexpr size_t kBlockHeader = 8;

alignas(8) uint8_t arena_memory[kBoardHeapSize];
HeapArena arena;
bool arena_ready;
HeapPool pool;

std::atomic<PortHeapHostBackend> backend{kSanitized ? PortHeapHostBackendHostAllocator : PortHeapHostBackendArena};
std::atomic<bool> handed_out{false};

bool use_arena() {
    return backend.load(std::memory_order_relaxed) == PortHeapHostBackendArena;
}

// Set up on first use, as the board sets its heap up on the first allocation.
HeapArena* board_arena() {
    if(!arena_ready) {
        heap_arena_init(&arena, arena_memory, sizeof(arena_memory));
        arena_ready = true;
    }
    return &arena;
}

PortHeapBlockStatus port_status(HeapArenaBlockStatus status) {
    switch(status) {
    case HeapArenaBlockOk:
        return PortHeapBlockOk;
    case HeapArenaBlockOutside:
        return PortHeapBlockOutside;
    case HeapArenaBlockDoubleFree:
        return PortHeapBlockDoubleFree;
    case HeapArenaBlockCorrupt:
        break;
    }
    return PortHeapBlockCorrupt;
}

} // namespace

bool port_heap_host_select(PortHeapHostBackend requested) {
    if(kSanitized && requested == PortHeapHostBackendArena) return false;
    if(handed_out.load()) return requested == backend.load();
    backend.store(requested);
    return true;
}

PortHeapHostBackend port_heap_host_get_backend(void) {
    return backend.load();
}

void port_heap_host_set_pool(void* memory, size_t size) {
    if(memory) memset(memory, 0, size);
    heap_pool_init(&pool, memory, size);
}

void* port_heap_alloc(size_t size) {
    handed_out.store(true, std::memory_order_relaxed);
    if(use_arena()) return heap_arena_alloc(board_arena(), size);
    // Refused early so an absurd request never reaches the host allocator.
    if(size > kHostAllocatorTotal) return nullptr;
    return malloc(size);
}

PortHeapBlockStatus port_heap_check_block(const void* block) {
    if(!use_arena()) return PortHeapBlockOk;
    return port_status(heap_arena_check_block(board_arena(), block));
}

PortHeapBlockStatus port_heap_free(void* block) {
    if(!use_arena()) {
        free(block);
        return PortHeapBlockOk;
    }
    return port_status(heap_arena_free(board_arena(), block));
}

size_t port_heap_usable_size(const void* block) {
    if(use_arena()) return heap_arena_usable_size(block);
    return malloc_usable_size(const_cast<void*>(block));
}

size_t port_heap_block_footprint(const void* block) {
    if(use_arena()) return heap_arena_block_size(block);
    return (port_heap_usable_size(block) + kBlockHeader + 7U) & ~static_cast<size_t>(7U);
}

// Read without the heap lock, so it must not set the arena up: the buffer is aligned
// and a whole number of blocks, so the arena spans all of it.
size_t port_heap_total_size(void) {
    return use_arena() ? kBoardHeapSize : kHostAllocatorTotal;
}

bool port_heap_has_free_list(void) {
    return use_arena();
}

size_t port_heap_get_free_blocks(size_t skip, PortHeapFreeBlock* blocks, size_t capacity) {
    if(!use_arena()) return 0;
    HeapArenaFreeBlock batch[16];
    size_t copied = 0;
    while(copied < capacity) {
        size_t want = capacity - copied < 16 ? capacity - copied : 16;
        size_t count = heap_arena_get_free_blocks(board_arena(), skip + copied, batch, want);
        for(size_t i = 0; i < count; i++) blocks[copied + i] = {batch[i].address, batch[i].size};
        copied += count;
        if(count < want) break;
    }
    return copied;
}

size_t port_heap_get_free_block_count(void) {
    return use_arena() ? heap_arena_get_free_block_count(board_arena()) : 0;
}

size_t port_heap_get_max_free_block(void) {
    return use_arena() ? heap_arena_get_max_free_block(board_arena()) : 0;
}

void* port_heap_pool_alloc(size_t size) {
    return heap_pool_alloc(&pool, size);
}

size_t port_heap_pool_get_free(void) {
    return heap_pool_get_free(&pool);
}

size_t port_heap_pool_get_max_block(void) {
    return heap_pool_get_max_block(&pool);
}
