// Test entry: brings the runtime up the way the Init thread would (runtime, log
// sink on standard error, a reaper) and runs the tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include "mivo/core/core.h"
#include "mivo/core/port.h"
#include "mivo_hal/mivo_hal.h"

static void reaper(void*) {
    mivo_background();
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Death tests fork; re-executing keeps the runtime's threads out of the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mivo_init();
    mivo_hal_init_early();
    PortTask* task = port_task_alloc("Reaper", 18, 4096, reaper, nullptr);
    port_task_run(task);
    port_kernel_start();
    int result = RUN_ALL_TESTS();
    // Runtime threads never end; skip static destructors they might still use.
    fflush(stdout);
    _exit(result);
}
