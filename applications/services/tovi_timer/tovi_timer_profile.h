// The profile document (cloud, HTTP, state stream), its validity and the two slots'
// factory defaults. Pure functions; any thread.
#pragma once

#include <stddef.h>

#include <cjson/cJSON.h>

#include "mivo/core/string.h"
#include "tovi_timer/tovi_timer_types.h"

#ifdef __cplusplus
extern "C" {
#endif

cJSON* tovi_timer_profile_to_json(const ToviTimerProfile* profile);
// Reading does not check validity. False when the document is unreadable.
bool tovi_timer_profile_from_json(const cJSON* json, ToviTimerProfile* profile);
// Compact text, keys in their fixed order.
void tovi_timer_profile_serialize(const ToviTimerProfile* profile, MivoString* text);
// `text` need not be zero-terminated.
bool tovi_timer_profile_deserialize(const char* text, size_t size, ToviTimerProfile* profile);

// Valid card id and configuration, and a theme name that stays in the themes folder.
bool tovi_timer_profile_is_valid(const ToviTimerProfile* profile);

void tovi_timer_settings_get_factory_default(ToviTimerProfileId profile_id, ToviTimerSettings* settings);
// The on-device editable part of a slot.
void tovi_timer_preset_from_settings(const ToviTimerSettings* settings, ToviTimerPreset* preset);

#ifdef __cplusplus
}
#endif
