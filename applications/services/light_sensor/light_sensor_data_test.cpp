// Smoothing and mapping of lux readings to light levels.
#include "light_sensor/light_sensor_data.h"

#include <gtest/gtest.h>

#include <math.h>

#include <vector>

namespace {

TEST(LightSensorData, LuxMapsToLevelsLogarithmicallyWithinBounds) {
    struct Case {
        float lux;
        uint8_t level;
    } cases[] = {
        {10.0f, 0}, {100.0f, 3}, {1000.0f, 7}, {10000.0f, 10},                                // the documented points
        {208.0f, 4}, {406.0f, 5}, {5.0f, 0}, {0.0f, 0}, {50000.0f, 10}, {NAN, 0}, {31.6f, 2}, // 1.67 rounds up
        {17.8f, 1},                                                                           // 0.83 rounds up
    };
    for(const Case& c : cases) {
        EXPECT_EQ(light_sensor_data_level_from_lux(&LIGHT_SENSOR_DATA_CONFIG_DEFAULT, c.lux), c.level) << c.lux;
    }
    LightSensorDataConfig linear = LIGHT_SENSOR_DATA_CONFIG_DEFAULT;
    linear.use_logarithmic_mapping = false;
    // Linear: (1000 - 10) / 9990 * 10 is about 0.99, so 1.
    EXPECT_EQ(light_sensor_data_level_from_lux(&linear, 1000.0f), 1);
    EXPECT_EQ(light_sensor_data_level_from_lux(&linear, 5005.0f), 5); // exactly 5
    EXPECT_EQ(light_sensor_data_level_from_lux(&linear, 5504.5f), 6); // 5.5 rounds away from zero
}

TEST(LightSensorData, MeanCountsTheStartEntriesUntilTheWindowIsFull) {
    LightSensorData data;
    light_sensor_data_init(&data, &LIGHT_SENSOR_DATA_CONFIG_DEFAULT);
    EXPECT_EQ(data.light_level, 0);
    EXPECT_FLOAT_EQ(data.lux_mean, 10.0f);
    std::vector<uint8_t> levels;
    std::vector<float> means;
    for(int i = 0; i < 5; i++) {
        levels.push_back(light_sensor_data_add(&data, 1000.0f));
        means.push_back(data.lux_mean);
    }
    // Each 1000 replaces one 10, so the means run 208, 406, 604, 802, 1000; 604 and 802 map to
    // about 5.94 and 6.35, both 6.
    EXPECT_EQ(levels, (std::vector<uint8_t>{4, 5, 6, 6, 7}));
    EXPECT_FLOAT_EQ(means[0], 208.0f);
    EXPECT_FLOAT_EQ(means[4], 1000.0f);
    EXPECT_FLOAT_EQ(data.lux_instant, 1000.0f);
    // The oldest reading leaves the window first.
    light_sensor_data_add(&data, 10.0f);
    // After five adds the index is back at 0, so the 10 replaces the oldest 1000: (4 * 1000 + 10)
    // / 5 = 802.
    EXPECT_FLOAT_EQ(data.lux_mean, 802.0f);
    EXPECT_FLOAT_EQ(data.lux_instant, 10.0f);
}

} // namespace
