/*
 * Carves one 8-aligned region into blocks that each start with an offset-linked header, keeping
 * the free ones in a single address-sorted list reached from first_free. Allocation walks that
 * list first-fit, splits off a remainder larger than HEAP_ARENA_SPLIT_MIN and records how many
 * blocks it looked at. Freeing validates the pointer and header, finds the block's place between
 * its free neighbours, and merges with whichever touch it. free_bytes rises and falls by whole
 * block sizes, matching the sum of the listed blocks.
 */
#include "mivo/core/heap_arena.h"

namespace {

constexpr uint32_t kSizeMask = ~HEAP_ARENA_ALLOCATED;

HeapArenaHeader* header_at(const HeapArena* arena, uint32_t offset) {
    return reinterpret_cast<HeapArenaHeader*>(arena->base + offset);
}

uint32_t offset_of(const HeapArena* arena, const HeapArenaHeader* header) {
    return static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(header) - arena->base);
}

HeapArenaHeader* next_free(const HeapArena* arena, const HeapArenaHeader* header) {
    return header->next ? header_at(arena, header->next) : nullptr;
}

// Makes `header` the successor of `previous`, or the list head when there is no previous; a null
// header ends the list there.
void link_after(HeapArena* arena, HeapArenaHeader* previous, HeapArenaHeader* header) {
    uint32_t offset = header ? offset_of(arena, header) : 0;
    if(previous) {
        previous->next = offset;
    } else {
        arena->first_free = header;
    }
}

const HeapArenaHeader* header_of(const void* block) {
    return reinterpret_cast<const HeapArenaHeader*>(static_cast<const uint8_t*>(block) - HEAP_ARENA_HEADER_SIZE);
}

} // namespace

void heap_arena_init(HeapArena* arena, void* memory, size_t size) {
    uintptr_t start = reinterpret_cast<uintptr_t>(memory);
    // Example: memory at an address ending in 3 with size 100 aligns up by 5, leaving 95 bytes,
    // which the cut to a multiple of 8 makes 88; a region no larger than its skew gives 0.
    uintptr_t aligned = (start + 7U) & ~static_cast<uintptr_t>(7U);
    size_t usable = size > aligned - start ? size - (aligned - start) : 0;
    if(usable > kSizeMask) usable = kSizeMask;
    usable &= ~static_cast<size_t>(7U);

    *arena = {};
    arena->base = reinterpret_cast<uint8_t*>(aligned);
    arena->size = static_cast<uint32_t>(usable);
    // Below two headers' worth no block could hold a byte, so the arena keeps no free list and
    // zero free bytes, and every allocation returns null.
    if(usable < HEAP_ARENA_HEADER_SIZE * 2) return;
    arena->free_bytes = arena->size;
    HeapArenaHeader* whole = header_at(arena, 0);
    whole->next = 0;
    whole->size = arena->size;
    arena->first_free = whole;
}

void* heap_arena_alloc(HeapArena* arena, size_t request) {
    // Compared before the header is added: the free byte count is below 2 GiB, so
    // the rounding below cannot wrap however large the request was.
    if(request == 0 || request > arena->free_bytes) return nullptr;
    // Header added, then rounded up to 8: a request of 25 needs 25 + 8 = 33, rounded to 40.
    uint32_t needed = static_cast<uint32_t>((request + HEAP_ARENA_HEADER_SIZE + 7U) & ~static_cast<size_t>(7U));

    HeapArenaHeader* previous = nullptr;
    HeapArenaHeader* block = arena->first_free;
    // The count is stored even when nothing fits, so last_walk also reports failed searches.
    uint32_t walk = 0;
    while(block) {
        walk++;
        if(block->size >= needed) break;
        previous = block;
        block = next_free(arena, block);
    }
    arena->last_walk = walk;
    if(walk > arena->longest_walk) arena->longest_walk = walk;
    if(!block) return nullptr;

    // The remainder gets its own header at block + needed and takes the block's place in the list;
    // otherwise the whole block leaves the list, so free_bytes drops by the final block size
    // either way.
    if(block->size - needed > HEAP_ARENA_SPLIT_MIN) {
        HeapArenaHeader* rest = header_at(arena, offset_of(arena, block) + needed);
        rest->next = block->next;
        rest->size = block->size - needed;
        link_after(arena, previous, rest);
        block->size = needed;
    } else {
        link_after(arena, previous, next_free(arena, block));
    }
    arena->free_bytes -= block->size;
    // A zero next is part of the allocated state that heap_arena_check_block demands.
    block->next = 0;
    block->size |= HEAP_ARENA_ALLOCATED;
    return reinterpret_cast<uint8_t*>(block) + HEAP_ARENA_HEADER_SIZE;
}

