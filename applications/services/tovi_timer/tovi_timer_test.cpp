// The focus timer service on the manual test clock: the kernel tick drives the
// 33 ms poll and the publication timers, the frozen real-time clock is the wall
// clock the run is counted against. Nothing sleeps for run-length times.
#include "tovi_timer/tovi_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mivo_hal/mivo_hal_rtc.h"
#include "mivo_hal/rtc/mivo_hal_rtc_host.h"
#include "test_support/log_capture.h"
#include "test_support/service_harness.h"
#include "test_support/test_card.h"
#include "tovi_timer/tovi_timer_internal.h"
#include "tovi_timer/tovi_timer_profile.h"
#include "tovi_timer/tovi_timer_snapshot.h"
#include "tovi_timer/tovi_timer_test_support.h"

namespace {

constexpr int64_t kNow = 1'765'000'000'000; // wall clock at the start of each test
constexpr const char* kCardId = "0123abcd-4567-89ef-ABCD-0123456789ab";
constexpr const char* kStatePath = "/ext/apps_data/tovi_timer/state.json";

std::string describe(const ToviTimerEvent& event) {
    switch(event.type) {
    case ToviTimerEventTypeTick:
        return "T" + std::to_string(event.tick.time_elapsed_s) + "/" + std::to_string(event.tick.time_remaining_s);
    case ToviTimerEventTypeModeChanged:
        return "M" + std::to_string(event.mode);
    case ToviTimerEventTypeStateChanged:
        return "S" + std::to_string(event.state);
    case ToviTimerEventTypeIntervalEnded:
        return std::string("E") + (event.is_forced ? "f" : "");
    case ToviTimerEventTypePaused:
        return std::string("P") + (event.is_paused ? "1" : "0");
    case ToviTimerEventTypeProfileChanged:
        return "Pr" + std::to_string(event.profile_changed.profile_id);
    case ToviTimerEventTypeSnapshotCreated:
        return "Sn" + std::to_string(event.snapshot.type);
    }
    return "?";
}

ToviTimerProfile make_profile(
    ToviTimerMode mode, uint32_t a_ms, uint32_t b_ms = 0, uint32_t cycles = 0, bool autostart = false) {
    ToviTimerProfile profile = {};
    strcpy(profile.app_config.theme_name, "tovi");
    profile.app_config.is_smart_home_enabled = true;
    profile.timer_config.mode = mode;
    if(mode == ToviTimerModeSimple) profile.timer_config.simple.total_time_ms = a_ms;
    if(mode == ToviTimerModeInterval) profile.timer_config.interval = {a_ms, b_ms, cycles, autostart};
    strcpy(profile.metadata.title, "Test");
    strcpy(profile.metadata.card_id, kCardId);
    return profile;
}

ToviTimerSnapshot simple_snapshot(int64_t timestamp_ms, uint32_t left_ms, bool paused = false) {
    ToviTimerSnapshot snapshot = {};
    snapshot.type = ToviTimerSnapshotTypeSimple;
    strcpy(snapshot.common.card_id, kCardId);
    snapshot.common.is_paused = paused;
    snapshot.simple.time_left_ms = left_ms;
    strcpy(snapshot.app_config.theme_name, "tovi");
    snapshot.timestamp_ms = timestamp_ms;
    return snapshot;
}

class ToviTimerTest : public testing::Test {
protected:
    void SetUp() override {
        mivo_hal_rtc_test_freeze(kNow);
    }

    void TearDown() override {
        stop();
        log_capture.reset();
        mivo_semaphore_free(unblock);
        mivo_hal_rtc_test_release();
    }

    void start() {
        ASSERT_TRUE(harness.start("ToviTimer", "tovi_timer", 8192, [this] { run_service(); }));
        sync();
    }

    void stop() {
        if(!harness.running()) return;
        tovi_timer_exit(timer);
        harness.join();
        timer = nullptr;
    }

    void restart() {
        stop();
        start();
    }

    void run_service() {
        timer = tovi_timer_alloc();
        MivoPubSubSubscription* event_subscription = mivo_pubsub_subscribe(timer->event_pubsub, on_event, this);
        MivoPubSubSubscription* profile_subscription =
            mivo_pubsub_subscribe(timer->profiles_pubsub, on_profile_event, this);
        if(attach) attach(timer);
        tovi_timer_restore(timer);
        harness.ready();
        tovi_timer_run(timer);
        mivo_pubsub_unsubscribe(timer->event_pubsub, event_subscription);
        mivo_pubsub_unsubscribe(timer->profiles_pubsub, profile_subscription);
        tovi_timer_free(timer);
    }

    static void on_event(const void* message, void* context) {
        auto* self = (ToviTimerTest*)context;
        const auto* event = (const ToviTimerEvent*)message;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->events.push_back(*event);
        }
        if(self->block_next_event.exchange(false)) mivo_semaphore_acquire(self->unblock, MivoWaitForever);
    }

    static void on_profile_event(const void*, void* context) {
        ((ToviTimerTest*)context)->profile_channel_count++;
    }

    void capture_log() {
        log_capture.emplace();
    }

    std::string log_text() {
        return log_capture ? log_capture->text() : "";
    }

