// The light sensor's smoothing: a moving average of lux readings and its mapping to
// a light level. Plain data, owned by the light sensor service's thread.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#define LIGHT_SENSOR_DATA_WINDOW_SIZE 5

typedef struct {
    uint8_t window_size; // readings averaged, at most LIGHT_SENSOR_DATA_WINDOW_SIZE
    uint8_t light_level_max;
    float lux_min;
    float lux_max;
    bool use_logarithmic_mapping;
} LightSensorDataConfig;

typedef struct {
    LightSensorDataConfig config;
    float measurements[LIGHT_SENSOR_DATA_WINDOW_SIZE];
    uint8_t measurement_index; // next slot to write
    float lux_mean;
    float lux_instant;
    uint8_t light_level;
} LightSensorData;

// Five readings, levels 0 to 10 over 10 to 10000 lux, logarithmic.
extern const LightSensorDataConfig LIGHT_SENSOR_DATA_CONFIG_DEFAULT;

// Every reading starts at lux_min, so the first readings are averaged with those.
void light_sensor_data_init(LightSensorData* data, const LightSensorDataConfig* config);
// Adds a reading and returns the new light level.
uint8_t light_sensor_data_add(LightSensorData* data, float lux);
uint8_t light_sensor_data_level_from_lux(const LightSensorDataConfig* config, float lux);
