/*
 * Tests drive the status lights service over the link fake. The fixture runs the service on its
 * own thread, and each blocking call runs on a separate Caller thread, so the test thread stays
 * free to change the link status, hold sends or advance a manual clock. The tests check several
 * behaviours: the six-byte command layout, that short sends and waits for the link become Timeout,
 * and that a link error turns every later request into Error. They also check that each request
 * completes once, and that the non-blocking preset keeps only the newest one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <unistd.h>
#include <vector>

#include "intercom/intercom_link_test_fake.h"
#include "status_lights/status_lights_internal.h"
#include "test_support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A caller on its own runtime thread.
class Caller {
public:
    // The thread starts at once; result_ is read only after join, which orders it after the
    // thread's write.
    explicit Caller(std::function<StatusLightsStatus()> call) : call_(std::move(call)) {
        thread_ = mivo_thread_alloc_ex("Caller", 4096, entry, this);
        mivo_thread_start(thread_);
    }
    ~Caller() {
        join();
    }
    PortTask* task() {
        return (PortTask*)mivo_thread_get_id(thread_);
    }
    // A second join returns the stored result without touching the freed thread; the destructor
    // relies on this after a test has already joined.
    StatusLightsStatus join() {
        if(thread_) {
            mivo_thread_join(thread_);
            mivo_thread_free(thread_);
            thread_ = nullptr;
        }
        return result_;
    }

private:
    static int32_t entry(void* context) {
        auto* self = (Caller*)context;
        self->result_ = self->call_();
        return 0;
    }
    std::function<StatusLightsStatus()> call_;
    MivoThread* thread_ = nullptr;
    // Not any StatusLightsStatus value, so an unset result cannot pass for a real one.
    StatusLightsStatus result_ = (StatusLightsStatus)0xFF;
};

class StatusLightsTest : public testing::Test {
protected:
    void SetUp() override {
        // The service object is built on the service thread itself; SetUp spins until
        // service_entry has stored sl, so no test sees a null sl.
        thread = mivo_thread_alloc_ex("StatusLightsSrv", 4096, service_entry, this);
        mivo_thread_start(thread);
        while(!ready.load()) usleep(100);
        task = (PortTask*)mivo_thread_get_id(thread);
    }

    void TearDown() override {
        // A test that left sends held would keep the service inside a send, where it never sees
        // the stop, so the hold is released first.
        link.hold_sends(false);
        status_lights_stop(sl);
        mivo_thread_join(thread);
        mivo_thread_free(thread);
    }

    static int32_t service_entry(void* context) {
        auto* self = (StatusLightsTest*)context;
        self->sl = status_lights_alloc(&self->link);
        self->ready.store(true);
        status_lights_run(self->sl);
        status_lights_free(self->sl);
        return 0;
    }

    StatusLightsStatus preset(StatusLightsPreset preset, Color color) {
        return call([&] { return status_lights_run_preset(sl, preset, color); });
    }

    StatusLightsStatus brightness(uint8_t value) {
        return call([&] { return status_lights_set_brightness(sl, value); });
    }

    // Runs the body on a fresh runtime thread and blocks until its result is back.
    StatusLightsStatus call(std::function<StatusLightsStatus()> body) {
        Caller caller(std::move(body));
        return caller.join();
    }

    void link_status(IntercomStatus status) {
        link.set_status(status);
    }

    // Real time, bounded: liveness only.
    template <typename Done> void wait_for(Done done) {
        // 50,000 polls of 100 µs bound the wait to about five seconds of real time.
        for(int i = 0; i < 50'000 && !done(); i++) usleep(100);
        ASSERT_TRUE(done());
    }

    IntercomLinkFake link;
    MivoThread* thread = nullptr;
    PortTask* task = nullptr;
    StatusLights* sl = nullptr;
    std::atomic<bool> ready{false};
};

// Color is {b, g, r, a}, so this is full red with full alpha.
const Color kRed = {0, 0, 255, 255};

TEST_F(StatusLightsTest, CommandsGoOutAsTheirSixBytes) {
    link_status(IntercomStatusOk);
    EXPECT_EQ(preset(StatusLightsPresetStaticColor, kRed), StatusLightsStatusOk);
    EXPECT_EQ(preset(StatusLightsPresetBlink, {1, 2, 3, 4}), StatusLightsStatusOk);
    EXPECT_EQ(brightness(40), StatusLightsStatusOk);
    EXPECT_EQ(brightness(150), StatusLightsStatusOk);
    // Byte 0 is the kind (0 preset, 1 brightness); a preset is followed by b, g, r, a, and a
    // brightness by four zeros; brightness 150 went out as 100.
    std::vector<Bytes> expected = {
        {0, 1, 0, 0, 255, 255},
        {0, 4, 1, 2, 3, 4},
        {1, 40, 0, 0, 0, 0},
        {1, 100, 0, 0, 0, 0},
    };
    EXPECT_EQ(link.take_sent(), expected);
    StatusLightsBrightness kept = {0};
    EXPECT_EQ(call([&] { return status_lights_get_brightness(sl, &kept); }), StatusLightsStatusOk);
    EXPECT_EQ(kept.val, 100);
    // Link reports repeat; the channel is opened once.
    link_status(IntercomStatusOk);
    EXPECT_EQ(brightness(1), StatusLightsStatusOk);
    EXPECT_EQ(link.opens(), 1);
    EXPECT_EQ(link.channel_id(), IntercomChannelIdStatusLights);
    // Five sends in all, the four above and brightness(1), each given the send bound.
    EXPECT_EQ(link.send_timeouts(), std::vector<uint32_t>(5, STATUS_LIGHTS_SEND_TIMEOUT_MS));
}

TEST_F(StatusLightsTest, ShortSendIsATimeout) {
    link_status(IntercomStatusOk);
    // Any accepted length short of the six command bytes, 0 or 3 here, is a Timeout, not an Error.
    link.set_accept(0); // the other side never announced the channel
    EXPECT_EQ(brightness(10), StatusLightsStatusTimeout);
    link.set_accept(3);
    EXPECT_EQ(brightness(10), StatusLightsStatusTimeout);
    link.set_accept(STATUS_LIGHTS_COMMAND_SIZE);
    EXPECT_EQ(brightness(10), StatusLightsStatusOk);
}

TEST_F(StatusLightsTest, RequestBeforeTheLinkIsUpTimesOutAfterFiveSeconds) {
    test::ManualClock clock;
    Caller caller([&] { return status_lights_run_preset(sl, StatusLightsPresetFade, kRed); });
    // The manual clock moves only while the caller is blocked: 4999 ms leave it waiting, and the
    // last 1 ms reaches the 5000 ms bound.
    ASSERT_TRUE(test::ManualClock::advance_when_blocked(caller.task(), STATUS_LIGHTS_REQUEST_TIMEOUT_MS - 1));
    EXPECT_TRUE(test::ManualClock::advance_when_blocked(caller.task(), 1));
    EXPECT_EQ(caller.join(), StatusLightsStatusTimeout);
    // The link never reported up, so the channel was never opened and nothing went out.
    EXPECT_TRUE(link.take_sent().empty());
    EXPECT_EQ(link.opens(), 0);
}

TEST_F(StatusLightsTest, RequestWaitingForTheLinkGoesOutWhenItComesUp) {
    test::ManualClock clock;
    Caller caller([&] { return status_lights_set_brightness(sl, 55); });
    // At 4999 ms the request is still inside its bound, so the link coming up releases it.
    ASSERT_TRUE(test::ManualClock::advance_when_blocked(caller.task(), STATUS_LIGHTS_REQUEST_TIMEOUT_MS - 1));
    link_status(IntercomStatusOk);
    EXPECT_EQ(caller.join(), StatusLightsStatusOk);
    EXPECT_EQ(link.take_sent(), (std::vector<Bytes>{{1, 55, 0, 0, 0, 0}}));
}

// The link failing at start, with no request in the service, once wrote a result
// through a request that did not exist.
TEST_F(StatusLightsTest, LinkErrorBeforeAnyRequestAnswersLaterOnesWithErrorAtOnce) {
    // Unknown is neither up nor an error, so the service keeps waiting.
    link_status(IntercomStatusUnknown); // not an error: nothing happens
    link_status(IntercomStatusErrorSync);
    EXPECT_EQ(preset(StatusLightsPresetOff, {}), StatusLightsStatusError);
    EXPECT_EQ(brightness(10), StatusLightsStatusError);
    // Once the link has failed, a later Ok is ignored and every request answers Error without
    // sending.
    link_status(IntercomStatusOk); // the link does not come back within a run
    EXPECT_EQ(brightness(10), StatusLightsStatusError);
    EXPECT_TRUE(link.take_sent().empty());
    EXPECT_EQ(link.opens(), 0);
}

TEST_F(StatusLightsTest, LinkErrorAfterUpAnswersError) {
    link_status(IntercomStatusOk);
    EXPECT_EQ(brightness(20), StatusLightsStatusOk);
    link_status(IntercomStatusErrorFraming);
    EXPECT_EQ(brightness(30), StatusLightsStatusError);
    EXPECT_EQ(link.take_sent(), (std::vector<Bytes>{{1, 20, 0, 0, 0, 0}}));
}

// A link error arriving with a request in the service once completed that request
// a second time (its lock freed twice, the semaphore given twice).
TEST_F(StatusLightsTest, LinkErrorDuringARequestCompletesEachRequestOnce) {
    link_status(IntercomStatusOk);
    link.hold_sends(true);
    Caller first([&] { return status_lights_set_brightness(sl, 70); });
    // Returns once the service is inside the first send, so the second caller queues behind it.
    link.wait_in_send();
    Caller second([&] { return status_lights_set_brightness(sl, 80); });
    // The loss is reported while the first command is held in its send.
    link.lose();
    link.hold_sends(false);
    EXPECT_EQ(first.join(), StatusLightsStatusOk); // it was sent before the loss was seen
    EXPECT_EQ(second.join(), StatusLightsStatusError);
    // The semaphore went back once per request: a third caller is not let in twice.
    EXPECT_EQ(brightness(90), StatusLightsStatusError);
    EXPECT_EQ(link.take_sent(), (std::vector<Bytes>{{1, 70, 0, 0, 0, 0}}));
}

TEST_F(StatusLightsTest, ManyCallersAreServedOneAtATime) {
    link_status(IntercomStatusOk);
    std::vector<std::unique_ptr<Caller>> callers;
    // Eight callers contend at once; the order they are served in is not fixed, so the check below
    // asks only that each value went out once.
    for(uint8_t i = 0; i < 8; i++) {
        callers.push_back(std::make_unique<Caller>([this, i] { return status_lights_set_brightness(sl, i); }));
    }
    for(auto& caller : callers) EXPECT_EQ(caller->join(), StatusLightsStatusOk);
    std::vector<Bytes> sent = link.take_sent();
    ASSERT_EQ(sent.size(), 8U);
    std::vector<bool> seen(8, false);
    for(const Bytes& command : sent) {
        ASSERT_EQ(command.size(), 6U);
        // Byte 1 is the brightness, which here is the caller's index.
        ASSERT_LT(command[1], 8);
        EXPECT_FALSE(seen[command[1]]);
        seen[command[1]] = true;
    }
}

TEST_F(StatusLightsTest, NonBlockingPresetKeepsOnlyTheNewest) {
    // Before the link is up the newest one waits and goes out when it comes up.
    status_lights_run_preset_latest(sl, StatusLightsPresetBlink, {1, 1, 1, 1});
    status_lights_run_preset_latest(sl, StatusLightsPresetFade, {2, 2, 2, 2});
    // The link is not up yet, so the call returned without sending.
    EXPECT_TRUE(link.sent().empty());
    link_status(IntercomStatusOk);
    wait_for([&] { return !link.sent().empty(); });
    // Fade replaced Blink before anything went out: kind 0, preset 2, then b, g, r, a all 2.
    EXPECT_EQ(link.take_sent(), (std::vector<Bytes>{{0, 2, 2, 2, 2, 2}}));

    // While a send hangs, the caller never waits and only the newest follows it.
    link.hold_sends(true);
    status_lights_run_preset_latest(sl, StatusLightsPresetStaticColor, {3, 3, 3, 3});
    link.wait_in_send();
    // Six presets arrive while the one with 3 is held; each replaces the last, so only 9 is left
    // to follow.
    for(uint8_t i = 4; i < 10; i++) status_lights_run_preset_latest(sl, StatusLightsPresetStaticColor, {i, i, i, i});
    link.hold_sends(false);
    wait_for([&] { return link.sent().size() == 2; });
    // A blocking request behind them is answered after both.
    EXPECT_EQ(brightness(20), StatusLightsStatusOk);
    // The held preset, then the newest waiting one, then the blocking brightness queued behind
    // them.
    EXPECT_EQ(link.take_sent(), (std::vector<Bytes>{{0, 1, 3, 3, 3, 3}, {0, 1, 9, 9, 9, 9}, {1, 20, 0, 0, 0, 0}}));
}

TEST_F(StatusLightsTest, PresetAboveBlinkIsFatal) {
    // A preset value of 5 fails the check, which ends the process with exit code 4.
    EXPECT_EXIT(
        status_lights_run_preset(sl, (StatusLightsPreset)5, kRed), testing::ExitedWithCode(4), "mivo_check failed");
}

} // namespace
