// Host-only control of the raw allocator: which backend stands for the board's
// heap, and a pool a test can lend it. Called from the program's entry and from
// tests, before the firmware's threads run.
#pragma once

#include <stdbool.h>
#include <stddef.h>

typedef enum {
    // The board's first-fit arena over a buffer of the board's heap size.
    PortHeapHostBackendArena,
    // The host's allocator, so that sanitizers see every block.
    PortHeapHostBackendHostAllocator,
} PortHeapHostBackend;

// Selects the backend before the first block is handed out; false when that is
// too late or when a sanitizer build keeps the host allocator for it.
bool port_heap_host_select(PortHeapHostBackend backend);
PortHeapHostBackend port_heap_host_get_backend(void);

// Lends the heap a never-freed pool over `memory` (null: no pool, as on the board).
void port_heap_host_set_pool(void* memory, size_t size);
