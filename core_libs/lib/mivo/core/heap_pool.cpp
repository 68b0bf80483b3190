/*
 * Hands out 8-byte-aligned blocks from a caller's region by advancing `next` toward `end`, so free
 * space is always the gap between them.
 */
#include "mivo/core/heap_pool.h"

void heap_pool_init(HeapPool* pool, void* memory, size_t size) {
    *pool = {};
    if(!memory) return;
    uintptr_t start = reinterpret_cast<uintptr_t>(memory);
    uintptr_t aligned = (start + 7U) & ~static_cast<uintptr_t>(7U);
    // A region too short to reach its first aligned address leaves the zeroed pool, whose free
    // space is 0.
    if(size < aligned - start) return;
    pool->next = reinterpret_cast<uint8_t*>(aligned);
    pool->end = static_cast<uint8_t*>(memory) + size;
}

void* heap_pool_alloc(HeapPool* pool, size_t size) {
    // Checked before rounding, so a request near the top of the range cannot wrap.
    if(size == 0 || size > heap_pool_get_free(pool)) return nullptr;
    size_t rounded = (size + 7U) & ~static_cast<size_t>(7U);
    // With 12 bytes free, a 10-byte request rounds to 16 and no longer fits, so it gets null.
    if(rounded > heap_pool_get_free(pool)) return nullptr;
    void* block = pool->next;
    pool->next += rounded;
    return block;
}

size_t heap_pool_get_free(const HeapPool* pool) {
    return static_cast<size_t>(pool->end - pool->next);
}

size_t heap_pool_get_max_block(const HeapPool* pool) {
    return heap_pool_get_free(pool);
}