HeapArenaBlockStatus heap_arena_check_block(const HeapArena* arena, const void* block) {
    uintptr_t address = reinterpret_cast<uintptr_t>(block);
    uintptr_t base = reinterpret_cast<uintptr_t>(arena->base);
    // The lowest valid user pointer is base + 8, past the first header; these bounds are checked
    // before any header is read.
    if(address < base + HEAP_ARENA_HEADER_SIZE || address >= base + arena->size || (address - base) % 8 != 0) {
        return HeapArenaBlockOutside;
    }
    const HeapArenaHeader* header = header_of(block);
    if(!(header->size & HEAP_ARENA_ALLOCATED)) return HeapArenaBlockDoubleFree;
    uint32_t size = header->size & kSizeMask;
    uint32_t offset = offset_of(arena, header);
    if(header->next != 0 || size < HEAP_ARENA_HEADER_SIZE * 2 || size % 8 != 0 || size > arena->size - offset) {
        return HeapArenaBlockCorrupt;
    }
    return HeapArenaBlockOk;
}

HeapArenaBlockStatus heap_arena_free(HeapArena* arena, void* block) {
    HeapArenaBlockStatus status = heap_arena_check_block(arena, block);
    if(status != HeapArenaBlockOk) return status;
    auto* header = const_cast<HeapArenaHeader*>(header_of(block));
    uint32_t offset = offset_of(arena, header);
    uint32_t size = header->size & kSizeMask;

    // previous ends as the last free block below the header, following as the first one at or
    // above it.
    HeapArenaHeader* previous = nullptr;
    HeapArenaHeader* following = arena->first_free;
    while(following && following < header) {
        previous = following;
        following = next_free(arena, following);
    }
    // A header that passed the checks can still lie about its place: one inside a
    // free block, or one whose size reaches into the next free block, would make
    // the list overlap itself.
    if(previous && offset_of(arena, previous) + previous->size > offset) return HeapArenaBlockDoubleFree;
    if(following && offset + size > offset_of(arena, following)) return HeapArenaBlockCorrupt;

    // Every check has run by here, so a refused free has written nothing.
    arena->free_bytes += size;
    header->size = size;
    header->next = following ? offset_of(arena, following) : 0;
    // Example: previous at 0 size 64, this block at 64 size 64, following at 128 size 64: the
    // block absorbs following to 128 bytes, then previous absorbs it to 192 and takes following's
    // successor.
    if(following && offset + size == offset_of(arena, following)) {
        header->size += following->size;
        header->next = following->next;
    }
    if(previous && offset_of(arena, previous) + previous->size == offset) {
        previous->size += header->size;
        previous->next = header->next;
    } else {
        link_after(arena, previous, header);
    }
    return HeapArenaBlockOk;
}

// Reads the header unchecked; only blocks that heap_arena_check_block accepted give a meaningful
// size.
size_t heap_arena_block_size(const void* block) {
    return header_of(block)->size & kSizeMask;
}

size_t heap_arena_usable_size(const void* block) {
    return heap_arena_block_size(block) - HEAP_ARENA_HEADER_SIZE;
}

// Skipped blocks do not count toward capacity, so batching with skip set to the blocks already
// seen restarts the walk from the head each time.
size_t heap_arena_get_free_blocks(const HeapArena* arena, size_t skip, HeapArenaFreeBlock* blocks, size_t capacity) {
    size_t copied = 0;
    for(const HeapArenaHeader* header = arena->first_free; header && copied < capacity;
        header = next_free(arena, header)) {
        if(skip > 0) {
            skip--;
            continue;
        }
        blocks[copied++] = {reinterpret_cast<uintptr_t>(header), header->size};
    }
    return copied;
}

size_t heap_arena_get_free_block_count(const HeapArena* arena) {
    size_t count = 0;
    for(const HeapArenaHeader* header = arena->first_free; header; header = next_free(arena, header)) count++;
    return count;
}

size_t heap_arena_get_max_free_block(const HeapArena* arena) {
    size_t largest = 0;
    for(const HeapArenaHeader* header = arena->first_free; header; header = next_free(arena, header)) {
        if(header->size > largest) largest = header->size;
    }
    return largest;
}
