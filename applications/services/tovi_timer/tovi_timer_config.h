// JSON forms and validity of the timer configuration and the app settings object,
// plus the card-id and theme-name rules. Pure functions; any thread.
#pragma once

#include <cjson/cJSON.h>

#include "tovi_timer/tovi_timer_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// The timer settings object; mode Max gives an empty object.
cJSON* tovi_timer_config_to_json(const ToviTimerConfig* config);
// False when a required key is missing or mistyped, or "type" is unknown.
bool tovi_timer_config_from_json(const cJSON* json, ToviTimerConfig* config);
// The INTERVAL form without looking at "type" (inside snapshots).
bool tovi_timer_interval_config_from_json(const cJSON* json, ToviTimerIntervalConfig* config);

// The "tovi_bar_settings" object.
cJSON* tovi_app_config_to_json(const ToviAppConfig* app_config);
// False when incomplete, or when the theme does not fit its field.
bool tovi_app_config_from_json(const cJSON* json, ToviAppConfig* app_config);

// 36 characters, '-' at 8, 13, 18 and 23, hexadecimal digits of either case elsewhere.
bool tovi_timer_card_id_is_valid(const char* card_id);
bool tovi_timer_simple_config_is_valid(const ToviTimerSimpleConfig* config);
bool tovi_timer_interval_config_is_valid(const ToviTimerIntervalConfig* config);
// Infinite, or a valid Simple or Interval configuration.
bool tovi_timer_config_is_valid(const ToviTimerConfig* config);
// A theme name becomes a folder name under the themes folder: no separators, no "..".
bool tovi_timer_theme_name_is_safe(const char* theme_name);

#ifdef __cplusplus
}
#endif
