// The timer's smart-home and status-light couplings: the tables of timer events
// to switch states and light presets, then the timer service on the manual test
// clock with the real Matter and status-light services over link fakes that play
// the co-processor (the switch is echoed back as the co-processor does).
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "intercom/intercom_link_test_fake.h"
#include "matter/matter_test_service.h"
#include "mivo_hal/rtc/mivo_hal_rtc_host.h"
#include "status_lights/status_lights_test_service.h"
#include "test_support/log_capture.h"
#include "test_support/service_harness.h"
#include "test_support/test_card.h"
#include "tovi_timer/tovi_timer_couplings.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int64_t kNow = 1'765'000'000'000;
constexpr MatterSwitchState kNothing = MatterSwitchStateUnknown;
constexpr MatterSwitchState kOn = MatterSwitchStateOn;
constexpr MatterSwitchState kOff = MatterSwitchStateOff;

ToviTimerEvent event_of(ToviTimerEventType type, uint8_t value = 0) {
    ToviTimerEvent event = {};
    event.type = type;
    if(type == ToviTimerEventTypeStateChanged) event.state = (ToviTimerState)value;
    if(type == ToviTimerEventTypePaused) event.is_paused = value != 0;
    if(type == ToviTimerEventTypeIntervalEnded) event.is_forced = value != 0;
    return event;
}

TEST(ToviTimerCouplingTables, TimerEventsToSwitchStates) {
    struct Case {
        ToviTimerState state; // the run's state when the event is published
        bool counting;
        ToviTimerEvent event;
        MatterSwitchState result;
    } cases[] = {
        {ToviTimerStateWork, true, event_of(ToviTimerEventTypeStateChanged, ToviTimerStateWork), kOn},
        {ToviTimerStateRest, true, event_of(ToviTimerEventTypeStateChanged, ToviTimerStateRest), kOff},
        // Only a counted interval turns the switch on.
        {ToviTimerStateWork, false, event_of(ToviTimerEventTypeStateChanged, ToviTimerStateWork), kNothing},
        {ToviTimerStateRest, false, event_of(ToviTimerEventTypeStateChanged, ToviTimerStateRest), kNothing},
        // Idle turns it off however the run ended (a Stop stops counting first).
        {ToviTimerStateIdle, false, event_of(ToviTimerEventTypeStateChanged, ToviTimerStateIdle), kOff},
        {ToviTimerStateWork, false, event_of(ToviTimerEventTypePaused, 1), kOff},
        {ToviTimerStateWork, true, event_of(ToviTimerEventTypePaused, 0), kOn},
        // Pausing a rest leaves the switch alone.
        {ToviTimerStateRest, false, event_of(ToviTimerEventTypePaused, 1), kNothing},
        {ToviTimerStateRest, true, event_of(ToviTimerEventTypePaused, 0), kNothing},
        {ToviTimerStateRest, false, event_of(ToviTimerEventTypeIntervalEnded), kOff},
        {ToviTimerStateIdle, false, event_of(ToviTimerEventTypeIntervalEnded, 1), kOff},
        {ToviTimerStateWork, true, event_of(ToviTimerEventTypeTick), kNothing},
        {ToviTimerStateWork, true, event_of(ToviTimerEventTypeModeChanged), kNothing},
        {ToviTimerStateWork, true, event_of(ToviTimerEventTypeSnapshotCreated), kNothing},
        {ToviTimerStateWork, true, event_of(ToviTimerEventTypeProfileChanged), kNothing},
    };
    for(size_t i = 0; i < MIVO_COUNT_OF(cases); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        ToviTimer timer = {};
        timer.state = c.state;
        timer.is_timer_running = c.counting;
        EXPECT_EQ(tovi_timer_smart_home_switch_for_event(&timer, &c.event), c.result);
    }
}

