#include "mivo/core/core.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(CoreDeathTest, RunRefusesAStartedScheduler) {
    // mivo_run did not check its context: called once the scheduler ran, it started
    // the kernel a second time and then waited for a signal for good. The alarm
    // bounds the child, so a missing check fails the test instead of hanging it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            alarm(20);
            mivo_run();
        },
        "mivo_check failed");
}

} // namespace
