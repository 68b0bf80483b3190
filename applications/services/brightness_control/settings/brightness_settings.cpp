/*
 * Describes version 1 of the saved settings to the setting provider as a root struct with two
 * members, each tied by offset to a field of BrightnessSettingsV1. "mode" is stored by name in one
 * byte and defaults to automatic. "brightness" is an int that defaults to 50 and is checked by
 * brightness_valid.
 */
#include "brightness_control/settings/brightness_settings.h"

#include <stddef.h>

#include "brightness_control/brightness_control.h"
#include "mivo/core/core.h"

namespace {

// The index is the enum value (0 "auto", 1 "manual"), so this order must follow
// BrightnessControlBrightnessMode.
const char* const kModeNames[] = {"auto", "manual"};
const uint8_t kModeDefault = BrightnessControlBrightnessModeAuto;
const SettingProviderEnumInterface kMode = {kModeNames, MIVO_COUNT_OF(kModeNames), sizeof(uint8_t), &kModeDefault};

// Accepts 0 to 100 inclusive, so -1 and 101 both fail.
bool brightness_valid(const SettingProviderSetting*, int32_t value) {
    return value >= 0 && value <= 100;
}
const SettingProviderIntInterface kBrightness = {brightness_valid, 50};

const SettingProviderSetting kMembers[] = {
    {"mode", &kMode, nullptr, offsetof(BrightnessSettingsV1, mode), SettingProviderSettingTypeEnum},
    {"brightness", &kBrightness, nullptr, offsetof(BrightnessSettingsV1, brightness), SettingProviderSettingTypeInt},
};
const SettingProviderStructInterface kRoot = {nullptr, kMembers, MIVO_COUNT_OF(kMembers)};

} // namespace

const SettingProviderSetting brightness_settings_v1_root = {
    nullptr, &kRoot, nullptr, 0, SettingProviderSettingTypeStruct};
