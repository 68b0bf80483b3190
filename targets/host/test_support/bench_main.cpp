// Benchmark entry: the runtime as in the tests, then Google Benchmark.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>

#include "mivo/core/core.h"
#include "mivo/core/port.h"

static void reaper(void*) {
    mivo_background();
}

int main(int argc, char** argv) {
    mivo_init();
    PortTask* task = port_task_alloc("Reaper", 18, 4096, reaper, nullptr);
    port_task_run(task);
    port_kernel_start();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fflush(stdout);
    _exit(0);
}
