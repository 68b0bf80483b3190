// Inside the light sensor service: the object, so tests can run it on the test
// clock against the simulated chip.
#pragma once

#include "light_sensor/light_sensor.h"
#include "mivo/core/pubsub.h"

#define LIGHT_SENSOR_PERIOD_MS 1000

typedef struct LightSensor LightSensor;

// Sets up the loop, the timer, the channel and its record, initialises the chip and
// then makes the getters work. On the thread that runs the service.
LightSensor* light_sensor_alloc(void);
MivoPubSub* light_sensor_get_pubsub(LightSensor* sensor);
// Runs the loop until light_sensor_stop (tests only; the device never stops).
void light_sensor_run(LightSensor* sensor);
void light_sensor_stop(LightSensor* sensor); // any thread
// Destroys the record and withdraws the getters.
void light_sensor_free(LightSensor* sensor);
