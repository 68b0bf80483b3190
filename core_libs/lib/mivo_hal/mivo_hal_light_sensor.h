// The ambient light sensor chip (I2C bus 1). One implementation per target. Only the
// light sensor service's thread and its shell command call in; each call is one bus
// transaction and returns false when the chip did not answer.
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef enum {
    MivoHalLightSensorChannelVisible = 0,  // 600 nm photodiode
    MivoHalLightSensorChannelInfrared = 1, // 840 nm photodiode
} MivoHalLightSensorChannel;

bool mivo_hal_light_sensor_init(void);
bool mivo_hal_light_sensor_read_lux(float* lux);
bool mivo_hal_light_sensor_read_raw(MivoHalLightSensorChannel channel, uint16_t* count);
