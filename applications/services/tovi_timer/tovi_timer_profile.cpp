/*
 * Converts a profile between its struct and the exchange JSON. There the card id is "id", the
 * timer configuration "timer_settings", the app configuration "tovi_bar_settings" and the time
 * stamp "profile_timestamp_ms". Reading fills a zeroed local copy, writes the caller's profile
 * only when every required member was read, and does not check validity;
 * tovi_timer_profile_is_valid is the separate check. The file also builds each slot's factory
 * settings and copies a slot's editable part into a preset.
 */
#include "tovi_timer/tovi_timer_profile.h"

#include <cstring>

#include "mivo/core/core.h"
#include "tovi_timer/tovi_timer_config.h"
#include "tovi_timer/tovi_timer_json.h"

cJSON* tovi_timer_profile_to_json(const ToviTimerProfile* profile) {
    cJSON* json = cJSON_CreateObject();
    // Integers go out as raw text, so the full 64-bit time stamp survives; the key order here is
    // the order serialize produces.
    tovi_timer_json_add_integer(json, "sort_order", profile->metadata.sort_order);
    cJSON_AddStringToObject(json, "title", profile->metadata.title);
    cJSON_AddStringToObject(json, "id", profile->metadata.card_id);
    cJSON_AddItemToObject(json, "timer_settings", tovi_timer_config_to_json(&profile->timer_config));
    cJSON_AddItemToObject(json, "tovi_bar_settings", tovi_app_config_to_json(&profile->app_config));
    tovi_timer_json_add_integer(json, "profile_timestamp_ms", profile->timestamp_ms);
    return json;
}

bool tovi_timer_profile_from_json(const cJSON* json, ToviTimerProfile* profile) {
    // A zeroed local: a failed read leaves *profile untouched, and members not read stay zero.
    ToviTimerProfile read = {};
    const char* title = tovi_timer_json_get_string(json, "title");
    const char* id = tovi_timer_json_get_string(json, "id");
    // sort_order and profile_timestamp_ms must be JSON numbers and title and id must be strings.
    // Numbers are clamped by the json helpers, so an out-of-range sort order reads as INT32_MIN or
    // INT32_MAX.
    if(!tovi_timer_json_get_i32(json, "sort_order", &read.metadata.sort_order) || !title || !id ||
        !tovi_timer_json_get_i64(json, "profile_timestamp_ms", &read.timestamp_ms)) {
        return false;
    }
    // A long title is shortened at a whole character, never refused.
    tovi_timer_copy_text_cut(read.metadata.title, sizeof(read.metadata.title), title);
    // An id cut to 36 characters could turn into a valid one: refuse it instead.
    if(!tovi_timer_copy_text_exact(read.metadata.card_id, sizeof(read.metadata.card_id), id)) return false;
    if(!tovi_timer_config_from_json(cJSON_GetObjectItemCaseSensitive(json, "timer_settings"), &read.timer_config)) {
        return false;
    }
    const cJSON* app = cJSON_GetObjectItemCaseSensitive(json, "tovi_bar_settings");
    // Absent or null clears the app config (as zero-filled above).
    if(app && !cJSON_IsNull(app) && !tovi_app_config_from_json(app, &read.app_config)) return false;
    *profile = read;
    return true;
}

void tovi_timer_profile_serialize(const ToviTimerProfile* profile, MivoString* text) {
    tovi_timer_json_print(tovi_timer_profile_to_json(profile), text);
}

bool tovi_timer_profile_deserialize(const char* text, size_t size, ToviTimerProfile* profile) {
    cJSON* json = cJSON_ParseWithLength(text, size);
    // A parse failure gives null, which skips the read; cJSON_Delete accepts null.
    bool read = json && tovi_timer_profile_from_json(json, profile);
    cJSON_Delete(json);
    return read;
}

bool tovi_timer_profile_is_valid(const ToviTimerProfile* profile) {
    return tovi_timer_card_id_is_valid(profile->metadata.card_id) &&
           tovi_timer_config_is_valid(&profile->timer_config) &&
           tovi_timer_theme_name_is_safe(profile->app_config.theme_name);
}

void tovi_timer_settings_get_factory_default(ToviTimerProfileId profile_id, ToviTimerSettings* settings) {
    mivo_check(profile_id < ToviTimerProfileIdCount);
    *settings = {};
    ToviTimerProfile* profile = &settings->profile;
    // Both slots turn smart home on and use sort order -1; the rest differs by slot.
    profile->app_config.is_smart_home_enabled = true;
    profile->metadata.sort_order = -1;
    if(profile_id == ToviTimerProfileIdTovi) {
        strcpy(profile->app_config.theme_name, "tovi");
        profile->timer_config.mode = ToviTimerModeInterval;
        profile->timer_config.interval = {1200000, 300000, 3, false};
        strcpy(profile->metadata.title, "TOVI");
        strcpy(profile->metadata.card_id, "00000000-0000-0000-0000-000000000000");
    } else {
        strcpy(profile->app_config.theme_name, "keep_out");
        profile->app_config.is_show_work_only_enabled = true;
        profile->timer_config.mode = ToviTimerModeInfinite;
        strcpy(profile->metadata.title, "ZEN");
        strcpy(profile->metadata.card_id, "00000000-0000-0000-0000-000000000001");
    }
}

// Metadata and time stamp are left out; the preset carries the app and timer configuration and the
// demo flag.
void tovi_timer_preset_from_settings(const ToviTimerSettings* settings, ToviTimerPreset* preset) {
    preset->app_config = settings->profile.app_config;
    preset->timer_config = settings->profile.timer_config;
    preset->is_demo_mode_enabled = settings->is_demo_mode_enabled;
}