TEST(ToviTimerCouplingTables, TimerEventsToLightPresets) {
    struct Light {
        bool set;
        StatusLightsPreset preset;
        uint8_t r, g, b, a;
    };
    const Light off = {true, StatusLightsPresetOff, 0, 0, 0, 0};
    const Light red = {true, StatusLightsPresetStaticColor, 150, 0, 0, 255};
    const Light green = {true, StatusLightsPresetStaticColor, 10, 150, 5, 255};
    const Light none = {false, StatusLightsPresetOff, 0, 0, 0, 0};
    struct Case {
        ToviTimerState state;
        ToviTimerEvent event;
        Light light;
    } cases[] = {
        {ToviTimerStateWork, event_of(ToviTimerEventTypeStateChanged, ToviTimerStateIdle), off},
        {ToviTimerStateWork, event_of(ToviTimerEventTypeStateChanged, ToviTimerStateWork), red},
        {ToviTimerStateWork, event_of(ToviTimerEventTypeStateChanged, ToviTimerStateRest), green},
        {ToviTimerStateRest, event_of(ToviTimerEventTypeIntervalEnded), off},
        // Paused: off whatever the state; resumed: the state's light.
        {ToviTimerStateWork, event_of(ToviTimerEventTypePaused, 1), off},
        {ToviTimerStateRest, event_of(ToviTimerEventTypePaused, 1), off},
        {ToviTimerStateWork, event_of(ToviTimerEventTypePaused, 0), red},
        {ToviTimerStateRest, event_of(ToviTimerEventTypePaused, 0), green},
        {ToviTimerStateWork, event_of(ToviTimerEventTypeTick), none},
        {ToviTimerStateWork, event_of(ToviTimerEventTypeModeChanged), none},
    };
    for(size_t i = 0; i < MIVO_COUNT_OF(cases); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        ToviTimer timer = {};
        timer.state = c.state;
        StatusLightsPreset preset = (StatusLightsPreset)0xFF;
        Color color = {1, 2, 3, 4};
        ASSERT_EQ(tovi_timer_status_light_for_event(&timer, &c.event, &preset, &color), c.light.set);
        if(!c.light.set) continue;
        EXPECT_EQ(preset, c.light.preset);
        EXPECT_EQ(color.r, c.light.r);
        EXPECT_EQ(color.g, c.light.g);
        EXPECT_EQ(color.b, c.light.b);
        EXPECT_EQ(color.a, c.light.a);
    }
}

Bytes matter_frame(uint8_t type, uint8_t value = 0) {
    Bytes out(MATTER_FRAME_SIZE, 0);
    out[0] = type;
    out[2] = value;
    return out;
}

// Stands in for the timer application and the desktop until they exist.
struct AppDouble {
    std::atomic<int> shown{0};
    std::atomic<int> exits{0};
};
AppDouble app_double;
int app_record;

class ToviTimerCouplingsTest : public testing::Test {
protected:
    void SetUp() override {
        mivo_hal_rtc_test_freeze(kNow);
        app_double.shown = 0;
        app_double.exits = 0;
        mivo_record_create(TOVI_TIMER_APP_RECORD, &app_record);
        matter_link.set_peer([this](const Bytes& frame) {
            if(frame[0] == MatterIntercomFrameTypeInitialization) {
                matter_link.receive(matter_frame(MatterIntercomFrameTypeBackendReady));
            }
            if(frame[0] == MatterIntercomFrameTypeSwitchState && echo.load()) matter_link.receive(frame);
        });
        card.write("/ext/apps_assets/matter/cd-production.der", "declaration");
        matter_service = std::make_unique<MatterTestService>(&matter_link);
        lights_service = std::make_unique<StatusLightsTestService>(&lights_link);
        matter = matter_service->matter();
        lights = lights_service->status_lights();
        matter_link.set_status(IntercomStatusOk);
        lights_link.set_status(IntercomStatusOk);
        wait_for([&] { return !matter_link.sent().empty(); });
        cell_subscription = mivo_state_subscribe(matter_get_switch_state(matter), on_cell, this);
        ASSERT_TRUE(harness.start("ToviTimer", "tovi_timer", 8192, [this] { run_timer(); }));
        sync();
    }

    void TearDown() override {
        matter_link.hold_sends(false);
        lights_link.hold_sends(false);
        tovi_timer_exit(timer);
        harness.join();
        mivo_state_unsubscribe(cell_subscription);
        matter_service.reset();
        lights_service.reset();
        mivo_record_destroy(TOVI_TIMER_APP_RECORD);
        mivo_hal_rtc_test_release();
    }

