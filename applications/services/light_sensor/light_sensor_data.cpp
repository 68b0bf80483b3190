/*
 * Smooths lux readings with a moving average over a ring of window_size slots and maps the mean to
 * a level from 0 to light_level_max, on a logarithmic or a linear scale. light_sensor_data_init
 * checks the config and fills every slot with lux_min; each light_sensor_data_add then overwrites
 * the oldest slot, recomputes the mean over the window and stores the level mapped from it.
 */
#include "light_sensor/light_sensor_data.h"

#include <math.h>

#include "mivo/core/core.h"

#define TAG "LightSensorData"

const LightSensorDataConfig LIGHT_SENSOR_DATA_CONFIG_DEFAULT = {
    LIGHT_SENSOR_DATA_WINDOW_SIZE, 10, 10.0f, 10000.0f, true};

void light_sensor_data_init(LightSensorData* data, const LightSensorDataConfig* config) {
    mivo_check(config->window_size >= 1 && config->window_size <= LIGHT_SENSOR_DATA_WINDOW_SIZE);
    mivo_check(config->lux_min > 0 && config->lux_max > config->lux_min);
    data->config = *config;
    // With the default config, a first reading of 1000 lux averages to (1000 + 4 * 10) / 5 = 208.
    for(float& measurement : data->measurements) measurement = config->lux_min;
    data->measurement_index = 0;
    data->lux_mean = config->lux_min;
    data->lux_instant = config->lux_min;
    data->light_level = 0;
}

uint8_t light_sensor_data_level_from_lux(const LightSensorDataConfig* config, float lux) {
    // Clamping first keeps logf away from zero and negative lux.
    if(!(lux >= config->lux_min)) lux = config->lux_min; // also a NaN from a bad reading
    if(lux > config->lux_max) lux = config->lux_max;
    float value;
    if(config->use_logarithmic_mapping) {
        // Default example: 100 lux gives (ln 100 - ln 10) * 10 / (ln 10000 - ln 10) = 10/3, which
        // rounds to 3.
        value = (logf(lux) - logf(config->lux_min)) * config->light_level_max /
                (logf(config->lux_max) - logf(config->lux_min));
    } else {
        value = (lux - config->lux_min) / (config->lux_max - config->lux_min) * config->light_level_max;
    }
    if(value < 0) value = 0;
    if(value > config->light_level_max) value = config->light_level_max;
    uint8_t level = (uint8_t)roundf(value);
    MIVO_LOG_T(TAG, "Light mapping: lux=%.2f -> level=%d (mode=%s)", (double)lux, level,
        config->use_logarithmic_mapping ? "logarithmic" : "linear");
    return level;
}

uint8_t light_sensor_data_add(LightSensorData* data, float lux) {
    const LightSensorDataConfig* config = &data->config;
    data->lux_instant = lux;
    data->measurements[data->measurement_index] = lux;
    // The index stays below window_size, so slots past it are never used.
    data->measurement_index = (uint8_t)((data->measurement_index + 1) % config->window_size);
    float sum = 0;
    for(uint8_t i = 0; i < config->window_size; i++) sum += data->measurements[i];
    data->lux_mean = sum / config->window_size;
    data->light_level = light_sensor_data_level_from_lux(config, data->lux_mean);
    MIVO_LOG_T(TAG, "new Lux: %.2f. New sum: %.2f. New mean: %.2f. level: %d", (double)lux, (double)sum,
        (double)data->lux_mean, data->light_level);
    return data->light_level;
}
