// Light sensor service: measures the ambient light once a second, smooths it over
// the last five readings, turns it into a light level from 0 to 10 and announces
// each change on the pubsub record "light_sensor_events". Thread "LightSensorSrv"
// measures; the getters below are lock-free and may be called from any thread once
// that record exists (before the service has started they are a fatal check).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#define RECORD_LIGHT_SENSOR_EVENTS "light_sensor_events"
#define LIGHT_SENSOR_LEVEL_MAX 10

typedef struct {
    uint8_t val; // 0..LIGHT_SENSOR_LEVEL_MAX
} LightSensorLevel;

typedef enum : uint8_t {
    LightSensorEventTypeLightLevelChanged = 0,
} LightSensorEventType;

// What the pubsub carries (the message points at one).
typedef struct {
    LightSensorEventType type;
    LightSensorLevel light_level;
} LightSensorEvent;

typedef enum {
    LightSensorLightWavelength600nm = 0, // visible
    LightSensorLightWavelength840nm = 1, // infrared
} LightSensorLightWavelength;

uint8_t light_sensor_get_light_level(void);
// The smoothed lux, and the last reading.
float light_sensor_get_lux(void);
float light_sensor_get_lux_instant(void);
// One raw count of a photodiode straight from the chip; false for any other
// wavelength or when the chip does not answer.
bool light_sensor_get_raw_data(LightSensorLightWavelength wavelength, uint16_t* data);

// Service entry; never returns.
int32_t light_sensor_srv(void* p);
