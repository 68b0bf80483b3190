// Contract of the real-time clock (mivo_hal_rtc.h), written against the seam only
// so that every backend runs it: a set time reads back and keeps running, in either
// direction and beyond 32 bits, and survives a reboot.
#include <gtest/gtest.h>

#include "mivo/core/port.h"
#include "mivo_hal/contract/rtc_contract.h"
#include "mivo_hal/mivo_hal_rtc.h"

namespace {

// The test itself takes time; a board clock may also tick in whole seconds.
constexpr int64_t kSlackMs = 3000;

class RtcContract : public testing::Test {
protected:
    void SetUp() override {
        rtc_contract_power_on();
    }
    void TearDown() override {
        rtc_contract_power_on();
    }
};

TEST_F(RtcContract, SetTimesReadBackInEitherDirectionAndBeyond32Bits) {
    struct Case {
        const char* what;
        int64_t timestamp_ms;
    };
    const Case cases[] = {
        {"a recent date", 1'765'000'000'000},
        {"back by a year", 1'733'000'000'000},
        {"the 32-bit seconds rollover and after", 2'147'483'647'000 + 86'400'000},
        {"the epoch", 0},
        {"back to a recent date", 1'700'000'000'123},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mivo_hal_rtc_set_timestamp_ms(c.timestamp_ms);
        int64_t read = mivo_hal_rtc_get_timestamp_ms();
        EXPECT_GE(read + kSlackMs, c.timestamp_ms);
        EXPECT_LE(read, c.timestamp_ms + kSlackMs);
    }
}

TEST_F(RtcContract, ClockKeepsRunningAfterASet) {
    const int64_t set_ms = 1'765'000'000'000;
    mivo_hal_rtc_set_timestamp_ms(set_ms);
    // A clock stuck at the set time would fail here; one tick is enough.
    uint64_t deadline = port_get_tick64() + 2 * kSlackMs;
    int64_t read = mivo_hal_rtc_get_timestamp_ms();
    while(read <= set_ms && port_get_tick64() < deadline) {
        port_task_sleep(10);
        read = mivo_hal_rtc_get_timestamp_ms();
    }
    EXPECT_GT(read, set_ms);
    EXPECT_LE(read, set_ms + 2 * kSlackMs);
}

TEST_F(RtcContract, TimeSurvivesAReboot) {
    const int64_t set_ms = 2'000'000'000'000;
    mivo_hal_rtc_set_timestamp_ms(set_ms);
    rtc_contract_reboot();
    int64_t read = mivo_hal_rtc_get_timestamp_ms();
    EXPECT_GE(read + kSlackMs, set_ms);
    EXPECT_LE(read, set_ms + kSlackMs);
}

} // namespace