    // Real time, bounded: liveness only.
    template <typename Done> void wait_for(Done done) {
        for(int i = 0; i < 50'000 && !done(); i++) usleep(100);
        ASSERT_TRUE(done());
    }

    // The service has taken every queued request.
    void wait_taken() {
        wait_for([this] { return mivo_message_queue_get_count(timer->api_queue) == 0; });
    }

    ToviTimerRunInfo sync() {
        ToviTimerRunInfo info = {};
        tovi_timer_get_run_info(timer, &info);
        return info;
    }

    // Waits until the service has gone back to sleep.
    void settle() {
        ASSERT_TRUE(harness.settle());
    }

    // One poll of the service, `tick_ms` of kernel time later. A timer callback that
    // writes a file looks asleep while it waits for storage, and a request then
    // overtakes the timers still due; a few rounds let every due timer run first.
    void poll(uint32_t tick_ms = TOVI_TIMER_POLL_PERIOD_MS) {
        ASSERT_TRUE(harness.advance(tick_ms));
        for(int round = 0; round < 3; round++) {
            settle();
            sync();
        }
    }

    // Wall-clock seconds pass, with one poll per second.
    void seconds(int count) {
        for(int i = 0; i < count; i++) {
            mivo_hal_rtc_test_step(1000);
            poll();
        }
    }

    // The events published since the last call, in a short form; without the
    // rate-limited publications unless `all`.
    std::string take(bool all = false) {
        std::lock_guard<std::mutex> lock(mutex);
        std::string text;
        for(const ToviTimerEvent& event : events) {
            bool published =
                event.type == ToviTimerEventTypeSnapshotCreated || event.type == ToviTimerEventTypeProfileChanged;
            if(published && !all) continue;
            text += (text.empty() ? "" : " ") + describe(event);
        }
        events.clear();
        return text;
    }

    std::string take_all() {
        return take(true);
    }

    // The events of one kind since the last take, without removing them.
    std::vector<ToviTimerEvent> peek(ToviTimerEventType type) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<ToviTimerEvent> out;
        for(const ToviTimerEvent& event : events) {
            if(event.type == type) out.push_back(event);
        }
        return out;
    }

    // Newer than anything stored so far.
    void set_profile(ToviTimerProfileId id, ToviTimerProfile profile) {
        mivo_hal_rtc_test_step(1);
        profile.timestamp_ms = mivo_hal_rtc_get_timestamp_ms();
        ASSERT_EQ(tovi_timer_set_profile_with_result(timer, id, &profile), ToviTimerSetProfileResultAccepted);
    }

    // Stored profile `custom` becomes `profile` and a run of it starts.
    void start_run(const ToviTimerProfile& profile, bool demo = false) {
        set_profile(ToviTimerProfileIdCustom, profile);
        if(demo) {
            ToviTimerPreset preset = {profile.app_config, profile.timer_config, true};
            tovi_timer_set_preset(timer, ToviTimerProfileIdCustom, &preset);
        }
        tovi_timer_start(timer, ToviTimerProfileIdCustom);
        sync();
    }

    ToviTimerSnapshot snapshot() {
        ToviTimerSnapshot result;
        tovi_timer_get_snapshot(timer, &result);
        return result;
    }

    // The remaining seconds of the last Tick since the last take.
    int64_t last_tick_remaining() {
        std::vector<ToviTimerEvent> ticks = peek(ToviTimerEventTypeTick);
        return ticks.empty() ? -1 : (int64_t)ticks.back().tick.time_remaining_s;
    }

    test::TestCard card;
    test::ServiceHarness harness;
    ToviTimer* timer = nullptr;
    std::mutex mutex;
    std::vector<ToviTimerEvent> events;
    std::optional<test::LogCapture> log_capture;
    std::atomic<int> profile_channel_count{0};
    std::atomic<bool> block_next_event{false};
    MivoSemaphore* unblock = mivo_semaphore_alloc(1, 0);
    void (*attach)(ToviTimer* timer) = nullptr;
};

TEST_F(ToviTimerTest, SimpleRunOfThreeSecondsShowsEachSecondAndEndsOneSecondAfterZero) {
    start();
    start_run(make_profile(ToviTimerModeSimple, 3000));
    EXPECT_EQ(take_all(), "Pr1 M1 S1 T0/3 Sn2");
    EXPECT_TRUE(tovi_timer_is_running(timer));
    ToviTimerSnapshot started = snapshot();
    EXPECT_EQ(started.simple.time_left_ms, 3000u);
    EXPECT_STREQ(started.common.card_id, kCardId);
    EXPECT_FALSE(started.common.is_paused);

    seconds(1);
    EXPECT_EQ(take(), "T1/2");
    seconds(1);
    EXPECT_EQ(take(), "T2/1");
    // Less than a second: nothing, and the fraction is carried.
    mivo_hal_rtc_test_step(999);
    poll();
    EXPECT_EQ(take(), "");
    mivo_hal_rtc_test_step(1);
    poll();
    EXPECT_EQ(take(), "T3/0");
    seconds(1);
    EXPECT_EQ(take(), "S0 E");
    EXPECT_EQ(sync().state, ToviTimerStateIdle);
    EXPECT_FALSE(tovi_timer_is_running(timer));
    // The ended run stays the last known one until the finish screen is left.
    EXPECT_EQ(snapshot().type, ToviTimerSnapshotTypeSimple);
    poll(TOVI_TIMER_PUBLISH_DELAY_MS);
    take();
    tovi_timer_finalize(timer);
    sync();
    EXPECT_EQ(take_all(), "Sn0");
    EXPECT_EQ(snapshot().type, ToviTimerSnapshotTypeNotStarted);
}

