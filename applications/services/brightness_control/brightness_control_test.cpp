// Brightness control on its own thread with a test card for its settings: what each
// output is given, what the state reads and what is saved, for the owner's choices,
// light level changes and overrides.
#include "brightness_control/brightness_control_internal.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <mutex>

#include "light_sensor/light_sensor.h"
#include "mivo/core/core.h"
#include "test_support/log_capture.h"
#include "test_support/service_harness.h"
#include "test_support/test_card.h"

namespace {

// The file the test card holds for the settings saved under the application id
// "brightness_control" that start() runs with; it is read only after stop() has joined the
// service.
constexpr const char* kSettingsFile = "/ext/apps_data/brightness_control/config.json";

// The last value each output was given, in module order: front display, back display contrast,
// status lights.
struct Outputs {
    uint8_t front, back, status;
    bool operator==(const Outputs&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outputs& o) {
    return out << "front " << (int)o.front << " back " << (int)o.back << " status " << (int)o.status;
}

class BrightnessControlTest : public ::testing::Test {
protected:
    // Stops and joins the service before freeing events, because the service was given that pubsub
    // and may use it until its thread ends.
    void TearDown() override {
        stop();
        mivo_pubsub_free(events);
    }

    // alloc, run and free all happen on the harness thread, as alloc must run on the service's own
    // thread. ready() comes after alloc so control is set before the test calls in. level is the
    // sensor reading handed in at start.
    void start(LightSensorLevelValue level = 0) {
        ASSERT_TRUE(harness.start("BrightnessControl", "brightness_control", 4096, [this, level] {
            BrightnessControlConfig config = {record_output, this, events, level};
            control = brightness_control_alloc(&config);
            harness.ready();
            brightness_control_run(control);
            brightness_control_free(control);
        }));
    }

    void stop() {
        // Lets TearDown follow a test that already called stop() to restart the service.
        if(!harness.running()) return;
        brightness_control_stop(control);
        harness.join();
    }

    // Runs on the service thread and is indexed by module, so shown lines up with Outputs. Taking
    // mutex here is also what lets a test stall the service inside an output call.
    static void record_output(BrightnessControlModule module, uint8_t value, void* context) {
        auto* self = (BrightnessControlTest*)context;
        std::lock_guard<std::mutex> lock(self->mutex);
        self->shown[module] = value;
        self->output_calls++;
    }

    Outputs shown_now() {
        std::lock_guard<std::mutex> lock(mutex);
        return {shown[0], shown[1], shown[2]};
    }

    BrightnessControlState state_now() {
        BrightnessControlState value;
        mivo_state_get(brightness_control_get_state(control), &value);
        return value;
    }

