// Brightness control: holds the owner's choice (automatic, or a manual value from 0
// to 100), works out one internal level from 0 to 10 and sets the front display,
// the back display's contrast and the status lights from it; other parts may pin
// one output to a level for a while (an override). Thread "BrightnessControl" does
// the work; any thread may call the functions below, which post and return.
#pragma once

#include <stdint.h>

#include "mivo/core/state.h"

#define RECORD_BRIGHTNESS_CONTROL "brightness_control"

typedef struct BrightnessControl BrightnessControl;

typedef uint8_t UserBrightness;     // 0..100, what the owner sets
typedef uint8_t InternalBrightness; // 0..10
typedef uint8_t LightSensorLevelValue;

typedef enum : uint8_t {
    BrightnessControlModuleFrontDisplay = 0,
    BrightnessControlModuleBackDisplay = 1,
    BrightnessControlModuleStatusLights = 2,
    BrightnessControlModuleMax = 3,
} BrightnessControlModule;

typedef enum : uint8_t {
    BrightnessControlBrightnessModeAuto = 0,
    BrightnessControlBrightnessModeManual = 1,
    BrightnessControlBrightnessModeMax = 2,
} BrightnessControlBrightnessMode;

// Published through the state from brightness_control_get_state.
typedef struct {
    BrightnessControlBrightnessMode mode;
    uint8_t effective_brightness;      // internal level in effect x 10
    UserBrightness brightness_setting; // the manual value, kept in automatic mode
} BrightnessControlState;

// Values are clamped to 0..100 first.
void brightness_control_set_manual_brightness(BrightnessControl* control, int32_t brightness);
void brightness_control_set_auto_brightness(BrightnessControl* control);
// The module shows value / 10 (value clamped to 0..100) whatever the mode, until reset.
void brightness_control_set_brightness_override(
    BrightnessControl* control, BrightnessControlModule module, int32_t value);
void brightness_control_reset_brightness_override(BrightnessControl* control, BrightnessControlModule module);
MivoState* brightness_control_get_state(BrightnessControl* control);

UserBrightness brightness_conv_int_to_user_clamped(int32_t value);
InternalBrightness brightness_conv_user_to_internal(UserBrightness value);
UserBrightness brightness_conv_internal_to_user(InternalBrightness value);
InternalBrightness brightness_conv_light_sensor_to_internal(LightSensorLevelValue value);
uint8_t brightness_conv_internal_to_front(InternalBrightness value);  // percent
uint8_t brightness_conv_internal_to_back(InternalBrightness value);   // contrast
uint8_t brightness_conv_internal_to_status(InternalBrightness value); // percent

// Service entry; never returns.
int32_t brightness_control_srv(void* p);