    void run_timer() {
        timer = tovi_timer_alloc();
        ToviTimerAppHooks hooks = {};
        hooks.replace_current_app = [](void*) { return true; };
        hooks.set_config = [](void*, const ToviAppConfig*, void*) {};
        hooks.show_timer = [](void*, void*) { app_double.shown++; };
        hooks.request_exit = [](void*, void*) { app_double.exits++; };
        tovi_timer_set_app_hooks(timer, &hooks);
        MivoPubSubSubscription* tick_subscription = mivo_pubsub_subscribe(tovi_timer_get_pubsub(timer), on_event, this);
        ToviTimerSmartHome* smart_home = tovi_timer_smart_home_attach(timer, matter);
        ToviTimerStatusLight* status_light = tovi_timer_status_light_attach(timer, lights);
        tovi_timer_restore(timer);
        harness.ready();
        tovi_timer_run(timer);
        tovi_timer_status_light_detach(status_light);
        tovi_timer_smart_home_detach(smart_home);
        mivo_pubsub_unsubscribe(tovi_timer_get_pubsub(timer), tick_subscription);
        tovi_timer_free(timer);
    }

    static void on_event(const void* message, void* context) {
        auto* self = (ToviTimerCouplingsTest*)context;
        const auto* event = (const ToviTimerEvent*)message;
        if(event->type != ToviTimerEventTypeTick) return;
        std::lock_guard<std::mutex> lock(self->mutex);
        self->ticks.push_back(event->tick.time_remaining_s);
    }

    static void on_cell(const void* value, void* context) {
        auto* self = (ToviTimerCouplingsTest*)context;
        std::lock_guard<std::mutex> lock(self->mutex);
        self->cell_history.push_back(*(const uint8_t*)value);
    }

    size_t cell_changes() {
        std::lock_guard<std::mutex> lock(mutex);
        return cell_history.size();
    }

    bool cell_became(MatterSwitchState state, size_t since) {
        std::lock_guard<std::mutex> lock(mutex);
        for(size_t i = since; i < cell_history.size(); i++) {
            if(cell_history[i] == state) return true;
        }
        return false;
    }