    // The service saves settings through the storage service, so it sleeps while
    // busy: wait for the outcome instead of for sleep.
    static bool eventually(const std::function<bool()>& condition) {
        // Polls every 200 µs for up to 5 s and returns false on timeout; callers ignore that, and
        // the EXPECT that follows reports the values.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while(!condition()) {
            if(std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    void expect_outputs(Outputs want) {
        // Waits for the wanted values, then checks once more so a timeout fails with the last
        // values shown.
        eventually([&] { return shown_now() == want; });
        EXPECT_EQ(shown_now(), want);
    }

    void expect_state(BrightnessControlBrightnessMode mode, uint8_t effective, uint8_t setting) {
        auto matches = [&] {
            BrightnessControlState s = state_now();
            return s.mode == mode && s.effective_brightness == effective && s.brightness_setting == setting;
        };
        eventually(matches);
        BrightnessControlState s = state_now();
        EXPECT_EQ(s.mode, mode);
        EXPECT_EQ(s.effective_brightness, effective);
        EXPECT_EQ(s.brightness_setting, setting);
    }

    void light_level(uint8_t level) {
        // Published on the same pubsub the service got in its config, as a light level change
        // would be.
        LightSensorEvent event = {LightSensorEventTypeLightLevelChanged, {level}};
        mivo_pubsub_publish(events, &event);
    }

    test::TestCard card;
    test::ServiceHarness harness;
    // Allocated per test before start() and freed in TearDown.
    MivoPubSub* events = mivo_pubsub_alloc();
    BrightnessControl* control = nullptr;
    std::mutex mutex;
    std::array<uint8_t, 3> shown{};
    int output_calls = 0;
};

// Levels 0 to 10 index the three tables, internal to user is level x 10, and sensor levels map to
// the same internal level here. User to internal drops the last digit: 9 gives 0 and 55 gives 5.
// Input is clamped first, so -5 gives 0, and 150 gives 100 and level 10.
TEST(BrightnessConversions, TablesAndScales) {
    const uint8_t front[11] = {25, 25, 28, 31, 37, 43, 52, 61, 73, 85, 100};
    const uint8_t back[11] = {4, 5, 7, 9, 13, 17, 23, 30, 40, 53, 71};
    const uint8_t status[11] = {5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 90};
    for(uint8_t level = 0; level <= 10; level++) {
        EXPECT_EQ(brightness_conv_internal_to_front(level), front[level]);
        EXPECT_EQ(brightness_conv_internal_to_back(level), back[level]);
        EXPECT_EQ(brightness_conv_internal_to_status(level), status[level]);
        EXPECT_EQ(brightness_conv_internal_to_user(level), level * 10);
        EXPECT_EQ(brightness_conv_light_sensor_to_internal(level), level);
    }
    struct Case {
        int32_t in;
        uint8_t user, internal;
    } cases[] = {{-5, 0, 0}, {0, 0, 0}, {9, 9, 0}, {55, 55, 5}, {100, 100, 10}, {150, 100, 10}};
    for(const Case& c : cases) {
        EXPECT_EQ(brightness_conv_int_to_user_clamped(c.in), c.user) << c.in;
        EXPECT_EQ(brightness_conv_user_to_internal(brightness_conv_int_to_user_clamped(c.in)), c.internal) << c.in;
    }
}

TEST_F(BrightnessControlTest, WithoutSettingsItStartsAutomaticAtTheSensorsLevel) {
    // With no settings file the mode is automatic and the setting is the default 50. Sensor level
    // 3 gives internal 3: front 31, back 9, status 30, effective 3 x 10 = 30.
    start(3);
    expect_outputs({31, 9, 30});
    expect_state(BrightnessControlBrightnessModeAuto, 30, 50);
}

TEST_F(BrightnessControlTest, ManualValuesAreClampedSavedAndSurviveARestart) {
    start();
    struct Case {
        int32_t requested;
        Outputs outputs;
        uint8_t effective, setting;
    } cases[] = {
        {55, {43, 17, 50}, 50, 55},
        {150, {100, 71, 90}, 100, 100},
        {-5, {25, 4, 5}, 0, 0},
    };
    // 55 gives internal 5 (43, 17, 50). 150 clamps to 100, internal 10 (100, 71, 90). -5 clamps to
    // 0 (25, 4, 5). effective is the internal level x 10, and setting is the clamped value.
    for(const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        brightness_control_set_manual_brightness(control, c.requested);
        expect_outputs(c.outputs);
        expect_state(BrightnessControlBrightnessModeManual, c.effective, c.setting);
    }
    // Ends on 55, so the saved file and the restart check a value that is not a clamp bound.
    brightness_control_set_manual_brightness(control, 55);
    expect_state(BrightnessControlBrightnessModeManual, 50, 55);
    stop();
    EXPECT_NE(
        test::compact_json(card.read(kSettingsFile)).find("\"mode\":\"manual\",\"brightness\":55"), std::string::npos)
        << card.read(kSettingsFile);
    // In automatic mode sensor level 9 would give front 85; the saved manual 55 is loaded instead,
    // giving internal 5 again.
    start(9);
    expect_outputs({43, 17, 50});
    expect_state(BrightnessControlBrightnessModeManual, 50, 55);
}

TEST_F(BrightnessControlTest, AutomaticFollowsTheLightAndKeepsTheManualSetting) {
    start();
    brightness_control_set_manual_brightness(control, 55);
    expect_state(BrightnessControlBrightnessModeManual, 50, 55);
    {
        // A level change in manual mode changes nothing.
        test::LogCapture log(MivoLogLevelInfo);
        light_level(10);
        // The log line shows the service took the level event before the outputs are checked.
        log.wait_for("Light sensor brightness: 10");
        ASSERT_TRUE(harness.settle());
        expect_outputs({43, 17, 50});
        expect_state(BrightnessControlBrightnessModeManual, 50, 55);
    }
    // Automatic mode uses the last level seen, 10, even though it arrived in manual mode. The
    // manual setting 55 stays in the state and is saved.
    brightness_control_set_auto_brightness(control);
    expect_outputs({100, 71, 90});
    expect_state(BrightnessControlBrightnessModeAuto, 100, 55);
    light_level(3);
    expect_outputs({31, 9, 30});
    expect_state(BrightnessControlBrightnessModeAuto, 30, 55);
    stop();
    EXPECT_NE(
        test::compact_json(card.read(kSettingsFile)).find("\"mode\":\"auto\",\"brightness\":55"), std::string::npos)
        << card.read(kSettingsFile);
}

TEST_F(BrightnessControlTest, AnOverridePinsOneOutputUntilReset) {
    start(3);
    // An override of 100 gives status level 100 / 10 = 10, table value 90. The other outputs and
    // the state still follow sensor level 3.
    brightness_control_set_brightness_override(control, BrightnessControlModuleStatusLights, 100);
    expect_outputs({31, 9, 90});
    expect_state(BrightnessControlBrightnessModeAuto, 30, 50);
    // Level 5 moves front and back to 43 and 17 while status stays pinned.
    light_level(5);
    expect_outputs({43, 17, 90});
    brightness_control_reset_brightness_override(control, BrightnessControlModuleStatusLights);
    // After the reset, status follows automatic level 5 again and shows 50.
    expect_outputs({43, 17, 50});
    // 1000 clamps to 100, so front shows level 10, which is 100. The state still reads effective
    // 50, because overrides do not reach it.
    brightness_control_set_brightness_override(control, BrightnessControlModuleFrontDisplay, 1000);
    expect_outputs({100, 17, 50});
    expect_state(BrightnessControlBrightnessModeAuto, 50, 50);
}

TEST_F(BrightnessControlTest, TheNewestLightLevelIsNeverLostToAFullQueue) {
    // The fault: a level change waited 10 ms for queue space and was dropped, so
    // automatic brightness stayed at the old level until the light changed again.
    start();
    // Fill the queue from a helper while the service is blocked in an output.
    std::mutex& held = mutex;
    // record_output takes this mutex, so the service's next output call waits until unlock.
    std::unique_lock<std::mutex> lock(held);
    // Six requests, two more than the queue holds, so the queue can be full while levels 0 to 8
    // arrive.
    std::thread poster([&] {
        for(int i = 0; i < BRIGHTNESS_CONTROL_QUEUE_SIZE + 2; i++) brightness_control_set_auto_brightness(control);
    });
    for(uint8_t level = 0; level <= 8; level++) light_level(level);
    lock.unlock();
    poster.join();
    // Level 8, the newest, must be in effect: front 73, back 40, status 80, effective 80.
    expect_outputs({73, 40, 80});
    expect_state(BrightnessControlBrightnessModeAuto, 80, 50);
}

} // namespace
