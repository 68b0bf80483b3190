// The two profile slot files ("/data/settings_tovi.json", "/data/settings_custom.json")
// and the saved run ("/data/state.json"). Called from the timer's own thread (the
// "/data" alias follows the caller's application id).
#pragma once

#include "setting_provider/setting_provider.h"
#include "tovi_timer/tovi_timer_types.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const SettingProviderSetting tovi_timer_settings_v1_root;
extern const SettingProviderSetting tovi_timer_saved_state_v1_root;

const char* tovi_timer_settings_path(ToviTimerProfileId profile_id);

// A slot that is not configured (no mode, no id) becomes the slot's factory default
// and is saved back. False only when a needed write failed.
bool tovi_timer_settings_load(ToviTimerProfileId profile_id, ToviTimerSettings* settings);
bool tovi_timer_settings_save(ToviTimerProfileId profile_id, const ToviTimerSettings* settings);

// An unreadable or invalid stored snapshot becomes the default (NotStarted).
bool tovi_timer_saved_state_load(ToviTimerSavedState* state);
bool tovi_timer_saved_state_save(const ToviTimerSavedState* state);

#ifdef __cplusplus
}
#endif