    template <typename Done> void wait_for(Done done) {
        for(int i = 0; i < 50'000 && !done(); i++) usleep(100);
        ASSERT_TRUE(done());
    }

    // One poll of the timer, `ms` of wall-clock time later. Due timers run before
    // the requests that follow (a few rounds, as a callback may wait on storage).
    void poll(uint32_t ms) {
        mivo_hal_rtc_test_step(ms);
        ASSERT_TRUE(harness.advance(TOVI_TIMER_POLL_PERIOD_MS));
        for(int round = 0; round < 3; round++) {
            ASSERT_TRUE(harness.settle());
            sync();
        }
    }

    ToviTimerRunInfo sync() {
        ToviTimerRunInfo info = {};
        tovi_timer_get_run_info(timer, &info);
        return info;
    }

    MatterSwitchState cell() {
        MatterSwitchState state;
        mivo_state_get(matter_get_switch_state(matter), &state);
        return state;
    }

    // The smart-home side moves the switch; the timer has handled the report when
    // this returns.
    void report(MatterSwitchState state) {
        size_t since = cell_changes();
        matter_link.receive(matter_frame(MatterIntercomFrameTypeSwitchState, state));
        wait_for([&] { return cell_became(state, since); });
        sync();
    }

    // The switch states the device sent since the last call, waiting until
    // `count` arrived (and a moment for any unexpected extra one).
    std::vector<uint8_t> switch_sends(size_t count) {
        std::vector<uint8_t> out;
        auto collect = [&] {
            for(const Bytes& frame : matter_link.take_sent()) {
                if(frame[0] == MatterIntercomFrameTypeSwitchState) out.push_back(frame[2]);
            }
            return out.size() >= count;
        };
        wait_for(collect);
        // The setter hands on what the timer decided: once the timer and the
        // Matter service are idle, nothing more is on its way.
        sync();
        usleep(2000);
        collect();
        // The echo lands before the test goes on: a report right behind it would
        // replace it unseen (the service keeps only the newest report).
        if(!out.empty() && echo.load()) wait_for([&] { return cell() == out.back(); });
        return out;
    }

    // The preset of the newest light command sent.
    int last_light_preset() {
        for(const Bytes& command : lights_link.take_sent()) last_preset = command[1];
        return last_preset;
    }

    void wait_light(int preset) {
        wait_for([&] { return last_light_preset() == preset; });
    }

    test::TestCard card;
    IntercomLinkFake matter_link;
    IntercomLinkFake lights_link;
    test::ServiceHarness harness;
    std::atomic<bool> echo{true};
    MivoStateSub* cell_subscription = nullptr;
    std::vector<uint8_t> cell_history; // guarded by mutex
    std::unique_ptr<MatterTestService> matter_service;
    std::unique_ptr<StatusLightsTestService> lights_service;
    Matter* matter = nullptr;
    StatusLights* lights = nullptr;
    ToviTimer* timer = nullptr;
    int last_preset = -1;
    std::mutex mutex;
    std::vector<uint32_t> ticks;
};

TEST_F(ToviTimerCouplingsTest, SwitchDrivesTheTimerAndTheTimerDrivesTheSwitch) {
    // The first report after start-up, whatever it says, only records the switch.
    report(kOn);
    EXPECT_EQ(sync().state, ToviTimerStateIdle);
    // Off in Idle only records it.
    report(kOff);
    EXPECT_EQ(sync().state, ToviTimerStateIdle);
    EXPECT_EQ(app_double.shown.load(), 0);

    // On in Idle: the tovi profile starts and the timer application opens.
    report(kOn);
    ToviTimerRunInfo info = sync();
    EXPECT_EQ(info.state, ToviTimerStateWork);
    EXPECT_EQ(info.config.mode, ToviTimerModeInterval);
    EXPECT_TRUE(tovi_timer_is_running(timer));
    EXPECT_EQ(app_double.shown.load(), 1);
    wait_light(StatusLightsPresetStaticColor);
    // The switch already shows On: nothing to send.
    EXPECT_EQ(switch_sends(0), std::vector<uint8_t>{});

    // Pausing a work interval turns the switch and the lights off; resuming turns
    // them back on.
    tovi_timer_toggle(timer);
    EXPECT_EQ(switch_sends(1), std::vector<uint8_t>{kOff});
    wait_light(StatusLightsPresetOff);
    tovi_timer_toggle(timer);
    EXPECT_EQ(switch_sends(1), std::vector<uint8_t>{kOn});
    wait_light(StatusLightsPresetStaticColor);

    // On during a paused work interval resumes it.
    poll(3000);
    tovi_timer_toggle(timer);
    EXPECT_EQ(switch_sends(1), std::vector<uint8_t>{kOff});
    report(kOn);
    EXPECT_TRUE(tovi_timer_is_running(timer));
    EXPECT_EQ(sync().state, ToviTimerStateWork);

    // Skipping to a counted rest turns the switch off; On then skips to work.
    tovi_timer_skip(timer);
    EXPECT_EQ(sync().state, ToviTimerStateRest);
    EXPECT_EQ(switch_sends(1), std::vector<uint8_t>{kOff});
    // Pausing a rest turns the lights off but leaves the switch.
    tovi_timer_toggle(timer);
    wait_light(StatusLightsPresetOff);
    EXPECT_EQ(switch_sends(0), std::vector<uint8_t>{});
    tovi_timer_toggle(timer);
    report(kOn);
    EXPECT_EQ(sync().state, ToviTimerStateWork);
    EXPECT_TRUE(tovi_timer_is_running(timer));

    // Off during a run stops it and closes the timer application.
    report(kOff);
    EXPECT_EQ(sync().state, ToviTimerStateIdle);
    EXPECT_EQ(app_double.exits.load(), 1);
    wait_light(StatusLightsPresetOff);
    // The On the skip asked for may still be on its way when the user's Off
    // comes; it then goes out late and the Stop's Off follows it. Either way the
    // switch ends off and the timer stays stopped.
    matter_link.take_sent();
    wait_for([&] { return cell() == kOff; });
    EXPECT_EQ(sync().state, ToviTimerStateIdle);
}

TEST_F(ToviTimerCouplingsTest, OnDuringAWaitingRestStartsItAndTurnsTheSwitchOffAgain) {
    report(kOff);
    report(kOn);
    ASSERT_EQ(sync().state, ToviTimerStateWork);
    // The work interval (20 minutes) ends; the rest waits for a Start.
    // The interval changes in the second after its last one.
    poll(20 * 60 * 1000 + 1000);
    ASSERT_EQ(sync().state, ToviTimerStateRest);
    ASSERT_FALSE(tovi_timer_is_running(timer));
    EXPECT_EQ(switch_sends(1), std::vector<uint8_t>{kOff});
    report(kOn);
    EXPECT_EQ(sync().state, ToviTimerStateRest);
    EXPECT_TRUE(tovi_timer_is_running(timer));
    // The switch turned on during the rest is turned off again.
    std::vector<uint8_t> sent = switch_sends(1);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), kOff);
    wait_for([&] { return cell() == kOff; });
    wait_light(StatusLightsPresetStaticColor);
}

