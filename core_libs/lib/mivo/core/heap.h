// Heap manager: every firmware allocation goes through here. Blocks are handed out
// zero-filled and wiped again when freed; an impossible request is a crash, never
// null. Optional per-thread traces count what a thread still holds.
// Any thread; never from a simulated interrupt. Counters and traces are guarded by
// the heap's own lock; the heap never calls the runtime's primitives, which allocate.
#pragma once

#include <stdbool.h>

#include "mivo/core/base.h"

// The kernel task of a thread (port_task_current()).
typedef void* MivoThreadId;

// A zero-size request still gets a minimal block of its own.
void* mivo_malloc(size_t size);
// A count times size that overflows is an impossible request, never a short block.
void* mivo_calloc(size_t count, size_t size);
// Null pointer: allocates. Size 0: frees and returns null. Otherwise a new block
// with the old contents up to the smaller of the two sizes.
void* mivo_realloc(void* pointer, size_t size);
void mivo_free(void* pointer);
char* mivo_strdup(const char* text);

size_t memmgr_get_free_heap(void);
size_t memmgr_get_total_heap(void);
size_t memmgr_get_minimum_free_heap(void);
size_t memmgr_heap_get_max_free_block(void);

// One consistent view of the heap, for reports that relate the figures.
typedef struct {
    size_t free;         // bytes, headers of free blocks included
    size_t minimum_free; // the watermark: the fewest free bytes ever seen
    size_t max_free_block;
    size_t free_blocks; // how many pieces the free space is in; 0 without a free list
} MemmgrHeapStats;

void memmgr_heap_get_stats(MemmgrHeapStats* stats);
void memmgr_heap_printf_free_blocks(void);

// A block from the board's never-freed pool, or a heap block when the pool cannot
// supply it (or the board has none).
void* memmgr_alloc_from_pool(size_t size);
size_t memmgr_pool_get_free(void);
size_t memmgr_pool_get_max_block(void);

// A traced thread's balance counts each live block it allocated with its header
// (request plus 8 bytes, rounded up to 8), until any thread frees that block.
// Not traced: SIZE_MAX.
void memmgr_heap_enable_thread_trace(MivoThreadId thread_id);
void memmgr_heap_disable_thread_trace(MivoThreadId thread_id);
size_t memmgr_heap_get_thread_memory(MivoThreadId thread_id);
