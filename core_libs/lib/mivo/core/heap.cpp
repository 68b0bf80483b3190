// Heap policy over the target's raw allocator (port_heap.h): zero-fill on both ends,
// an impossible request is a crash, the statistics, and the per-thread traces.
// The kernel lock guards all of it, as scheduler suspension would on the board. While
// it is held nothing here calls the runtime's primitives or logs, since both
// allocate; the trace table lives in raw blocks of its own for the same reason,
// which also keeps tracing from ever tracing itself.
#include "mivo/core/heap.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "mivo/core/check.h"
#include "mivo/core/log.h"
#include "mivo/core/port.h"
#include "mivo/core/port_heap.h"
#include "mivo/core/thread.h"

namespace {

// A traced block: which thread allocated it and what that thread is charged.
struct TraceEntry {
    void* block; // null: empty slot
    MivoThreadId owner;
    size_t charged;
};

struct TracedThread {
    MivoThreadId thread; // null: free slot
    size_t balance;
};

// Applications and a few services trace at once; more is a programming error.
constexpr size_t kTracedThreadsMax = 32;
constexpr size_t kTraceTableMinCapacity = 64;

struct Heap {
    // Guarded by the kernel lock.
    size_t used;
    size_t minimum_free;
    bool minimum_free_valid;
    TracedThread threads[kTracedThreadsMax];
    // Open addressing with linear probing; capacity is a power of two and the
    // table is at most half full.
    TraceEntry* table;
    size_t table_capacity;
    size_t table_count;
    // Read without the lock to skip the thread lookup while nothing is traced.
    std::atomic<size_t> traced_threads;
};

// Constant-initialised, so it is ready for allocations made by other files' static
// constructors and still there after static destructors began.
constinit Heap heap = {};

// What a traced thread is charged: the request with the board's 8-byte block
// header, rounded up to 8.
size_t trace_charge(size_t request) {
    return (request + 8U + 7U) & ~static_cast<size_t>(7U);
}

class HeapLock {
public:
    HeapLock() {
        port_kernel_lock();
    }
    ~HeapLock() {
        port_kernel_unlock();
    }
    HeapLock(const HeapLock&) = delete;
    HeapLock& operator=(const HeapLock&) = delete;
};

size_t free_locked() {
    return port_heap_total_size() - heap.used;
}

// Charges a raw block to the heap; false when the simulated or real heap size is
// exceeded.
bool charge_locked(const void* block) {
    size_t footprint = port_heap_block_footprint(block);
    if(footprint > port_heap_total_size() - heap.used) return false;
    heap.used += footprint;
    size_t free_now = free_locked();
    if(!heap.minimum_free_valid || free_now < heap.minimum_free) {
        heap.minimum_free = free_now;
        heap.minimum_free_valid = true;
    }
    return true;
}

void uncharge_locked(const void* block) {
    heap.used -= port_heap_block_footprint(block);
}

size_t slot_of(const void* block, size_t capacity) {
    // Fibonacci hashing of the address without its always-zero low bits.
    uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(block) >> 3);
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> 32) & (capacity - 1);
}

void table_put(TraceEntry* table, size_t capacity, const TraceEntry& entry) {
    size_t slot = slot_of(entry.block, capacity);
    while(table[slot].block) slot = (slot + 1) & (capacity - 1);
    table[slot] = entry;
}

// Grows the table so one more entry keeps it at most half full; false when the
// heap has no room for it.
bool table_reserve_locked() {
    if((heap.table_count + 1) * 2 <= heap.table_capacity) return true;
    size_t capacity = heap.table_capacity ? heap.table_capacity * 2 : kTraceTableMinCapacity;
    TraceEntry* table = static_cast<TraceEntry*>(port_heap_alloc(capacity * sizeof(TraceEntry)));
    if(!table) return false;
    if(!charge_locked(table)) {
        port_heap_free(table);
        return false;
    }
    memset(table, 0, capacity * sizeof(TraceEntry));
    for(size_t i = 0; i < heap.table_capacity; i++) {
        if(heap.table[i].block) table_put(table, capacity, heap.table[i]);
    }
    if(heap.table) {
        uncharge_locked(heap.table);
        port_heap_free(heap.table);
    }
    heap.table = table;
    heap.table_capacity = capacity;
    return true;
}

// Empties `slot` and moves later entries of the same probe run back so that every
// entry stays reachable from its home slot.
void table_remove_at_locked(size_t slot) {
    size_t mask = heap.table_capacity - 1;
    size_t hole = slot;
    size_t next = (hole + 1) & mask;
    while(heap.table[next].block) {
        size_t home = slot_of(heap.table[next].block, heap.table_capacity);
        // The entry may fill the hole unless its home lies cyclically in (hole, next].
        bool home_after_hole = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
        if(!home_after_hole) {
            heap.table[hole] = heap.table[next];
            hole = next;
        }
        next = (next + 1) & mask;
    }
    heap.table[hole] = {};
    heap.table_count--;
}