TEST_F(ToviTimerCouplingsTest, WithoutSmartHomeEventsLeaveTheSwitchButReportsStillAct) {
    ToviTimerProfile profile = {};
    strcpy(profile.app_config.theme_name, "tovi");
    profile.app_config.is_smart_home_enabled = false;
    profile.timer_config.mode = ToviTimerModeSimple;
    profile.timer_config.simple.total_time_ms = 600'000;
    strcpy(profile.metadata.title, "Quiet");
    strcpy(profile.metadata.card_id, "0123abcd-4567-89ef-ABCD-0123456789ab");
    profile.timestamp_ms = kNow;
    ASSERT_EQ(tovi_timer_set_profile_with_result(timer, ToviTimerProfileIdCustom, &profile),
        ToviTimerSetProfileResultAccepted);
    report(kOff);
    tovi_timer_start(timer, ToviTimerProfileIdCustom);
    EXPECT_EQ(sync().state, ToviTimerStateWork);
    tovi_timer_toggle(timer);
    tovi_timer_toggle(timer);
    wait_light(StatusLightsPresetStaticColor);
    EXPECT_EQ(switch_sends(0), std::vector<uint8_t>{});
    // A report still acts on the timer.
    report(kOn);
    report(kOff);
    EXPECT_EQ(sync().state, ToviTimerStateIdle);
    EXPECT_EQ(switch_sends(0), std::vector<uint8_t>{});
}

// A failed set was once recorded as if it had worked: the switch stayed on for an
// idle timer, and the Off that would mend it was skipped as "no change".
TEST_F(ToviTimerCouplingsTest, AFailedSetIsTriedAgainAtTheNextMatchingEvent) {
    report(kOff);
    report(kOn);
    ASSERT_EQ(sync().state, ToviTimerStateWork);
    {
        test::LogCapture log;
        echo = false;
        matter_link.set_accept(0);
        tovi_timer_toggle(timer);
        EXPECT_NE(log.wait_for("Failed to set matter switch state").find("Failed to set matter switch state"),
            std::string::npos);
    }
    matter_link.take_sent();
    echo = true;
    matter_link.set_accept(SIZE_MAX);
    EXPECT_EQ(cell(), kOn);
    tovi_timer_stop(timer);
    EXPECT_EQ(sync().state, ToviTimerStateIdle);
    EXPECT_EQ(switch_sends(1), std::vector<uint8_t>{kOff});
    wait_for([&] { return cell() == kOff; });
}

// The couplings once called the blocking Matter and light requests on the timer's
// thread: a silent co-processor held each tick for the 5 s time-outs.
TEST_F(ToviTimerCouplingsTest, SilentCoprocessorDoesNotDelayTheTicks) {
    report(kOff);
    matter_link.hold_sends(true);
    lights_link.hold_sends(true);
    ToviTimerProfile profile = {};
    strcpy(profile.app_config.theme_name, "tovi");
    profile.app_config.is_smart_home_enabled = true;
    profile.timer_config.mode = ToviTimerModeSimple;
    profile.timer_config.simple.total_time_ms = 60'000;
    strcpy(profile.metadata.title, "Ten");
    strcpy(profile.metadata.card_id, "0123abcd-4567-89ef-ABCD-0123456789ab");
    profile.timestamp_ms = kNow;
    ASSERT_EQ(tovi_timer_set_profile_with_result(timer, ToviTimerProfileIdCustom, &profile),
        ToviTimerSetProfileResultAccepted);
    tovi_timer_start(timer, ToviTimerProfileIdCustom);
    ASSERT_EQ(sync().state, ToviTimerStateWork);
    {
        std::lock_guard<std::mutex> lock(mutex);
        ticks.clear();
    }
    for(int second = 1; second <= 10; second++) {
        poll(1000);
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(ticks.size(), (size_t)second);
        EXPECT_EQ(ticks.back(), 60U - second);
    }
}

} // namespace
