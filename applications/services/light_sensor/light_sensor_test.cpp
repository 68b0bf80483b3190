// The light sensor service on the test clock against the simulated chip: what it
// announces, when, and what its getters read.
#include "light_sensor/light_sensor_internal.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "mivo/core/core.h"
#include "mivo_hal/light_sensor/light_sensor_sim.h"
#include "test_support/service_harness.h"

namespace {

class LightSensorTest : public ::testing::Test {
protected:
    void SetUp() override {
        light_sensor_sim_reset();
    }

    void TearDown() override {
        if(harness.running()) {
            light_sensor_stop(sensor);
            harness.join();
        }
        light_sensor_sim_reset();
    }

    void start() {
        ASSERT_TRUE(harness.start("LightSensorSrv", "light_sensor", 1024, [this] {
            sensor = light_sensor_alloc();
            subscription = mivo_pubsub_subscribe(light_sensor_get_pubsub(sensor), on_event, this);
            harness.ready();
            light_sensor_run(sensor);
            mivo_pubsub_unsubscribe(light_sensor_get_pubsub(sensor), subscription);
            light_sensor_free(sensor);
        }));
    }

    // Seconds of readings; each tick's publish runs on the service thread before
    // it sleeps again, so the events are in once advance returns the next time.
    void seconds(int count) {
        for(int i = 0; i < count; i++) ASSERT_TRUE(harness.advance(LIGHT_SENSOR_PERIOD_MS));
        ASSERT_TRUE(harness.settle());
    }

    std::vector<uint8_t> announced() {
        std::lock_guard<std::mutex> lock(mutex);
        return levels;
    }

    static void on_event(const void* message, void* context) {
        auto* self = (LightSensorTest*)context;
        const LightSensorEvent* event = (const LightSensorEvent*)message;
        EXPECT_EQ(event->type, LightSensorEventTypeLightLevelChanged);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->levels.push_back(event->light_level.val);
    }

    test::ServiceHarness harness;
    LightSensor* sensor = nullptr;
    MivoPubSubSubscription* subscription = nullptr;
    std::mutex mutex;
    std::vector<uint8_t> levels;
};

TEST_F(LightSensorTest, AnnouncesEachChangeOfLevelOnce) {
    light_sensor_sim_set_lux(1000.0f);
    start();
    EXPECT_EQ(light_sensor_get_light_level(), 0); // nothing measured yet
    seconds(1);
    EXPECT_EQ(announced(), (std::vector<uint8_t>{4}));
    EXPECT_FLOAT_EQ(light_sensor_get_lux(), 208.0f);
    EXPECT_FLOAT_EQ(light_sensor_get_lux_instant(), 1000.0f);
    seconds(6);
    // 406, 604, 802 and 1000 lux: levels 5, 6, 6, 7; the repeated 6 says nothing.
    EXPECT_EQ(announced(), (std::vector<uint8_t>{4, 5, 6, 7}));
    EXPECT_EQ(light_sensor_get_light_level(), 7);
    light_sensor_sim_set_lux(10.0f);
    seconds(5);
    EXPECT_EQ(announced().back(), 0);
}

TEST_F(LightSensorTest, TheFirstLevelIsAnnouncedEvenWhenItIsTen) {
    // The fault: with the last announced level starting at 10, a room bright enough
    // for level 10 at once sent nothing and automatic brightness stayed at level 0.
    light_sensor_sim_set_lux(50000.0f);
    start();
    seconds(1);
    EXPECT_EQ(announced(), (std::vector<uint8_t>{10}));
    seconds(3);
    EXPECT_EQ(announced(), (std::vector<uint8_t>{10}));
}

TEST_F(LightSensorTest, ChipFaultsLeaveTheLevelAlone) {
    struct Case {
        const char* name;
        bool present;
        uint32_t failing; // transactions after initialisation
        std::vector<uint8_t> after_two_seconds;
    } cases[] = {
        {"absent", false, 0, {}},
        {"one failed reading", true, 1, {4}},
        {"answering", true, 0, {4, 5}},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        light_sensor_sim_reset();
        light_sensor_sim_set_lux(1000.0f);
        light_sensor_sim_set_present(c.present);
        {
            std::lock_guard<std::mutex> lock(mutex);
            levels.clear();
        }
        start();
        light_sensor_sim_fail_transactions(c.failing);
        seconds(2);
        EXPECT_EQ(announced(), c.after_two_seconds);
        EXPECT_EQ(light_sensor_get_light_level(), c.after_two_seconds.empty() ? 0 : c.after_two_seconds.back());
        uint16_t count = 0;
        EXPECT_EQ(light_sensor_get_raw_data(LightSensorLightWavelength600nm, &count), c.present);
        EXPECT_FALSE(light_sensor_get_raw_data((LightSensorLightWavelength)2, &count));
        light_sensor_stop(sensor);
        harness.join();
    }
}

TEST_F(LightSensorTest, GettersWorkAsSoonAsTheRecordExists) {
    // The fault: the record appeared before the getters worked, and a service that
    // opened it and read the level at once hit the fatal check.
    std::atomic<int> level{-1};
    std::thread reader([&] {
        mivo_record_open(RECORD_LIGHT_SENSOR_EVENTS);
        level = light_sensor_get_light_level();
        mivo_record_close(RECORD_LIGHT_SENSOR_EVENTS);
    });
    start();
    reader.join();
    EXPECT_EQ(level.load(), 0);
}

} // namespace
