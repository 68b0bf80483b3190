// Host heap: the host allocator wrapped so that firmware code sees the board heap's
// contract. Blocks are zero-filled on allocation and wiped before they go back, an
// impossible request crashes, and the statistics count against a simulated heap of
// fixed size. A std::mutex stands for the scheduler suspension of the board; nothing
// here calls the runtime's primitives or logs while it holds that lock, since both
// allocate. The trace tables use the host allocator directly for the same reason.
#include "mivo/core/heap.h"

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>
#include <unordered_map>

#include "mivo/core/check.h"
#include "mivo/core/port.h"
#include "mivo/core/thread.h"

namespace {

// Large enough for the whole host firmware with its host-sized thread stacks.
constexpr size_t kHeapTotal = 256U * 1024U * 1024U;

// The board's block header; the host charges it too so that figures compare.
constexpr size_t kBlockHeader = 8;

constexpr size_t block_size(size_t bytes) {
    return (bytes + kBlockHeader + 7U) & ~static_cast<size_t>(7U);
}

// Host allocator for the bookkeeping: never routed back into this heap.
template <typename T> struct HostAllocator {
    using value_type = T;
    HostAllocator() = default;
    template <typename U> HostAllocator(const HostAllocator<U>&) {}
    T* allocate(size_t count) {
        void* memory = malloc(count * sizeof(T));
        if(!memory) mivo_crash("out of memory");
        return static_cast<T*>(memory);
    }
    void deallocate(T* memory, size_t) {
        free(memory);
    }
    template <typename U> bool operator==(const HostAllocator<U>&) const {
        return true;
    }
};

template <typename K, typename V>
using HostMap = std::unordered_map<K, V, std::hash<K>, std::equal_to<K>, HostAllocator<std::pair<const K, V>>>;

// Live blocks of one traced thread: address to block size with header.
using BlockTable = HostMap<void*, size_t>;

struct HeapState {
    std::mutex lock;
    // Guarded by `lock`.
    size_t used = 0;
    size_t minimum_free = kHeapTotal;
    HostMap<MivoThreadId, BlockTable> traces;
    // Read without the lock to skip the thread lookup while nothing is traced.
    std::atomic<size_t> traced_threads{0};
};

// Built on first use and never destroyed: allocations may come before static
// constructors of other files ran and after static destructors began.
HeapState& heap() {
    alignas(HeapState) static unsigned char storage[sizeof(HeapState)];
    static HeapState* state = new(storage) HeapState();
    return *state;
}

// Set while this thread looks itself up, in case the lookup allocates.
thread_local bool resolving_thread = false;

MivoThreadId current_thread_if_traced() {
    if(heap().traced_threads.load(std::memory_order_relaxed) == 0 || resolving_thread) return nullptr;
    resolving_thread = true;
    MivoThreadId thread = port_task_current();
    resolving_thread = false;
    return thread;
}

void check_not_in_isr() {
    if(port_in_isr()) mivo_crash("memmgt in ISR");
}

// Charges a fresh block and records it for its thread; crashes when the simulated
// heap has no room left.
void account_allocation(void* block, size_t request, MivoThreadId thread) {
    size_t charged = block_size(malloc_usable_size(block));
    HeapState& state = heap();
    {
        std::lock_guard guard(state.lock);
        if(charged <= kHeapTotal - state.used) {
            state.used += charged;
            size_t free_now = kHeapTotal - state.used;
            if(free_now < state.minimum_free) state.minimum_free = free_now;
            if(thread) {
                auto trace = state.traces.find(thread);
                if(trace != state.traces.end()) trace->second[block] = block_size(request);
            }
            return;
        }
    }
    free(block);
    mivo_crash("out of memory");
}

void* allocate(size_t size) {
    check_not_in_isr();
    // Libraries legitimately ask for nothing; they still get a block of their own.
    if(size == 0) size = 1;
    // Cheap early refusal so an absurd request does not reach the host allocator.
    if(size > kHeapTotal) mivo_crash("out of memory");
    MivoThreadId thread = current_thread_if_traced();
    void* block = calloc(1, size);
    if(!block) mivo_crash("out of memory");
    account_allocation(block, size, thread);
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
        size_t old_size = malloc_usable_size(pointer);
        memcpy(block, pointer, old_size < size ? old_size : size);
        mivo_free(pointer);
    }
    return block;
}

void mivo_free(void* pointer) {
    if(!pointer) return;
    check_not_in_isr();
    size_t usable = malloc_usable_size(pointer);
    memset(pointer, 0, usable);
    HeapState& state = heap();
    {
        std::lock_guard guard(state.lock);
        state.used -= block_size(usable);
        // Forget the block in every trace before the host can hand the address out
        // again; the owner is not always the thread that frees.
        for(auto& [thread, blocks] : state.traces) blocks.erase(pointer);
    }
    free(pointer);
}

char* mivo_strdup(const char* text) {
    mivo_check(text);
    size_t size = strlen(text) + 1;
    char* copy = static_cast<char*>(allocate(size));
    memcpy(copy, text, size);
    return copy;
}

size_t memmgr_get_free_heap(void) {
    HeapState& state = heap();
    std::lock_guard guard(state.lock);
    return kHeapTotal - state.used;
}

size_t memmgr_get_total_heap(void) {
    return kHeapTotal;
}

size_t memmgr_get_minimum_free_heap(void) {
    HeapState& state = heap();
    std::lock_guard guard(state.lock);
    return state.minimum_free;
}

// The host allocator does not fragment the simulated heap: its free space is one block.
size_t memmgr_heap_get_max_free_block(void) {
    return memmgr_get_free_heap();
}

// The simulated free space has no address of its own, so the one block it forms is
// printed with a null address.
void memmgr_heap_printf_free_blocks(void) {
    char line[64];
    int length = snprintf(line, sizeof(line), "A %p S %lu\r\n", static_cast<void*>(nullptr),
        static_cast<unsigned long>(memmgr_get_free_heap()));
    // A firmware thread's stdout may belong to a shell session; host threads the
    // runtime did not start have only the process's.
    if(mivo_thread_get_current()) {
        mivo_thread_stdout_write(line, static_cast<size_t>(length));
    } else {
        fputs(line, stdout);
    }
}

// The host board has no separate pool; service threads take ordinary heap blocks.
void* memmgr_alloc_from_pool(size_t size) {
    return mivo_malloc(size);
}

size_t memmgr_pool_get_free(void) {
    return 0;
}

size_t memmgr_pool_get_max_block(void) {
    return 0;
}

void memmgr_heap_enable_thread_trace(MivoThreadId thread_id) {
    HeapState& state = heap();
    bool added;
    {
        std::lock_guard guard(state.lock);
        added = state.traces.try_emplace(thread_id).second;
        if(added) state.traced_threads.fetch_add(1, std::memory_order_relaxed);
    }
    mivo_check(added);
}

void memmgr_heap_disable_thread_trace(MivoThreadId thread_id) {
    HeapState& state = heap();
    bool removed;
    {
        std::lock_guard guard(state.lock);
        removed = state.traces.erase(thread_id) == 1;
        if(removed) state.traced_threads.fetch_sub(1, std::memory_order_relaxed);
    }
    mivo_check(removed);
}

size_t memmgr_heap_get_thread_memory(MivoThreadId thread_id) {
    HeapState& state = heap();
    std::lock_guard guard(state.lock);
    auto trace = state.traces.find(thread_id);
    if(trace == state.traces.end()) return SIZE_MAX;
    size_t total = 0;
    for(const auto& [block, size] : trace->second) total += size;
    return total;
}
