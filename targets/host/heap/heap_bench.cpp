// Cost of the firmware heap against the bare host allocator it wraps: the difference
// is the zero-fill on both ends, the heap lock (the kernel lock) and, when traced, the trace.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include "mivo/core/heap.h"
#include "mivo/core/port.h"

namespace {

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
