// Brightness control's saved settings: version 1 of "/data/config.json".
#pragma once

#include <stdint.h>

#include "setting_provider/setting_provider.h"

#define BRIGHTNESS_SETTINGS_VERSION 1

typedef struct {
    uint8_t mode;       // BrightnessControlBrightnessMode; "auto" or "manual"
    int32_t brightness; // the manual value, 0..100
} BrightnessSettingsV1;

extern const SettingProviderSetting brightness_settings_v1_root;
