// Host raw allocator: the host's own allocator stands for the board's arena. Blocks
// are charged the board's 8-byte header so that figures compare, and the heap is a
// fixed simulated size large enough for the host firmware's host-sized thread
// stacks. The host allocator's free space has no addresses we could list, so there
// is no free-block list.
#include "mivo/core/port_heap.h"

#include <malloc.h>
#include <stdlib.h>

namespace {

constexpr size_t kHeapTotal = 256U * 1024U * 1024U;
constexpr size_t kBlockHeader = 8;

} // namespace

void* port_heap_alloc(size_t size) {
    // Refused early so an absurd request never reaches the host allocator.
    if(size > kHeapTotal) return nullptr;
    return malloc(size);
}

void port_heap_free(void* block) {
    free(block);
}

size_t port_heap_usable_size(const void* block) {
    return malloc_usable_size(const_cast<void*>(block));
}

size_t port_heap_block_footprint(const void* block) {
    return (port_heap_usable_size(block) + kBlockHeader + 7U) & ~static_cast<size_t>(7U);
}

size_t port_heap_total_size(void) {
    return kHeapTotal;
}

bool port_heap_has_free_list(void) {
    return false;
}

size_t port_heap_get_free_blocks(size_t, PortHeapFreeBlock*, size_t) {
    return 0;
}