TracedThread* traced_thread_locked(MivoThreadId thread) {
    for(TracedThread& traced : heap.threads) {
        if(traced.thread == thread) return &traced;
    }
    return nullptr;
}

// False when the trace has no room for the block.
bool trace_allocation_locked(void* block, size_t request, MivoThreadId thread) {
    TracedThread* traced = traced_thread_locked(thread);
    if(!traced) return true;
    if(!table_reserve_locked()) return false;
    size_t charged = trace_charge(request);
    table_put(heap.table, heap.table_capacity, {block, thread, charged});
    heap.table_count++;
    traced->balance += charged;
    return true;
}

// Forgets the block in the trace before its address can be handed out again; the
// owner is not always the thread that frees.
void trace_free_locked(const void* block) {
    if(heap.table_count == 0) return;
    size_t slot = slot_of(block, heap.table_capacity);
    while(heap.table[slot].block) {
        if(heap.table[slot].block == block) {
            TracedThread* owner = traced_thread_locked(heap.table[slot].owner);
            if(owner) owner->balance -= heap.table[slot].charged;
            table_remove_at_locked(slot);
            return;
        }
        slot = (slot + 1) & (heap.table_capacity - 1);
    }
}

MivoThreadId current_thread_if_traced() {
    if(heap.traced_threads.load(std::memory_order_relaxed) == 0) return nullptr;
    return port_task_current();
}

void check_not_in_isr() {
    if(port_in_isr()) mivo_crash("memmgt in ISR");
}

void* allocate(size_t size) {
    check_not_in_isr();
    // Libraries legitimately ask for nothing; they still get a block of their own.
    if(size == 0) size = 1;
    if(size > port_heap_total_size()) mivo_crash("out of memory");
    MivoThreadId thread = current_thread_if_traced();
    void* block;
    {
        HeapLock lock;
        block = port_heap_alloc(size);
        if(block && !charge_locked(block)) {
            port_heap_free(block);
            block = nullptr;
        }
        if(block && thread && !trace_allocation_locked(block, size, thread)) {
            uncharge_locked(block);
            port_heap_free(block);
            block = nullptr;
        }
    }
    if(!block) mivo_crash("out of memory");
    // The allocator hands recently freed blocks straight back; stale bytes must not
    // show through.
    memset(block, 0, port_heap_usable_size(block));
    return block;
}

} // namespace

void* mivo_malloc(size_t size) {
    return allocate(size);
}

void* mivo_calloc(size_t count, size_t size) {
    size_t total;
    if(__builtin_mul_overflow(count, size, &total)) mivo_crash("out of memory");
    return allocate(total);
}

void* mivo_realloc(void* pointer, size_t size) {
    if(size == 0) {
        mivo_free(pointer);
        return nullptr;
    }
    void* block = allocate(size);
    if(pointer) {
        size_t old_size = port_heap_usable_size(pointer);
        memcpy(block, pointer, old_size < size ? old_size : size);
        mivo_free(pointer);
    }
    return block;
}

namespace {

const char* free_fault_message(PortHeapBlockStatus status) {
    switch(status) {
    case PortHeapBlockOk:
        break;
    case PortHeapBlockOutside:
        return "free: pointer is not a heap block";
    case PortHeapBlockDoubleFree:
        return "free: block already free (double free)";
    case PortHeapBlockCorrupt:
        return "free: corrupt block header";
    }
    return nullptr;
}

} // namespace

void mivo_free(void* pointer) {
    if(!pointer) return;
    check_not_in_isr();
    PortHeapBlockStatus status;
    {
        HeapLock lock;
        // The header is checked before its size is trusted for the wipe: a corrupt
        // one would send the wipe, and the free list, over other blocks.
        status = port_heap_check_block(pointer);
        if(status == PortHeapBlockOk) {
            // Wiped before it goes back so no secret outlives its owner.
            memset(pointer, 0, port_heap_usable_size(pointer));
            uncharge_locked(pointer);
            trace_free_locked(pointer);
            // A refusal here is a crash below, so the counters need no undoing.
            status = port_heap_free(pointer);
        }
    }
    if(status != PortHeapBlockOk) mivo_crash(free_fault_message(status));
}

char* mivo_strdup(const char* text) {
    mivo_check(text);
    size_t size = strlen(text) + 1;
    char* copy = static_cast<char*>(allocate(size));
    memcpy(copy, text, size);
    return copy;
}

