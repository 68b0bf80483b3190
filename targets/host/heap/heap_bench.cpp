// Cost of the firmware heap against the bare host allocator: the zero-fill on both
// ends, the heap lock (the kernel lock), the trace when traced, and the first-fit
// walk, which grows with the number of free blocks below the one that fits.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <vector>

#include "mivo/core/heap.h"
#include "mivo/core/heap_arena.h"
#include "mivo/core/port.h"

namespace {

// The board's heap size.
constexpr size_t kArenaSize = 2272712;

// Leaves the heap fragmented as a long run might: blocks of mixed sizes fill about
// half of it, then every other one goes, leaving holes of 32 to 640 bytes between
// live blocks. Returns the live blocks, for the caller to free.
template <typename Alloc, typename Free> std::vector<void*> fragment(Alloc alloc, Free release) {
    std::vector<void*> blocks;
    size_t filled = 0;
    for(size_t i = 0; filled < kArenaSize / 2; i++) {
        size_t size = 24 + (i * 88) % 616;
        blocks.push_back(alloc(size));
        filled += size + 8;
    }
    std::vector<void*> live;
    for(size_t i = 0; i < blocks.size(); i++) {
        if(i % 2) {
            live.push_back(blocks[i]);
        } else {
            release(blocks[i]);
        }
    }
    return live;
}

// The arena alone, as the board runs it: no lock, no zero-fill. The walk counters
// are the free blocks the measured request looked at, and after the pattern the
// worst case: a request no hole can hold walks every free block.
void BM_ArenaFragmentedAllocFree(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint64_t> memory(kArenaSize / 8);
    HeapArena arena;
    heap_arena_init(&arena, memory.data(), kArenaSize);
    fragment([&arena](size_t request) { return heap_arena_alloc(&arena, request); },
        [&arena](void* block) { heap_arena_free(&arena, block); });
    for(auto _ : state) {
        void* block = heap_arena_alloc(&arena, size);
        benchmark::DoNotOptimize(block);
        heap_arena_free(&arena, block);
    }
    state.counters["walk"] = static_cast<double>(arena.last_walk);
    state.counters["free_blocks"] = static_cast<double>(heap_arena_get_free_block_count(&arena));
    state.counters["longest_walk"] = static_cast<double>(arena.longest_walk);
}
BENCHMARK(BM_ArenaFragmentedAllocFree)->Arg(16)->Arg(256)->Arg(4096);

// The whole heap manager (lock, zero-fill, statistics) on the program's own heap,
// the board-sized arena unless the host allocator backs it.
void BM_MivoFragmentedMallocFree(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0));
    std::vector<void*> live = fragment(mivo_malloc, mivo_free);
    for(auto _ : state) {
        void* block = mivo_malloc(size);
        benchmark::DoNotOptimize(block);
        mivo_free(block);
    }
    for(void* block : live) mivo_free(block);
}
BENCHMARK(BM_MivoFragmentedMallocFree)->Arg(16)->Arg(256)->Arg(4096);

void BM_HostFragmentedMallocFree(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0));
    std::vector<void*> live = fragment(malloc, free);
    for(auto _ : state) {
        void* block = malloc(size);
        benchmark::DoNotOptimize(block);
        free(block);
    }
    for(void* block : live) free(block);
}
BENCHMARK(BM_HostFragmentedMallocFree)->Arg(16)->Arg(256)->Arg(4096);

void BM_HostMallocFree(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0));
    for(auto _ : state) {
        void* block = malloc(size);
        benchmark::DoNotOptimize(block);
        free(block);
    }
}
BENCHMARK(BM_HostMallocFree)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536);

void BM_MivoMallocFree(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0));
    for(auto _ : state) {
        void* block = mivo_malloc(size);
        benchmark::DoNotOptimize(block);
        mivo_free(block);
    }
}
BENCHMARK(BM_MivoMallocFree)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536);
BENCHMARK(BM_MivoMallocFree)->Arg(256)->Threads(2);

void BM_MivoMallocFreeTraced(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0));
    MivoThreadId self = port_task_current();
    memmgr_heap_enable_thread_trace(self);
    for(auto _ : state) {
        void* block = mivo_malloc(size);
        benchmark::DoNotOptimize(block);
        mivo_free(block);
    }
    memmgr_heap_disable_thread_trace(self);
}
BENCHMARK(BM_MivoMallocFreeTraced)->Arg(256);

// Many live blocks of mixed sizes, freed in a different order than allocated.
void BM_MivoChurn(benchmark::State& state) {
    constexpr size_t kLive = 1024;
    void* live[kLive] = {};
    size_t next = 0;
    for(auto _ : state) {
        size_t slot = (next * 7919U) % kLive;
        mivo_free(live[slot]);
        live[slot] = mivo_malloc(16 + (next * 131U) % 2000);
        next++;
    }
    for(void* block : live) mivo_free(block);
}
BENCHMARK(BM_MivoChurn);

} // namespace
