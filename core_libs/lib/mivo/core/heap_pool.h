// Never-freed pool: a region handed out front to back for the stacks and control
// blocks of threads that live as long as the device. Blocks are 8-byte aligned and
// never come back, so the pool needs no headers and never fragments.
// Not thread-safe: the caller serialises every call (the heap holds its lock).
#pragma once

#include "mivo/core/base.h"

typedef struct {
    uint8_t* next; // 8-byte aligned; null for a board without a pool
    uint8_t* end;
} HeapPool;

// A pool over the region (start aligned up to 8); a null region makes an empty pool.
void heap_pool_init(HeapPool* pool, void* memory, size_t size);
// A block of `size` bytes rounded up to 8, or null when the pool cannot supply it.
void* heap_pool_alloc(HeapPool* pool, size_t size);
size_t heap_pool_get_free(const HeapPool* pool);
// The pool's free bytes are one piece, so the largest block is all of them.
size_t heap_pool_get_max_block(const HeapPool* pool);
