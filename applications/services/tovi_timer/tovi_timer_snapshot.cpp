/*
 * Converts a timer snapshot to and from the JSON document {"snapshot": body,
 * "snapshot_timestamp_ms": n}, and checks a decoded snapshot against range limits. The body always
 * carries "type" and the app settings under "tovi_bar_settings". Every type but NotStarted adds
 * the card id and pause flag, and Simple and Interval add their own time fields. Reading parses
 * text to cJSON, then body_from_json fills a scratch struct that is copied out only when every
 * required field parsed. Reading applies no ranges; tovi_timer_snapshot_is_valid is a separate
 * step.
 */
#include "tovi_timer/tovi_timer_snapshot.h"

#include <cstring>

#include "mivo/core/core.h"
#include "tovi_timer/tovi_timer_config.h"
#include "tovi_timer/tovi_timer_json.h"

namespace {

// Upper bounds in milliseconds, used only by tovi_timer_snapshot_is_valid; the simple limit equals
// 24 hours left.
constexpr uint32_t kSimpleLeftMaxMs = 86400000;
constexpr uint32_t kIntervalLeftMaxMs = 28800000;
constexpr uint32_t kIntervalIndexMax = 68;

// Wire names indexed by ToviTimerSnapshotType: writing uses the type as the index and reading
// turns the matched index back into the type, so the enum order must match this array.
const char* const kTypeNames[] = {"NOT_STARTED", "INFINITE", "SIMPLE", "INTERVAL"};
const char kZeroCardId[] = "00000000-0000-0000-0000-000000000000";

// Fallback look for a body whose app object could not be read: all fields are zeroed, then theme
// "tovi" is set and smart home is switched on.
void default_app_config(ToviAppConfig* app_config) {
    *app_config = {};
    strcpy(app_config->theme_name, "tovi");
    app_config->is_smart_home_enabled = true;
}

// Fills only the fields the type uses and returns false at the first missing or malformed required
// field, which may leave `snapshot` partly written; the caller therefore reads into a scratch
// copy.
bool body_from_json(const cJSON* body, ToviTimerSnapshot* snapshot) {
    const char* type = tovi_timer_json_get_string(body, "type");
    if(!type) return false;
    // Starts one past the end as the not-found mark, so a name matching no entry, e.g. "PAUSED",
    // keeps index 4 and the read fails.
    size_t type_index = MIVO_COUNT_OF(kTypeNames);
    for(size_t i = 0; i < MIVO_COUNT_OF(kTypeNames); i++) {
        if(strcmp(type, kTypeNames[i]) == 0) type_index = i;
    }
    if(type_index == MIVO_COUNT_OF(kTypeNames)) return false;
    snapshot->type = (ToviTimerSnapshotType)type_index;

    if(snapshot->type == ToviTimerSnapshotTypeNotStarted) {
        // NotStarted carries no card id on the wire, so the same placeholder as
        // tovi_timer_snapshot_get_default is filled in.
        strcpy(snapshot->common.card_id, kZeroCardId);
    } else {
        const char* card_id = tovi_timer_json_get_string(body, "card_id");
        // The length must match exactly; a shorter or longer id fails the read before the copy.
        if(!card_id || strlen(card_id) != TOVI_TIMER_CARD_ID_LENGTH) return false;
        strcpy(snapshot->common.card_id, card_id);
        if(!tovi_timer_json_get_bool(body, "is_paused", &snapshot->common.is_paused)) return false;
    }
    if(snapshot->type == ToviTimerSnapshotTypeSimple &&
        !tovi_timer_json_get_u32(body, "time_left_ms", &snapshot->simple.time_left_ms)) {
        return false;
    }
    if(snapshot->type == ToviTimerSnapshotTypeInterval) {
        ToviTimerSnapshotInterval* interval = &snapshot->interval;
        if(!tovi_timer_json_get_u32(body, "current_interval", &interval->state.index) ||
            !tovi_timer_json_get_u32(body, "current_interval_time_total_ms", &interval->state.time_total_ms) ||
            !tovi_timer_json_get_u32(body, "current_interval_time_left_ms", &interval->state.time_left_ms) ||
            !tovi_timer_interval_config_from_json(
                cJSON_GetObjectItemCaseSensitive(body, "interval_settings"), &interval->config)) {
            return false;
        }
    }
    // A missing or incomplete app object is not fatal here: the run keeps going with
    // the default presentation.
    if(!tovi_app_config_from_json(cJSON_GetObjectItemCaseSensitive(body, "tovi_bar_settings"), &snapshot->app_config)) {
        // A missing app object does not fail the read; the defaults replace whatever the failed
        // parse wrote.
        default_app_config(&snapshot->app_config);
    }
    return true;
}

} // namespace

