// First-fit arena: the board's heap layout over one region of memory. Blocks carry
// an 8-byte header (next free block, size with the allocated bit) and the free ones
// form one list sorted by address, merged with their neighbours on free.
// Not thread-safe: the caller serialises every call (the heap holds its lock).
#pragma once

#include <stdbool.h>

#include "mivo/core/base.h"

// Header of every block, at the start of the block. `next` is the offset of the
// next free block from the arena's base, 0 at the end of the list and while the
// block is allocated (no block follows one at offset 0 in address order, so 0 is
// never a real successor). `size` counts the header, is a multiple of 8 and has
// the top bit set while the block is allocated.
typedef struct {
    uint32_t next;
    uint32_t size;
} HeapArenaHeader;

#define HEAP_ARENA_HEADER_SIZE 8U
#define HEAP_ARENA_ALLOCATED 0x80000000U
// A remainder of this many bytes or fewer stays with the block it was cut from:
// a block that small could hold nothing beside its header.
#define HEAP_ARENA_SPLIT_MIN 16U

typedef struct {
    uint8_t* base; // 8-byte aligned
    uint32_t size; // multiple of 8, top bit clear
    uint32_t free_bytes;
    HeapArenaHeader* first_free; // null when nothing is free
    // Free blocks the latest allocation looked at, and the most any allocation did.
    uint32_t last_walk;
    uint32_t longest_walk;
} HeapArena;

typedef enum {
    HeapArenaBlockOk,
    // The pointer is not the start of a block's user bytes inside the arena.
    HeapArenaBlockOutside,
    // The block is already free (or lies inside a free block after a merge).
    HeapArenaBlockDoubleFree,
    // The header's size runs past the arena, is not a block size, or an allocated
    // block still links to a free one.
    HeapArenaBlockCorrupt,
} HeapArenaBlockStatus;

typedef struct {
    uintptr_t address; // of the header
    size_t size;       // header included
} HeapArenaFreeBlock;

// The whole region becomes one free block; the start is aligned up to 8 and the
// size cut to a multiple of 8 below 2 GiB.
void heap_arena_init(HeapArena* arena, void* memory, size_t size);

// User bytes of a new block of at least `request` bytes (8-byte aligned, contents
// as the free space left them); null for 0, for a request above the free byte
// count, or when no free block is large enough.
void* heap_arena_alloc(HeapArena* arena, size_t request);

// Whether `block` may be freed; heap_arena_free and the size queries need Ok.
HeapArenaBlockStatus heap_arena_check_block(const HeapArena* arena, const void* block);

// Returns the block to the free list, merged with the free blocks touching it, and
// says Ok; any other status leaves the arena untouched. A merged-away header keeps
// its cleared allocated bit, so freeing that block again is still seen.
HeapArenaBlockStatus heap_arena_free(HeapArena* arena, void* block);

// Block size with its header, and the bytes its user may touch.
size_t heap_arena_block_size(const void* block);
size_t heap_arena_usable_size(const void* block);

// Copies up to `capacity` free blocks in address order after skipping `skip`.
size_t heap_arena_get_free_blocks(const HeapArena* arena, size_t skip, HeapArenaFreeBlock* blocks, size_t capacity);
size_t heap_arena_get_free_block_count(const HeapArena* arena);
size_t heap_arena_get_max_free_block(const HeapArena* arena);
