/*
 * Converts the timer configuration and the app settings between their structs and cJSON objects,
 * and checks the range limits, card ids and theme names. Each reader fills a zeroed local copy and
 * writes the caller's struct only once every key has been read, so a failed parse leaves the
 * output untouched. Range checks are separate from parsing: a reader accepts any unsigned value,
 * and tovi_timer_config_is_valid decides whether it is usable.
 */
#include "tovi_timer/tovi_timer_config.h"

#include <cstring>

#include "tovi_timer/tovi_timer_json.h"

namespace {

// Simple allows up to 24 hours; work and rest intervals each run from 5 minutes to 8 hours; an
// interval run has 2 to 35 cycles.
constexpr uint32_t kSimpleMaxMs = 86400000;
constexpr uint32_t kIntervalMinMs = 300000;
constexpr uint32_t kIntervalMaxMs = 28800000;
constexpr uint32_t kCyclesMin = 2;
constexpr uint32_t kCyclesMax = 35;

// Indexed by ToviTimerMode value, so the order must follow the enum: the writer indexes this table
// and the reader searches it.
const char* const kModeNames[] = {"INFINITE", "SIMPLE", "INTERVAL"};

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

cJSON* tovi_timer_config_to_json(const ToviTimerConfig* config) {
    cJSON* json = cJSON_CreateObject();
    // Guards the table index. An out-of-range mode yields an object without "type", which the
    // reader then rejects.
    if(config->mode >= ToviTimerModeMax) return json;
    cJSON_AddStringToObject(json, "type", kModeNames[config->mode]);
    if(config->mode == ToviTimerModeSimple) {
        tovi_timer_json_add_integer(json, "total_time_ms", config->simple.total_time_ms);
    } else if(config->mode == ToviTimerModeInterval) {
        tovi_timer_json_add_integer(json, "interval_work_ms", config->interval.work_time_ms);
        tovi_timer_json_add_integer(json, "interval_rest_ms", config->interval.rest_time_ms);
        tovi_timer_json_add_integer(json, "interval_work_cycles_count", config->interval.cycles_count);
        cJSON_AddBoolToObject(json, "is_autostart_enabled", config->interval.is_autostart_enabled);
    }
    return json;
}

// All four keys are required. A missing or mistyped key returns false before anything is written
// to the caller's struct.
bool tovi_timer_interval_config_from_json(const cJSON* json, ToviTimerIntervalConfig* config) {
    ToviTimerIntervalConfig read = {};
    if(!tovi_timer_json_get_u32(json, "interval_work_ms", &read.work_time_ms) ||
        !tovi_timer_json_get_u32(json, "interval_rest_ms", &read.rest_time_ms) ||
        !tovi_timer_json_get_u32(json, "interval_work_cycles_count", &read.cycles_count) ||
        !tovi_timer_json_get_bool(json, "is_autostart_enabled", &read.is_autostart_enabled)) {
        return false;
    }
    *config = read;
    return true;
}

bool tovi_timer_config_from_json(const cJSON* json, ToviTimerConfig* config) {
    const char* type = tovi_timer_json_get_string(json, "type");
    if(!type) return false;
    ToviTimerConfig read = {};
    // Max serves as the no-match sentinel: an unknown name leaves it in place, so the switch falls
    // to default and returns false.
    read.mode = ToviTimerModeMax;
    for(uint8_t mode = 0; mode < ToviTimerModeMax; mode++) {
        if(strcmp(type, kModeNames[mode]) == 0) read.mode = (ToviTimerMode)mode;
    }
    switch(read.mode) {
    case ToviTimerModeInfinite:
        break;
    case ToviTimerModeSimple:
        // Only the type is checked here. A value of 90,000,000 parses, then fails
        // tovi_timer_simple_config_is_valid.
        if(!tovi_timer_json_get_u32(json, "total_time_ms", &read.simple.total_time_ms)) return false;
        break;
    case ToviTimerModeInterval:
        if(!tovi_timer_interval_config_from_json(json, &read.interval)) return false;
        break;
    default:
        return false;
    }
    *config = read;
    return true;
}

cJSON* tovi_app_config_to_json(const ToviAppConfig* app_config) {
    cJSON* json = cJSON_CreateObject();
    cJSON_AddStringToObject(json, "theme", app_config->theme_name);
    cJSON_AddBoolToObject(json, "show_work_phase_only", app_config->is_show_work_only_enabled);
    cJSON_AddBoolToObject(json, "trigger_smart_home", app_config->is_smart_home_enabled);
    return json;
}

bool tovi_app_config_from_json(const cJSON* json, ToviAppConfig* app_config) {
    ToviAppConfig read = {};
    const char* theme = tovi_timer_json_get_string(json, "theme");
    // An overlong theme is refused rather than cut: the cut name may be another theme.
    if(!theme || !tovi_timer_copy_text_exact(read.theme_name, sizeof(read.theme_name), theme) ||
        !tovi_timer_json_get_bool(json, "show_work_phase_only", &read.is_show_work_only_enabled) ||
        !tovi_timer_json_get_bool(json, "trigger_smart_home", &read.is_smart_home_enabled)) {
        return false;
    }
    *app_config = read;
    return true;
}

bool tovi_timer_card_id_is_valid(const char* card_id) {
    // The length must be exactly TOVI_TIMER_CARD_ID_LENGTH. Example:
    // "0123abcd-4567-89ef-ABCD-0123456789ab" passes, with dashes at 8, 13, 18 and 23 and
    // mixed-case hex between them.
    if(mivo_cstr_length_bounded(card_id, TOVI_TIMER_CARD_ID_SIZE) != TOVI_TIMER_CARD_ID_LENGTH) return false;
    for(size_t i = 0; i < TOVI_TIMER_CARD_ID_LENGTH; i++) {
        bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
        if(dash_position ? card_id[i] != '-' : !is_hex(card_id[i])) return false;
    }
    return true;
}

bool tovi_timer_simple_config_is_valid(const ToviTimerSimpleConfig* config) {
    // Only the upper bound is checked, so 0 ms is accepted.
    return config->total_time_ms <= kSimpleMaxMs;
}

// All bounds are inclusive: a work time of 300000 passes and 299999 fails. The same holds for 35
// cycles versus 36.
bool tovi_timer_interval_config_is_valid(const ToviTimerIntervalConfig* config) {
    return config->cycles_count >= kCyclesMin && config->cycles_count <= kCyclesMax &&
           config->work_time_ms >= kIntervalMinMs && config->work_time_ms <= kIntervalMaxMs &&
           config->rest_time_ms >= kIntervalMinMs && config->rest_time_ms <= kIntervalMaxMs;
}

bool tovi_timer_config_is_valid(const ToviTimerConfig* config) {
    switch(config->mode) {
    case ToviTimerModeInfinite:
        return true;
    case ToviTimerModeSimple:
        return tovi_timer_simple_config_is_valid(&config->simple);
    case ToviTimerModeInterval:
        return tovi_timer_interval_config_is_valid(&config->interval);
    default:
        return false;
    }
}

// Any ".." substring is refused, so "a..b" fails even though it is not a parent reference.
bool tovi_timer_theme_name_is_safe(const char* theme_name) {
    return strchr(theme_name, '/') == nullptr && strchr(theme_name, '\\') == nullptr &&
           strstr(theme_name, "..") == nullptr;
}