// Writes the same fields body_from_json reads. The check aborts on a type beyond the name table
// before indexing it. The caller owns the returned tree.
cJSON* tovi_timer_snapshot_to_json(const ToviTimerSnapshot* snapshot) {
    mivo_check(snapshot->type < MIVO_COUNT_OF(kTypeNames));
    cJSON* body = cJSON_CreateObject();
    cJSON_AddStringToObject(body, "type", kTypeNames[snapshot->type]);
    if(snapshot->type != ToviTimerSnapshotTypeNotStarted) {
        cJSON_AddStringToObject(body, "card_id", snapshot->common.card_id);
        cJSON_AddBoolToObject(body, "is_paused", snapshot->common.is_paused);
    }
    if(snapshot->type == ToviTimerSnapshotTypeSimple) {
        tovi_timer_json_add_integer(body, "time_left_ms", snapshot->simple.time_left_ms);
    }
    if(snapshot->type == ToviTimerSnapshotTypeInterval) {
        const ToviTimerSnapshotInterval* interval = &snapshot->interval;
        tovi_timer_json_add_integer(body, "current_interval", interval->state.index);
        tovi_timer_json_add_integer(body, "current_interval_time_total_ms", interval->state.time_total_ms);
        tovi_timer_json_add_integer(body, "current_interval_time_left_ms", interval->state.time_left_ms);
        // The interval part is wrapped in a full config with mode Interval, so the shared config
        // writer produces the interval_settings object.
        ToviTimerConfig config = {};
        config.mode = ToviTimerModeInterval;
        config.interval = interval->config;
        cJSON_AddItemToObject(body, "interval_settings", tovi_timer_config_to_json(&config));
    }
    cJSON_AddItemToObject(body, "tovi_bar_settings", tovi_app_config_to_json(&snapshot->app_config));
    cJSON* json = cJSON_CreateObject();
    cJSON_AddItemToObject(json, "snapshot", body);
    tovi_timer_json_add_integer(json, "snapshot_timestamp_ms", snapshot->timestamp_ms);
    return json;
}

// A missing or non-object "snapshot" fails the read, as does a missing timestamp; only then is
// `snapshot` left unchanged.
bool tovi_timer_snapshot_from_json(const cJSON* json, ToviTimerSnapshot* snapshot) {
    ToviTimerSnapshot read = {};
    const cJSON* body = cJSON_GetObjectItemCaseSensitive(json, "snapshot");
    if(!cJSON_IsObject(body) || !body_from_json(body, &read) ||
        !tovi_timer_json_get_i64(json, "snapshot_timestamp_ms", &read.timestamp_ms)) {
        return false;
    }
    *snapshot = read;
    return true;
}

void tovi_timer_snapshot_serialize(const ToviTimerSnapshot* snapshot, MivoString* text) {
    tovi_timer_json_print(tovi_timer_snapshot_to_json(snapshot), text);
}

bool tovi_timer_snapshot_deserialize(const char* text, size_t size, ToviTimerSnapshot* snapshot) {
    cJSON* json = cJSON_ParseWithLength(text, size);
    // A failed parse gives null and skips the read; cJSON_Delete accepts null.
    bool read = json && tovi_timer_snapshot_from_json(json, snapshot);
    cJSON_Delete(json);
    return read;
}

// NotStarted passes whatever its other fields hold. Every other type must have a valid card id and
// theme name, then meet its own limits, e.g. an interval with 300000 ms total and 300001 ms left
// fails.
bool tovi_timer_snapshot_is_valid(const ToviTimerSnapshot* snapshot) {
    if(snapshot->type == ToviTimerSnapshotTypeNotStarted) return true;
    // Rejects values past the last enum entry; Infinite reaches the default case and needs only
    // the card id and theme checks.
    if(snapshot->type > ToviTimerSnapshotTypeInterval) return false;
    if(!tovi_timer_card_id_is_valid(snapshot->common.card_id)) return false;
    if(!tovi_timer_theme_name_is_safe(snapshot->app_config.theme_name)) return false;
    switch(snapshot->type) {
    case ToviTimerSnapshotTypeSimple:
        return snapshot->simple.time_left_ms <= kSimpleLeftMaxMs;
    case ToviTimerSnapshotTypeInterval: {
        const ToviTimerSnapshotInterval* interval = &snapshot->interval;
        return tovi_timer_interval_config_is_valid(&interval->config) && interval->state.index <= kIntervalIndexMax &&
               interval->state.time_left_ms <= interval->state.time_total_ms &&
               interval->state.time_left_ms <= kIntervalLeftMaxMs;
    }
    default:
        return true;
    }
}

// Zeroing first makes every time, the pause flag, the app config and the timestamp 0.
void tovi_timer_snapshot_get_default(ToviTimerSnapshot* snapshot) {
    *snapshot = {};
    snapshot->type = ToviTimerSnapshotTypeNotStarted;
    strcpy(snapshot->common.card_id, kZeroCardId);
}
