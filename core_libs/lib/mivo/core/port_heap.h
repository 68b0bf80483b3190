// Raw allocator seam: the memory the firmware heap (heap.cpp) hands out. The
// backend only carves blocks; zero-fill, crash on exhaustion or corruption,
// statistics and traces are the heap's. One backend per target: the board keeps a
// first-fit arena (heap_arena.h) over its heap region; the host runs the same arena
// over a buffer of the board's size, or wraps the host allocator. Callers hold the
// heap's lock for every call, so a backend needs no lock of its own and must
// neither allocate elsewhere nor log.
#pragma once

#include <stdbool.h>

#include "mivo/core/base.h"

// A block of at least `size` bytes (size > 0), 8-byte aligned, contents undefined;
// null when the allocator has no room for it.
void* port_heap_alloc(size_t size);
typedef enum {
    PortHeapBlockOk,
    PortHeapBlockOutside, // not a block of this heap
    PortHeapBlockDoubleFree,
    PortHeapBlockCorrupt, // its header does not describe a block
} PortHeapBlockStatus;

// Whether `block` (not null) may be freed; the size queries below need Ok. An
// allocator that cannot tell says Ok.
PortHeapBlockStatus port_heap_check_block(const void* block);
// Frees a block that passed the check and says Ok; any other status (the free
// list disagrees with the header) leaves the heap as it was.
PortHeapBlockStatus port_heap_free(void* block);
// Bytes of the block the caller may use (at least what was asked for).
size_t port_heap_usable_size(const void* block);
// What the block takes from the heap: usable bytes plus the allocator's header.
size_t port_heap_block_footprint(const void* block);
// Size of the whole heap in bytes.
size_t port_heap_total_size(void);

typedef struct {
    uintptr_t address;
    size_t size;
} PortHeapFreeBlock;

// False when the allocator keeps no free-block list of its own (its free space is
// not made of blocks with addresses, as with the host allocator).
bool port_heap_has_free_list(void);
// Copies up to `capacity` free blocks in address order, skipping the first `skip`;
// returns how many it copied (0 past the end, and always 0 without a free list).
size_t port_heap_get_free_blocks(size_t skip, PortHeapFreeBlock* blocks, size_t capacity);
// Number of free blocks and the largest of them (header included); 0 without a
// free list.
size_t port_heap_get_free_block_count(void);
size_t port_heap_get_max_free_block(void);

// The board's never-freed pool (heap_pool.h): a block, or null when the board has
// no pool or the pool cannot supply it.
void* port_heap_pool_alloc(size_t size);
size_t port_heap_pool_get_free(void);
size_t port_heap_pool_get_max_block(void);
