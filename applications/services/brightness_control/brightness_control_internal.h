// Inside brightness control: the object with its outputs and light source
// injected, so tests can watch what each output is given.
#pragma once

#include "brightness_control/brightness_control.h"
#include "mivo/core/pubsub.h"

#define BRIGHTNESS_CONTROL_SETTINGS_PATH "/data/config.json"
#define BRIGHTNESS_CONTROL_QUEUE_SIZE 4

typedef struct {
    // Called on the service thread with the output's own unit.
    void (*set_output)(BrightnessControlModule module, uint8_t value, void* context);
    void* output_context;
    MivoPubSub* light_sensor_events;   // "light_sensor_events"
    LightSensorLevelValue light_level; // the level when the service starts
} BrightnessControlConfig;

// Loads the settings and applies them. On the thread that runs the service, whose
// application id owns the settings file.
BrightnessControl* brightness_control_alloc(const BrightnessControlConfig* config);
// Runs the loop until brightness_control_stop (tests only; the device never stops).
void brightness_control_run(BrightnessControl* control);
void brightness_control_stop(BrightnessControl* control); // any thread
void brightness_control_free(BrightnessControl* control);
