// The simulated real-time clock on the host: the offset from the host clock and its
// file, jumps of any size, the test freeze and the control command. What every
// clock backend must do is in the seam's contract test (core_libs/lib/mivo_hal/contract).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "mivo_hal/host_config.h"
#include "mivo_hal/mivo_hal_rtc.h"
#include "mivo_hal/rtc/mivo_hal_rtc_host.h"
#include "test_support/temp_dir.h"

namespace {

// Every comparison against the running clock uses this margin, so a slow machine must still finish
// each step within five seconds.
constexpr int64_t kSlackMs = 5000; // the host clock keeps running during a test
constexpr int64_t kDayMs = 24LL * 3600 * 1000;

// Truncates the nanoseconds to whole milliseconds; this is the reference that the stored offset is
// measured against.
int64_t host_ms() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

class RtcTest : public testing::Test {
protected:
    // state_dir must point at this test's empty directory before the release, because the release
    // makes the next read load the offset from there.
    void SetUp() override {
        host_config.state_dir = state_dir.c_str();
        mivo_hal_rtc_test_release();
    }
    void TearDown() override {
        mivo_hal_rtc_test_release();
        host_config.state_dir = nullptr;
    }
    // "<absent>" lets a test tell a file that was never written from any stored number.
    std::string offset_file() {
        std::ifstream file(state_dir + "/rtc_offset");
        if(!file) return "<absent>";
        std::string text;
        std::getline(file, text);
        return text;
    }
    // temp is declared before state_dir so it is constructed first; swapping the two would copy
    // the path of an unbuilt directory.
    test::TempDir temp{"rtc_test_"};
    std::string state_dir = temp.path();
};

TEST_F(RtcTest, FollowsTheHostClockUntilSet) {
    EXPECT_NEAR((double)mivo_hal_rtc_get_timestamp_ms(), (double)host_ms(), kSlackMs);
    EXPECT_EQ(offset_file(), "<absent>");
}

TEST_F(RtcTest, SetAndJumpsKeepRunningFromTheNewTimeAndSurviveARestart) {
    struct Case {
        const char* what;
        int64_t jump_ms;
    };
    const int64_t base = 1'700'000'000'000;
    mivo_hal_rtc_set_timestamp_ms(base);
    EXPECT_NEAR((double)mivo_hal_rtc_get_timestamp_ms(), (double)base, kSlackMs);
    // The jumps add up: 1,700,000,000,000 + 60,000 − 3,600,000 + 5,184,000,000 − 630,720,000,000 =
    // 1,074,460,460,000. Sixty days is 5,184,000,000 ms, which exceeds 2^32.
    const Case cases[] = {
        {"forward a minute", 60'000},
        {"back an hour", -3'600'000},
        {"forward 60 days (beyond 32-bit milliseconds)", 60 * kDayMs},
        {"back 20 years", -20 * 365 * kDayMs},
    };
    int64_t expected = base;
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mivo_hal_rtc_jump_ms(c.jump_ms);
        expected += c.jump_ms;
        EXPECT_NEAR((double)mivo_hal_rtc_get_timestamp_ms(), (double)expected, kSlackMs);
        // A restart reads the stored offset back.
        mivo_hal_rtc_test_release();
        EXPECT_NEAR((double)mivo_hal_rtc_get_timestamp_ms(), (double)expected, kSlackMs);
        // The file holds the offset from the host clock as text, so it is the expected time minus
        // host_ms(), not the time itself.
        EXPECT_NEAR(std::stod(offset_file()), (double)(expected - host_ms()), kSlackMs);
    }
}

TEST_F(RtcTest, JumpsSaturateInsteadOfWrapping) {
    // From INT64_MAX − 10, a 1000 ms jump stops at INT64_MAX instead of wrapping negative;
    // stepping by INT64_MIN then lands exactly on INT64_MAX + INT64_MIN = −1.
    mivo_hal_rtc_test_freeze(INT64_MAX - 10);
    mivo_hal_rtc_jump_ms(1000);
    EXPECT_EQ(mivo_hal_rtc_get_timestamp_ms(), INT64_MAX);
    mivo_hal_rtc_test_step(INT64_MIN);
    EXPECT_EQ(mivo_hal_rtc_get_timestamp_ms(), -1);
    // Running from the host clock: the offset saturates, the time stays far back.
    mivo_hal_rtc_test_release();
    mivo_hal_rtc_set_timestamp_ms(INT64_MIN);
    mivo_hal_rtc_jump_ms(INT64_MIN);
    EXPECT_LT(mivo_hal_rtc_get_timestamp_ms(), INT64_MIN / 2);
    // Two jumps are needed: the first only brings the saturated offset from near INT64_MIN up to
    // about zero.
    mivo_hal_rtc_jump_ms(INT64_MAX);
    mivo_hal_rtc_jump_ms(INT64_MAX);
    EXPECT_GT(mivo_hal_rtc_get_timestamp_ms(), INT64_MAX / 2);
}

TEST_F(RtcTest, FrozenClockMovesOnlyWhenToldAndPersistsNothing) {
    mivo_hal_rtc_test_freeze(1000);
    // The 20 ms sleep shows that host time passing does not move a frozen clock.
    usleep(20'000);
    EXPECT_EQ(mivo_hal_rtc_get_timestamp_ms(), 1000);
    mivo_hal_rtc_test_step(999);
    EXPECT_EQ(mivo_hal_rtc_get_timestamp_ms(), 1999);
    // 1999 − 5000 = −3001: times before the epoch are kept, not clamped.
    mivo_hal_rtc_test_step(-5000);
    EXPECT_EQ(mivo_hal_rtc_get_timestamp_ms(), -3001);
    mivo_hal_rtc_set_timestamp_ms(42);
    mivo_hal_rtc_jump_ms(8);
    EXPECT_EQ(mivo_hal_rtc_get_timestamp_ms(), 50);
    EXPECT_EQ(offset_file(), "<absent>");
}

TEST_F(RtcTest, ControlCommandReadsSetsJumpsAndRefusesBadInput) {
    // The reply is printed unformatted so whole replies can be compared as exact text.
    auto run = [](const char* text, bool* ok) {
        cJSON* request = cJSON_Parse(text);
        cJSON* reply = cJSON_CreateObject();
        *ok = mivo_hal_rtc_control(request, reply, nullptr);
        char* printed = cJSON_PrintUnformatted(reply);
        std::string result = printed;
        cJSON_free(printed);
        cJSON_Delete(request);
        cJSON_Delete(reply);
        return result;
    };
    mivo_hal_rtc_test_freeze(5000);
    bool ok = false;
    EXPECT_EQ(run(R"({"cmd":"rtc"})", &ok), R"({"timestamp_ms":5000,"offset_ms":0})");
    EXPECT_TRUE(ok);
    EXPECT_EQ(run(R"({"cmd":"rtc","set_ms":1765000000000})", &ok), R"({"timestamp_ms":1765000000000,"offset_ms":0})");
    EXPECT_TRUE(ok);
    // 1,765,000,000,000 − 1,765,000,000,001 = −1; no error for going below zero.
    EXPECT_EQ(run(R"({"cmd":"rtc","jump_ms":-1765000000001})", &ok), R"({"timestamp_ms":-1,"offset_ms":0})");
    EXPECT_TRUE(ok);
    // The inputs are a string, a fraction, an out-of-range number, and set together with jump;
    // each must be refused and leave the clock at −1.
    for(const char* bad : {R"({"cmd":"rtc","set_ms":"5"})", R"({"cmd":"rtc","jump_ms":1.5})",
            R"({"cmd":"rtc","set_ms":1e300})", R"({"cmd":"rtc","set_ms":1,"jump_ms":1})"}) {
        SCOPED_TRACE(bad);
        std::string reply = run(bad, &ok);
        EXPECT_FALSE(ok);
        EXPECT_NE(reply.find("\"error\""), std::string::npos) << reply;
        EXPECT_EQ(mivo_hal_rtc_get_timestamp_ms(), -1);
    }
    // Not frozen: the offset is reported and stored.
    mivo_hal_rtc_test_release();
    // Nothing was stored while frozen, so after the release the offset starts near zero and this
    // one-day jump leaves about 86,400,000 in the file.
    run(R"({"cmd":"rtc","jump_ms":86400000})", &ok);
    EXPECT_TRUE(ok);
    EXPECT_NEAR(std::stod(offset_file()), 86400000.0, kSlackMs);
}

} // namespace