size_t memmgr_get_free_heap(void) {
    HeapLock lock;
    return free_locked();
}

size_t memmgr_get_total_heap(void) {
    return port_heap_total_size();
}

namespace {

size_t minimum_free_locked() {
    return heap.minimum_free_valid ? heap.minimum_free : free_locked();
}

size_t max_free_block_locked() {
    // Without a free list the allocator does not fragment the heap's free space.
    return port_heap_has_free_list() ? port_heap_get_max_free_block() : free_locked();
}

} // namespace

size_t memmgr_get_minimum_free_heap(void) {
    HeapLock lock;
    return minimum_free_locked();
}

size_t memmgr_heap_get_max_free_block(void) {
    HeapLock lock;
    return max_free_block_locked();
}

void memmgr_heap_get_stats(MemmgrHeapStats* stats) {
    HeapLock lock;
    stats->free = free_locked();
    stats->minimum_free = minimum_free_locked();
    stats->max_free_block = max_free_block_locked();
    stats->free_blocks = port_heap_get_free_block_count();
}

namespace {

void print_line(const char* line, size_t length) {
    // A firmware thread's stdout may belong to a shell session; other threads print
    // where a thread's stdout goes by default, the log port.
    if(mivo_thread_get_current()) {
        mivo_thread_stdout_write(line, length);
    } else {
        mivo_log_tx(reinterpret_cast<const uint8_t*>(line), length);
    }
}

} // namespace

// Printed in batches: the list is copied under the heap lock and printed without
// it, since printing allocates. Blocks may move between two batches.
void memmgr_heap_printf_free_blocks(void) {
    char line[80];
    bool listed;
    size_t free_now;
    {
        HeapLock lock;
        listed = port_heap_has_free_list();
        free_now = free_locked();
    }
    if(!listed) {
        int length = snprintf(line, sizeof(line), "No free-block list; S %zu free\r\n", free_now);
        print_line(line, static_cast<size_t>(length));
        return;
    }
    PortHeapFreeBlock blocks[16];
    size_t seen = 0;
    for(;;) {
        size_t count;
        {
            HeapLock lock;
            count = port_heap_get_free_blocks(seen, blocks, 16);
        }
        if(count == 0) break;
        for(size_t i = 0; i < count; i++) {
            int length = snprintf(
                line, sizeof(line), "A %p S %zu\r\n", reinterpret_cast<void*>(blocks[i].address), blocks[i].size);
            print_line(line, static_cast<size_t>(length));
        }
        seen += count;
    }
}

// Pool blocks are never freed, so they are neither counted on the heap nor traced.
void* memmgr_alloc_from_pool(size_t size) {
    check_not_in_isr();
    void* block;
    {
        HeapLock lock;
        block = port_heap_pool_alloc(size);
    }
    if(!block) return mivo_malloc(size);
    memset(block, 0, size);
    return block;
}

size_t memmgr_pool_get_free(void) {
    HeapLock lock;
    return port_heap_pool_get_free();
}

size_t memmgr_pool_get_max_block(void) {
    HeapLock lock;
    return port_heap_pool_get_max_block();
}

void memmgr_heap_enable_thread_trace(MivoThreadId thread_id) {
    bool added = false;
    {
        HeapLock lock;
        if(!traced_thread_locked(thread_id)) {
            TracedThread* slot = traced_thread_locked(nullptr);
            if(slot) {
                *slot = {thread_id, 0};
                heap.traced_threads.fetch_add(1, std::memory_order_relaxed);
                added = true;
            }
        }
    }
    mivo_check(added);
}

void memmgr_heap_disable_thread_trace(MivoThreadId thread_id) {
    bool removed = false;
    {
        HeapLock lock;
        TracedThread* traced = traced_thread_locked(thread_id);
        if(traced) {
            *traced = {};
            heap.traced_threads.fetch_sub(1, std::memory_order_relaxed);
            removed = true;
            // Its blocks leave the table, so a later trace of the same thread starts
            // from nothing. Removal pulls later entries into the slot: look again.
            size_t slot = 0;
            while(slot < heap.table_capacity) {
                if(heap.table[slot].block && heap.table[slot].owner == thread_id) {
                    table_remove_at_locked(slot);
                } else {
                    slot++;
                }
            }
        }
    }
    mivo_check(removed);
}

size_t memmgr_heap_get_thread_memory(MivoThreadId thread_id) {
    HeapLock lock;
    TracedThread* traced = traced_thread_locked(thread_id);
    return traced ? traced->balance : SIZE_MAX;
}