TEST_F(ToviTimerTest, IntervalRunVisitsWorkRestWorkWithAndWithoutAutostart) {
    start();
    for(bool autostart : {true, false}) {
        SCOPED_TRACE(autostart ? "autostart" : "no autostart");
        start_run(make_profile(ToviTimerModeInterval, 300'000, 300'000, 2, autostart));
        take();
        std::vector<uint32_t> visited = {sync().current_interval_idx};
        for(int interval = 0; interval < 3; interval++) {
            // One poll catches up the whole interval and the second of the change.
            mivo_hal_rtc_test_step(301'000);
            poll();
            ToviTimerRunInfo info = sync();
            std::string seen = take();
            if(interval == 2) {
                EXPECT_EQ(seen, "S0 E");
                EXPECT_EQ(info.state, ToviTimerStateIdle);
                break;
            }
            ToviTimerState expected = interval == 0 ? ToviTimerStateRest : ToviTimerStateWork;
            EXPECT_EQ(info.state, expected);
            visited.push_back(info.current_interval_idx);
            if(autostart) {
                EXPECT_EQ(seen, "S" + std::to_string(expected) + " T0/300");
                EXPECT_TRUE(tovi_timer_is_running(timer));
            } else {
                // Waits in the new interval, its whole length left, for a Start.
                EXPECT_EQ(seen, "E");
                EXPECT_FALSE(tovi_timer_is_running(timer));
                mivo_hal_rtc_test_step(60'000);
                poll();
                EXPECT_EQ(take(), "");
                tovi_timer_start(timer, ToviTimerProfileIdTovi); // the id is ignored mid-run
                sync();
                EXPECT_EQ(take(), "M2 T0/300 S" + std::to_string(expected) + " P0");
                EXPECT_EQ(snapshot().interval.state.index, info.current_interval_idx);
            }
        }
        EXPECT_EQ(visited, (std::vector<uint32_t>{0, 1, 2}));
    }
}

TEST_F(ToviTimerTest, SkipEndsTheIntervalAtOnceAndIsIgnoredWhilePaused) {
    start();
    start_run(make_profile(ToviTimerModeInterval, 300'000, 300'000, 2, false));
    take();
    tovi_timer_skip(timer);
    sync();
    // Forced: the rest starts counting at once.
    EXPECT_EQ(take(), "S2 T0/300");
    EXPECT_TRUE(tovi_timer_is_running(timer));
    tovi_timer_toggle(timer);
    tovi_timer_skip(timer);
    tovi_timer_add_time(timer, 5);
    sync();
    EXPECT_EQ(take(), "P1");
    EXPECT_EQ(sync().current_interval_idx, 1u);
    tovi_timer_toggle(timer);
    tovi_timer_skip(timer);
    tovi_timer_skip(timer);
    sync();
    // Skip in the last work interval ends the run.
    EXPECT_EQ(take(), "P0 S1 T0/300 S0 Ef");
    EXPECT_EQ(sync().state, ToviTimerStateIdle);
}

TEST_F(ToviTimerTest, AddTimeTable) {
    struct Case {
        const char* what;
        ToviTimerMode mode;
        uint32_t length_s;
        int32_t minutes;
        int64_t expected_s; // -1: ignored
    };
    const Case cases[] = {
        {"-5 with 4:59 left", ToviTimerModeSimple, 299, -5, -1},
        {"-5 with 7:00 left", ToviTimerModeSimple, 420, -5, 300},
        {"+5 with 12:34 left", ToviTimerModeSimple, 754, 5, 900},
        {"-5 with 12:34 left", ToviTimerModeSimple, 754, -5, 600},
        {"+5 with 10:00 left", ToviTimerModeSimple, 600, 5, 900},
        {"-5 with 10:00 left", ToviTimerModeSimple, 600, -5, 300},
        {"+5 with 23:58 left", ToviTimerModeSimple, 86280, 5, 86400},
        {"+60 at the day's limit", ToviTimerModeSimple, 86400, 60, 86400},
        {"0 minutes", ToviTimerModeSimple, 600, 0, -1},
        {"a day and a minute", ToviTimerModeSimple, 600, 1441, -1},
        {"minus a day and a minute", ToviTimerModeSimple, 600, -1441, -1},
        {"overflowing minutes", ToviTimerModeSimple, 600, INT32_MAX, -1},
        {"overflowing negative minutes", ToviTimerModeSimple, 600, INT32_MIN, -1},
        {"interval stays within 8 h", ToviTimerModeInterval, 28800, 5, 28800},
        {"interval rounds up to 8 h", ToviTimerModeInterval, 28500, 60, 28800},
        {"interval -5", ToviTimerModeInterval, 1200, -5, 900},
        {"infinite +5", ToviTimerModeInfinite, 0, 5, 300},
        {"infinite +60", ToviTimerModeInfinite, 0, 60, 300},
        {"infinite -5", ToviTimerModeInfinite, 0, -5, -1},
    };
    start();
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tovi_timer_stop(timer);
        start_run(make_profile(c.mode, c.length_s * 1000, c.length_s * 1000, 2));
        ToviTimerSnapshot before = snapshot();
        poll(TOVI_TIMER_PUBLISH_DELAY_MS); // so a new snapshot is published at once
        take();
        tovi_timer_add_time(timer, c.minutes);
        sync();
        ToviTimerSnapshot after = snapshot();
        std::string seen = take_all();
        if(c.expected_s < 0) {
            EXPECT_EQ(seen, "");
            EXPECT_EQ(sync().config.mode, c.mode);
            continue;
        }
        EXPECT_TRUE(tovi_timer_snapshot_is_valid(&after)) << "peers would reject the run";
        if(c.mode == ToviTimerModeInfinite) {
            // Now a simple run, and everyone is told so.
            EXPECT_EQ(seen, "M1 T0/300 S1 P0 Sn2");
            EXPECT_EQ(sync().config.mode, ToviTimerModeSimple);
            EXPECT_EQ(after.type, ToviTimerSnapshotTypeSimple);
            EXPECT_EQ(after.simple.time_left_ms, 300'000u);
        } else {
            EXPECT_EQ(seen, "T0/" + std::to_string(c.expected_s) + " Sn" + std::to_string(before.type));
            uint32_t left =
                c.mode == ToviTimerModeSimple ? after.simple.time_left_ms : after.interval.state.time_left_ms;
            EXPECT_EQ(left, (uint32_t)c.expected_s * 1000);
        }
    }
}

TEST_F(ToviTimerTest, PauseStopsCountingAndResumeCountsFromTheResume) {
    start();
    // Toggle without a run does nothing, also after a not-started snapshot left no mode.
    ToviTimerSnapshot not_started = {};
    not_started.type = ToviTimerSnapshotTypeNotStarted;
    not_started.timestamp_ms = kNow - 1;
    EXPECT_EQ(tovi_timer_set_snapshot_with_result(timer, &not_started), ToviTimerSetSnapshotResultAccepted);
    EXPECT_EQ(sync().config.mode, ToviTimerModeMax);
    take();
    tovi_timer_toggle(timer);
    sync();
    seconds(2);
    EXPECT_EQ(take(), "");
    EXPECT_FALSE(tovi_timer_is_running(timer));

    start_run(make_profile(ToviTimerModeSimple, 10'000));
    seconds(2);
    take();
    mivo_hal_rtc_test_step(500);
    tovi_timer_toggle(timer);
    sync();
    EXPECT_EQ(take(), "P1");
    EXPECT_TRUE(snapshot().common.is_paused);
    EXPECT_EQ(snapshot().simple.time_left_ms, 8000u);
    EXPECT_FALSE(tovi_timer_is_running(timer));
    mivo_hal_rtc_test_step(30'000);
    poll();
    EXPECT_EQ(take(), "");
    tovi_timer_toggle(timer);
    sync();
    EXPECT_EQ(take(), "P0");
    // The half second before the pause is not carried over the pause.
    mivo_hal_rtc_test_step(999);
    poll();
    EXPECT_EQ(take(), "");
    seconds(1);
    EXPECT_EQ(take(), "T3/7");
}

TEST_F(ToviTimerTest, WallClockJumps) {
    start();
    start_run(make_profile(ToviTimerModeSimple, 86'400'000));
    take();
    // Back: a Tick, nothing counted, and counting goes on from the new time.
    mivo_hal_rtc_test_step(-3'600'000);
    poll();
    EXPECT_EQ(take(), "T0/86400");
    seconds(1);
    EXPECT_EQ(take(), "T1/86399");
    // Forward: the whole jump counts, with one Tick.
    mivo_hal_rtc_test_step(3'600'000);
    poll();
    EXPECT_EQ(take(), "T3601/82799");
}

TEST_F(ToviTimerTest, GapsBeyondTheMillisecondRangeEndTheRun) {
    // A gap longer than 2^32 ms was counted as nothing: a device left off for two
    // months resumed the run with the time left it had.
    start();
    const int64_t gaps_ms[] = {0x100000000LL, 60LL * 24 * 3'600'000, 40LL * 365 * 24 * 3'600'000};
    for(int64_t gap_ms : gaps_ms) {
        SCOPED_TRACE(gap_ms);
        start_run(make_profile(ToviTimerModeSimple, 86'400'000));
        take();
        mivo_hal_rtc_test_step(gap_ms);
        poll();
        EXPECT_EQ(take(), "S0 E");
        EXPECT_FALSE(tovi_timer_is_running(timer));

        // An interval run with autostart goes through every interval to its end.
        start_run(make_profile(ToviTimerModeInterval, 300'000, 300'000, 2, true));
        take();
        mivo_hal_rtc_test_step(gap_ms);
        poll();
        EXPECT_EQ(take(), "S2 T0/300 S1 T0/300 S0 E");
        EXPECT_EQ(sync().state, ToviTimerStateIdle);
    }
}

TEST_F(ToviTimerTest, SnapshotsFromOutside) {
    start();
    ToviTimerSnapshot first = simple_snapshot(kNow - 100'000, 600'000);
    EXPECT_EQ(tovi_timer_set_snapshot_with_result(timer, &first), ToviTimerSetSnapshotResultAccepted);
    EXPECT_EQ(take_all(), "M1 T0/600 S1 P0 Sn2");
    EXPECT_TRUE(tovi_timer_is_running(timer));

    // Equal (even with other content), older and invalid ones change nothing.
    ToviTimerSnapshot equal = simple_snapshot(kNow - 100'000, 5'000);
    EXPECT_EQ(tovi_timer_set_snapshot_with_result(timer, &equal), ToviTimerSetSnapshotResultRejectedOwn);
    ToviTimerSnapshot older = simple_snapshot(kNow - 100'001, 5'000);
    EXPECT_EQ(tovi_timer_set_snapshot_with_result(timer, &older), ToviTimerSetSnapshotResultRejectedOutdated);
    ToviTimerSnapshot invalid = simple_snapshot(kNow - 50'000, 5'000);
    invalid.common.card_id[8] = '_';
    EXPECT_EQ(tovi_timer_set_snapshot_with_result(timer, &invalid), ToviTimerSetSnapshotResultRejectedInvalid);
    ToviTimerSnapshot too_long = simple_snapshot(kNow - 50'000, 86'400'001);
    EXPECT_EQ(tovi_timer_set_snapshot_with_result(timer, &too_long), ToviTimerSetSnapshotResultRejectedInvalid);
    EXPECT_EQ(take_all(), "");
    EXPECT_EQ(snapshot().simple.time_left_ms, 600'000u);

    // Taken 90 s ago with 60 s left: the next poll counts the 90 s and ends the run.
    ToviTimerSnapshot late = simple_snapshot(kNow - 90'000, 60'000);
    EXPECT_EQ(tovi_timer_set_snapshot_with_result(timer, &late), ToviTimerSetSnapshotResultAccepted);
    EXPECT_EQ(take(), "M1 T0/60 S1 P0");
    poll();
    EXPECT_EQ(take(), "S0 E");

    // Paused: adopted without counting; the Toggle starts counting from its own moment.
    ToviTimerSnapshot paused = simple_snapshot(kNow - 30'000, 20'000, true);
    EXPECT_EQ(tovi_timer_set_snapshot_with_result(timer, &paused), ToviTimerSetSnapshotResultAccepted);
    EXPECT_EQ(take(), "M1 T0/20 S1 P1");
    seconds(3);
    EXPECT_EQ(take(), "");
    tovi_timer_toggle(timer);
    sync();
    seconds(1);
    EXPECT_EQ(take(), "P0 T1/19");

    // From the future: adopted with the current time, so later local changes still
    // win and are saved.
    ToviTimerSnapshot future = simple_snapshot(9'000'000'000'000'000'000, 600'000);
    EXPECT_EQ(tovi_timer_set_snapshot_with_result(timer, &future), ToviTimerSetSnapshotResultAccepted);
    int64_t adopted_at = mivo_hal_rtc_get_timestamp_ms();
    EXPECT_EQ(snapshot().timestamp_ms, adopted_at);
    mivo_hal_rtc_test_step(1000);
    tovi_timer_toggle(timer);
    sync();
    ToviTimerSnapshot local = snapshot();
    EXPECT_EQ(local.timestamp_ms, adopted_at + 1000);
    EXPECT_TRUE(local.common.is_paused);
    poll(TOVI_TIMER_PUBLISH_DELAY_MS);
    ToviTimerSnapshot stored;
    std::string file = test::compact_json(card.read(kStatePath));
    std::string body = file.substr(file.find("\"snapshot\":") + 11);
    body.pop_back();
    body.pop_back();
    ASSERT_TRUE(tovi_timer_snapshot_deserialize(body.data(), body.size(), &stored)) << file;
    EXPECT_EQ(stored.timestamp_ms, local.timestamp_ms);
    EXPECT_TRUE(stored.common.is_paused);

    // A not-started snapshot ends the run here.
    ToviTimerSnapshot ended = {};
    ended.type = ToviTimerSnapshotTypeNotStarted;
    ended.timestamp_ms = adopted_at + 2000;
    take();
    EXPECT_EQ(tovi_timer_set_snapshot_with_result(timer, &ended), ToviTimerSetSnapshotResultAccepted);
    EXPECT_EQ(take(), "S0");
    EXPECT_EQ(sync().state, ToviTimerStateIdle);
}

TEST_F(ToviTimerTest, RestartMidRunResumesAndCatchesUpTheTimeOff) {
    start();
    start_run(make_profile(ToviTimerModeInterval, 300'000, 300'000, 2, true));
    seconds(100);
    stop();
    // Off for 400 s: the stored run (taken at its start) has 500 s to catch up: the
    // 300 s work interval, the second of the change, and 199 s of rest.
    mivo_hal_rtc_test_step(400'000);
    take();
    start();
    ToviTimerRunInfo info = sync();
    EXPECT_EQ(info.state, ToviTimerStateWork);
    EXPECT_EQ(take_all(), "M2 T0/300 S1 P0 Sn3");
    poll();
    info = sync();
    EXPECT_EQ(info.state, ToviTimerStateRest);
    EXPECT_EQ(info.current_interval_idx, 1u);
    EXPECT_EQ(take(), "S2 T0/300 T199/101");
    seconds(1);
    EXPECT_EQ(take(), "T200/100");

    // A paused run comes back paused, however long the device was off.
    tovi_timer_toggle(timer);
    poll(TOVI_TIMER_PUBLISH_DELAY_MS); // the pause reaches the state file
    stop();
    mivo_hal_rtc_test_step(10'000'000);
    take();
    start();
    poll();
    EXPECT_EQ(take_all(), "M2 T200/100 S2 P1 Sn3");
    EXPECT_FALSE(tovi_timer_is_running(timer));
}

TEST_F(ToviTimerTest, StoredRunFromTheFutureDoesNotBlockLaterSaves) {
    ToviTimerSnapshot future = simple_snapshot(kNow + 365LL * 24 * 3'600'000, 600'000, true);
    card.write(kStatePath, R"({"version":1,"values":{"snapshot":)" + tovi_timer_test::snapshot_text(future) + "}}");
    start();
    EXPECT_EQ(snapshot().timestamp_ms, kNow);
    EXPECT_EQ(test::compact_json(card.read(kStatePath)).find("\"snapshot_timestamp_ms\":" + std::to_string(kNow)) !=
                  std::string::npos,
        true);
    tovi_timer_stop(timer);
    sync();
    EXPECT_EQ(sync().state, ToviTimerStateIdle);
    poll(TOVI_TIMER_PUBLISH_DELAY_MS);
    tovi_timer_finalize(timer);
    sync();
    EXPECT_NE(test::compact_json(card.read(kStatePath)).find("NOT_STARTED"), std::string::npos)
        << card.read(kStatePath);
}

TEST_F(ToviTimerTest, DemoModeStepsThroughTheCountdown) {
    start();
    struct Case {
        uint32_t length_s;
        std::vector<uint32_t> remaining; // after each second
    };
    const Case cases[] = {
        {61, {1, 0}},
        {200, {140, 80, 20, 5, 4, 3, 2, 1, 0}},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.length_s);
        start_run(make_profile(ToviTimerModeSimple, c.length_s * 1000), true);
        take();
        for(uint32_t expected : c.remaining) {
            seconds(1);
            EXPECT_EQ(last_tick_remaining(), (int64_t)expected);
            take();
        }
        seconds(1);
        EXPECT_EQ(take(), "S0 E");
    }
}

TEST_F(ToviTimerTest, ProfilesNewestWinsAndTheResultIsReported) {
    start();
    ToviTimerProfile profile = make_profile(ToviTimerModeSimple, 60'000);
    profile.timestamp_ms = kNow - 5000;
    EXPECT_EQ(
        tovi_timer_set_profile_with_result(timer, ToviTimerProfileIdTovi, &profile), ToviTimerSetProfileResultAccepted);
    EXPECT_EQ(take_all(), "Pr0");
    EXPECT_NE(card.read("/ext/apps_data/tovi_timer/settings_tovi.json").find("SIMPLE"), std::string::npos);

    ToviTimerProfile equal = profile;
    strcpy(equal.metadata.title, "Other");
    EXPECT_EQ(tovi_timer_set_profile_with_result(timer, ToviTimerProfileIdTovi, &equal),
        ToviTimerSetProfileResultRejectedOwn);
    ToviTimerProfile invalid = profile;
    invalid.timestamp_ms += 10;
    invalid.timer_config.simple.total_time_ms = 86'400'001;
    EXPECT_EQ(tovi_timer_set_profile_with_result(timer, ToviTimerProfileIdTovi, &invalid),
        ToviTimerSetProfileResultRejectedInvalid);
    EXPECT_EQ(take_all(), "");
    // An older one is answered with the stored one, once the rate limit allows.
    poll(TOVI_TIMER_PUBLISH_DELAY_MS);
    ToviTimerProfile older = profile;
    older.timestamp_ms -= 1;
    EXPECT_EQ(tovi_timer_set_profile_with_result(timer, ToviTimerProfileIdTovi, &older),
        ToviTimerSetProfileResultRejectedOutdated);
    std::vector<ToviTimerEvent> republished = peek(ToviTimerEventTypeProfileChanged);
    ASSERT_EQ(republished.size(), 1u);
    EXPECT_EQ(republished[0].profile_changed.profile.timestamp_ms, profile.timestamp_ms);
    take();

    // From the future: stored with the current time.
    ToviTimerProfile future = profile;
    future.timestamp_ms = kNow + 3'600'000;
    poll(TOVI_TIMER_PUBLISH_DELAY_MS);
    EXPECT_EQ(
        tovi_timer_set_profile_with_result(timer, ToviTimerProfileIdTovi, &future), ToviTimerSetProfileResultAccepted);
    ToviTimerProfile stored;
    tovi_timer_get_profile(timer, ToviTimerProfileIdTovi, &stored);
    EXPECT_EQ(stored.timestamp_ms, kNow);
    EXPECT_NE(card.read("/ext/apps_data/tovi_timer/settings_tovi.json").find("\"" + std::to_string(kNow) + "\""),
        std::string::npos);
    // The stored profile does not change a run under way.
    tovi_timer_start(timer, ToviTimerProfileIdTovi);
    sync();
    ToviTimerProfile longer = make_profile(ToviTimerModeSimple, 120'000);
    mivo_hal_rtc_test_step(10);
    longer.timestamp_ms = kNow + 5;
    EXPECT_EQ(
        tovi_timer_set_profile_with_result(timer, ToviTimerProfileIdTovi, &longer), ToviTimerSetProfileResultAccepted);
    EXPECT_EQ(snapshot().simple.time_left_ms, 60'000u);
    EXPECT_GE(profile_channel_count.load(), 3);
}

TEST_F(ToviTimerTest, PresetsAreValidatedAndPublishedAtMostTwicePerBurst) {
    start();
    ToviTimerPreset preset;
    tovi_timer_get_preset(timer, ToviTimerProfileIdTovi, &preset);
    EXPECT_EQ(preset.timer_config.mode, ToviTimerModeInterval);
    take();
    // A burst: the first is published at once, the last once 250 ms after it.
    for(uint32_t cycles = 2; cycles <= 5; cycles++) {
        preset.timer_config.interval.cycles_count = cycles;
        tovi_timer_set_preset(timer, ToviTimerProfileIdTovi, &preset);
        poll(50);
    }
    EXPECT_EQ(take_all(), "Pr0");
    poll(TOVI_TIMER_PUBLISH_DELAY_MS);
    std::vector<ToviTimerEvent> trailing = peek(ToviTimerEventTypeProfileChanged);
    ASSERT_EQ(trailing.size(), 1u);
    EXPECT_EQ(trailing[0].profile_changed.profile.timer_config.interval.cycles_count, 5u);
    EXPECT_EQ(trailing[0].profile_changed.profile.timestamp_ms, kNow);
    take();

    // Presets that could not run are dropped: no cycles (an endless run), no mode.
    ToviTimerPreset endless = preset;
    endless.timer_config.interval.cycles_count = 0;
    tovi_timer_set_preset(timer, ToviTimerProfileIdTovi, &endless);
    ToviTimerPreset no_mode = preset;
    no_mode.timer_config.mode = ToviTimerModeMax;
    tovi_timer_set_preset(timer, ToviTimerProfileIdTovi, &no_mode);
    ToviTimerPreset escaping = preset;
    strcpy(escaping.app_config.theme_name, "../x");
    tovi_timer_set_preset(timer, ToviTimerProfileIdTovi, &escaping);
    ToviTimerPreset now;
    tovi_timer_get_preset(timer, ToviTimerProfileIdTovi, &now);
    EXPECT_EQ(now.timer_config.interval.cycles_count, 5u);
    EXPECT_EQ(now.timer_config.mode, ToviTimerModeInterval);
    EXPECT_EQ(take_all(), "");
}

TEST_F(ToviTimerTest, SnapshotBurstPublishesAtStartAndOnceAfterTheLastChange) {
    start();
    start_run(make_profile(ToviTimerModeSimple, 600'000));
    poll(TOVI_TIMER_PUBLISH_DELAY_MS);
    take();
    for(int i = 0; i < 5; i++) {
        mivo_hal_rtc_test_step(1);
        tovi_timer_toggle(timer);
        sync();
        poll(100); // each request restarts the 250 ms
    }
    EXPECT_EQ(peek(ToviTimerEventTypeSnapshotCreated).size(), 1u);
    int64_t last_change = mivo_hal_rtc_get_timestamp_ms();
    take();
    poll(TOVI_TIMER_PUBLISH_DELAY_MS);
    std::vector<ToviTimerEvent> trailing = peek(ToviTimerEventTypeSnapshotCreated);
    ASSERT_EQ(trailing.size(), 1u);
    EXPECT_TRUE(trailing[0].snapshot.common.is_paused); // five toggles
    EXPECT_EQ(trailing[0].snapshot.timestamp_ms, last_change);
    EXPECT_NE(
        test::compact_json(card.read(kStatePath)).find("\"snapshot_timestamp_ms\":" + std::to_string(last_change)),
        std::string::npos);
}

// Regression: callbacks of other services posted with a wait while the service's
// queue was full, and the service could in turn be waiting on them.
TEST_F(ToviTimerTest, PostsFromOtherServicesNeverBlockAndTheNewestWins) {
    static std::vector<MatterSwitchState> switch_states;
    switch_states.clear();
    attach = [](ToviTimer* service) {
        tovi_timer_set_matter_handler(
            service, [](ToviTimer*, MatterSwitchState state, void*) { switch_states.push_back(state); }, nullptr);
    };
    start();
    start_run(make_profile(ToviTimerModeSimple, 600'000));
    take();
    block_next_event = true;
    tovi_timer_toggle(timer); // the Paused event blocks the service
    while(block_next_event.load()) usleep(100);
    for(int i = 0; i < TOVI_TIMER_API_QUEUE_SIZE; i++) tovi_timer_finalize(timer);

    // Newer than the pause the service is stuck in (taken at the current time).
    const int64_t now = mivo_hal_rtc_get_timestamp_ms();
    std::atomic<bool> done{false};
    std::thread poster([&] {
        tovi_timer_handle_matter(timer, MatterSwitchStateOn);
        tovi_timer_handle_matter(timer, MatterSwitchStateOff);
        ToviTimerSnapshot a = simple_snapshot(now + 1000, 100'000);
        tovi_timer_set_snapshot(timer, &a);
        ToviTimerSnapshot b = simple_snapshot(now + 2000, 50'000);
        tovi_timer_set_snapshot(timer, &b);
        ToviTimerProfile profile = make_profile(ToviTimerModeSimple, 42'000);
        profile.timestamp_ms = kNow - 1;
        tovi_timer_set_profile(timer, ToviTimerProfileIdTovi, &profile);
        done = true;
    });
    // Liveness, not speed: the poster must finish while the service is stuck.
    for(int i = 0; i < 5000 && !done.load(); i++) usleep(1000);
    EXPECT_TRUE(done.load());
    mivo_semaphore_release(unblock);
    poster.join();
    sync();
    EXPECT_EQ(switch_states, (std::vector<MatterSwitchState>{MatterSwitchStateOff}));
    ToviTimerProfile stored;
    tovi_timer_get_profile(timer, ToviTimerProfileIdTovi, &stored);
    EXPECT_EQ(stored.timer_config.simple.total_time_ms, 42'000u);
    // Only the newest snapshot was kept, and it came after the queued requests.
    EXPECT_EQ(snapshot().simple.time_left_ms, 50'000u);
    EXPECT_EQ(take(), "P1 M1 T0/50 S1 P0");
    // With room in the queue, requests keep their order.
    tovi_timer_handle_matter(timer, MatterSwitchStateOn);
    tovi_timer_handle_matter(timer, MatterSwitchStateOff);
    sync();
    EXPECT_EQ(switch_states,
        (std::vector<MatterSwitchState>{MatterSwitchStateOff, MatterSwitchStateOn, MatterSwitchStateOff}));
}

struct AppProbe {
    std::atomic<int> replace_calls{0};
    std::atomic<bool> create_record{false};
    std::atomic<int> shown{0};
    std::atomic<int> exits{0};
    char theme[TOVI_TIMER_THEME_NAME_SIZE] = {};
};
AppProbe app_probe;
int app_record_value;

void attach_app_probe(ToviTimer* timer) {
    ToviTimerAppHooks hooks = {};
    hooks.replace_current_app = [](void*) {
        app_probe.replace_calls++;
        if(app_probe.create_record) mivo_record_create(TOVI_TIMER_APP_RECORD, &app_record_value);
        return true;
    };
    hooks.set_config = [](void* app, const ToviAppConfig* config, void*) {
        EXPECT_EQ(app, &app_record_value);
        strcpy(app_probe.theme, config->theme_name);
    };
    hooks.show_timer = [](void*, void*) { app_probe.shown++; };
    hooks.request_exit = [](void*, void*) { app_probe.exits++; };
    tovi_timer_set_app_hooks(timer, &hooks);
}

TEST_F(ToviTimerTest, RunFromOutsideOpensTheTimerApplicationWithinABoundedWait) {
    app_probe.replace_calls = 0;
    app_probe.shown = 0;
    app_probe.exits = 0;
    app_probe.create_record = false;
    attach = attach_app_probe;
    capture_log();
    start();
    // The desktop takes the request but the application never appears (another
    // request won): the service gives up, logs it, and keeps serving.
    ToviTimerSnapshot run = simple_snapshot(kNow - 1000, 60'000);
    tovi_timer_set_snapshot(timer, &run);
    // Once the request is taken, the service's next sleep is in the wait for the
    // application ("asleep" alone could be a thread just woken from a lock).
    wait_taken();
    ASSERT_TRUE(harness.advance(TOVI_TIMER_APP_WAIT_TICKS));
    wait_for([] { return app_probe.replace_calls.load() == 1; });
    ASSERT_TRUE(harness.advance(TOVI_TIMER_APP_WAIT_TICKS));
    EXPECT_EQ(sync().state, ToviTimerStateWork);
    EXPECT_EQ(take(), "M1 T0/60 S1 P0");
    EXPECT_EQ(app_probe.shown.load(), 0);
    EXPECT_NE(log_text().find("Timer application did not start"), std::string::npos) << log_text();

    // This time it starts: it gets the run's look and shows the timer.
    app_probe.create_record = true;
    ToviTimerSnapshot next = simple_snapshot(kNow - 500, 60'000);
    strcpy(next.app_config.theme_name, "keep_out");
    tovi_timer_set_snapshot(timer, &next);
    wait_taken();
    ASSERT_TRUE(harness.advance(TOVI_TIMER_APP_WAIT_TICKS));
    sync();
    EXPECT_EQ(app_probe.replace_calls.load(), 2);
    EXPECT_EQ(app_probe.shown.load(), 1);
    EXPECT_STREQ(app_probe.theme, "keep_out");
    // A run that ends from outside closes it.
    ToviTimerSnapshot ended = {};
    ended.type = ToviTimerSnapshotTypeNotStarted;
    ended.timestamp_ms = kNow;
    EXPECT_EQ(tovi_timer_set_snapshot_with_result(timer, &ended), ToviTimerSetSnapshotResultAccepted);
    EXPECT_EQ(app_probe.exits.load(), 1);
    mivo_record_destroy(TOVI_TIMER_APP_RECORD);
}

TEST(ToviTimerDeathTest, CallerMistakesAreFatal) {
    EXPECT_EXIT(tovi_timer_stop(nullptr), testing::ExitedWithCode(4), "mivo_check failed");
    EXPECT_EXIT(tovi_timer_start((ToviTimer*)&app_record_value, (ToviTimerProfileId)2), testing::ExitedWithCode(4),
        "mivo_check failed");
}

} // namespace
