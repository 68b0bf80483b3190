/*
 * Describes the timer's two kinds of card files as SettingProvider tables, and loads and saves
 * them. A slot file holds the profile, with its timer configuration stored as the text of its JSON
 * object and its time stamp as decimal text, next to the demo flag. The saved state file holds one
 * raw snapshot member. Each call allocates a provider for its path and version, runs one load or
 * save against the matching root table and frees it. A slot load that ends without a read
 * configuration or a card id replaces the slot with its factory default and writes that back.
 */
#include "tovi_timer/tovi_timer_settings.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "mivo/core/core.h"
#include "tovi_timer/tovi_timer_config.h"
#include "tovi_timer/tovi_timer_profile.h"
#include "tovi_timer/tovi_timer_snapshot.h"

#define TAG "ToviTimer"

namespace {

constexpr int32_t kSettingsVersion = 1;
constexpr int32_t kSavedStateVersion = 1;

// --- Slot files ---

bool theme_name_valid(const SettingProviderSetting*, const char* value) {
    return tovi_timer_theme_name_is_safe(value);
}

// Empty default with buffer size TOVI_TIMER_THEME_NAME_SIZE, so a missing theme reads as empty
// without marking the slot unconfigured.
const SettingProviderStringInterface kThemeName = {theme_name_valid, "", TOVI_TIMER_THEME_NAME_SIZE};
// Smart home defaults to on; every other flag here defaults to off.
const SettingProviderBoolInterface kSmartHome = {nullptr, true};
const SettingProviderBoolInterface kFalse = {nullptr, false};
// Each entry gives the stored key, its interface and the member's offset within ToviAppConfig.
const SettingProviderSetting kAppConfigMembers[] = {
    {"theme_name", &kThemeName, nullptr, offsetof(ToviAppConfig, theme_name), SettingProviderSettingTypeString},
    {"is_smart_home_enabled", &kSmartHome, nullptr, offsetof(ToviAppConfig, is_smart_home_enabled),
        SettingProviderSettingTypeBool},
    {"is_show_work_only_enabled", &kFalse, nullptr, offsetof(ToviAppConfig, is_show_work_only_enabled),
        SettingProviderSettingTypeBool},
};
const SettingProviderStructInterface kAppConfig = {nullptr, kAppConfigMembers, MIVO_COUNT_OF(kAppConfigMembers)};

// The configuration is kept as the text of its timer settings object.
bool timer_config_serialize(const SettingProviderSetting*, const void* value, MivoString* text) {
    // The tree is deleted right after printing, and a failed print returns false. Otherwise the
    // text is appended to whatever text already holds.
    cJSON* json = tovi_timer_config_to_json(static_cast<const ToviTimerConfig*>(value));
    char* printed = cJSON_PrintUnformatted(json);
    cJSON_Delete(json);
    if(!printed) return false;
    mivo_string_cat_str(text, printed);
    cJSON_free(printed);
    return true;
}

bool timer_config_deserialize(const SettingProviderSetting*, const char* text, void* value) {
    // False when the text is not JSON or not a readable configuration.
    cJSON* json = cJSON_Parse(text);
    bool read = json && tovi_timer_config_from_json(json, static_cast<ToviTimerConfig*>(value));
    cJSON_Delete(json);
    return read;
}

// ToviTimerModeMax lies outside the usable modes, and slot_is_configured reads it as "no
// configuration was read".
const ToviTimerConfig kTimerConfigDefault = {ToviTimerModeMax, {}};
const SettingProviderCustomInterface kTimerConfig = {
    nullptr, timer_config_serialize, timer_config_deserialize, &kTimerConfigDefault, sizeof(ToviTimerConfig)};

// Sort order defaults to 0; title and card id default to empty, each limited to its buffer size.
const SettingProviderIntInterface kSortOrder = {nullptr, 0};
const SettingProviderStringInterface kTitle = {nullptr, "", TOVI_TIMER_TITLE_SIZE};
const SettingProviderStringInterface kCardId = {nullptr, "", TOVI_TIMER_CARD_ID_SIZE};
const SettingProviderSetting kMetadataMembers[] = {
    {"sort_order", &kSortOrder, nullptr, offsetof(ToviTimerMetadata, sort_order), SettingProviderSettingTypeInt},
    {"title", &kTitle, nullptr, offsetof(ToviTimerMetadata, title), SettingProviderSettingTypeString},
    {"id", &kCardId, nullptr, offsetof(ToviTimerMetadata, card_id), SettingProviderSettingTypeString},
};
const SettingProviderStructInterface kMetadata = {nullptr, kMetadataMembers, MIVO_COUNT_OF(kMetadataMembers)};

// The timestamp is kept as decimal text: a JSON number cannot hold every 64-bit value.
bool timestamp_serialize(const SettingProviderSetting*, const void* value, MivoString* text) {
    int64_t timestamp;
    // Copied byte-wise from the untyped pointer; for example INT64_MIN is written as
    // -9223372036854775808, digit for digit.
    memcpy(&timestamp, value, sizeof(timestamp));
    mivo_string_cat_printf(text, "%lld", (long long)timestamp);
    return true;
}

bool timestamp_deserialize(const SettingProviderSetting*, const char* text, void* value) {
    // Only an optional minus followed by a digit reaches strtoll, which would otherwise also
    // accept leading spaces or a plus sign; "" and "-" fail here.
    const char* digits = text[0] == '-' ? text + 1 : text;
    if(digits[0] < '0' || digits[0] > '9') return false;
    char* end = nullptr;
    // Cleared so that an ERANGE seen below comes from this call.
    errno = 0;
    long long timestamp = strtoll(text, &end, 10);
    // For example "9223372036854775808" overflows and is refused rather than clamped, and "5x"
    // leaves end on 'x' and is refused.
    if(errno == ERANGE || *end != '\0') return false;
    int64_t stored = timestamp;
    memcpy(value, &stored, sizeof(stored));
    return true;
}

// A missing time stamp reads as 0.
const int64_t kTimestampDefault = 0;
const SettingProviderCustomInterface kTimestamp = {
    nullptr, timestamp_serialize, timestamp_deserialize, &kTimestampDefault, sizeof(int64_t)};

// Keys are field names, not the exchange names of tovi_timer_profile.cpp, so the same profile is
// spelled differently in the file and in the exchange JSON.
const SettingProviderSetting kProfileMembers[] = {
    {"app_config", &kAppConfig, nullptr, offsetof(ToviTimerProfile, app_config), SettingProviderSettingTypeStruct},
    {"timer_config", &kTimerConfig, nullptr, offsetof(ToviTimerProfile, timer_config),
        SettingProviderSettingTypeCustom},
    {"metadata", &kMetadata, nullptr, offsetof(ToviTimerProfile, metadata), SettingProviderSettingTypeStruct},
    {"timestamp_ms", &kTimestamp, nullptr, offsetof(ToviTimerProfile, timestamp_ms), SettingProviderSettingTypeCustom},
};
const SettingProviderStructInterface kProfile = {nullptr, kProfileMembers, MIVO_COUNT_OF(kProfileMembers)};

// The demo flag sits beside the profile, not inside it, and defaults to off.
const SettingProviderSetting kSettingsMembers[] = {
    {"profile", &kProfile, nullptr, offsetof(ToviTimerSettings, profile), SettingProviderSettingTypeStruct},
    {"is_demo_mode_enabled", &kFalse, nullptr, offsetof(ToviTimerSettings, is_demo_mode_enabled),
        SettingProviderSettingTypeBool},
};
const SettingProviderStructInterface kSettings = {nullptr, kSettingsMembers, MIVO_COUNT_OF(kSettingsMembers)};

// --- Saved state ---

bool snapshot_valid(const SettingProviderSetting*, const void* value) {
    // The same check serves load and save, so the tests see an invalid run neither loaded nor
    // saved.
    return tovi_timer_snapshot_is_valid(static_cast<const ToviTimerSnapshot*>(value));
}

bool snapshot_serialize(const SettingProviderSetting*, const void* value, cJSON* json) {
    cJSON* document = tovi_timer_snapshot_to_json(static_cast<const ToviTimerSnapshot*>(value));
    // Moves each top-level member of the snapshot's own document, with its key, into the object
    // given for this setting, so the stored value has the exact shape of
    // tovi_timer_snapshot_to_json. Detaching advances document->child, which ends the loop once
    // the document is empty.
    while(cJSON* child = document->child) {
        cJSON_DetachItemViaPointer(document, child);
        cJSON_AddItemToObject(json, child->string, child);
    }
    // Only the emptied document is freed; its members now belong to json.
    cJSON_Delete(document);
    return true;
}

bool snapshot_deserialize(const SettingProviderSetting*, const cJSON* json, void* value) {
    return tovi_timer_snapshot_from_json(json, static_cast<ToviTimerSnapshot*>(value));
}

// Built once during static initialization, from the same default tovi_timer_snapshot_get_default
// gives callers.
const ToviTimerSnapshot kSnapshotDefault = [] {
    ToviTimerSnapshot snapshot;
    tovi_timer_snapshot_get_default(&snapshot);
    return snapshot;
}();
const SettingProviderRawInterface kSnapshot = {
    snapshot_valid, snapshot_serialize, snapshot_deserialize, &kSnapshotDefault, sizeof(ToviTimerSnapshot)};
const SettingProviderSetting kSavedStateMembers[] = {
    {"snapshot", &kSnapshot, nullptr, offsetof(ToviTimerSavedState, snapshot), SettingProviderSettingTypeRaw},
};
const SettingProviderStructInterface kSavedState = {nullptr, kSavedStateMembers, MIVO_COUNT_OF(kSavedStateMembers)};

// A mode below ToviTimerModeMax means the timer configuration was read (see kTimerConfigDefault);
// a non-empty card id means an id was stored.
bool slot_is_configured(const ToviTimerSettings* settings) {
    // An empty theme alone does not count: a profile without app settings is valid
    // and accepted, and must survive the next start.
    return settings->profile.timer_config.mode < ToviTimerModeMax && settings->profile.metadata.card_id[0] != '\0';
}

} // namespace

// Root entries have no key and offset 0, so they describe the whole struct passed to load or save.
const SettingProviderSetting tovi_timer_settings_v1_root = {
    nullptr, &kSettings, nullptr, 0, SettingProviderSettingTypeStruct};
const SettingProviderSetting tovi_timer_saved_state_v1_root = {
    nullptr, &kSavedState, nullptr, 0, SettingProviderSettingTypeStruct};

const char* tovi_timer_settings_path(ToviTimerProfileId profile_id) {
    mivo_check(profile_id < ToviTimerProfileIdCount);
    // mivo_check stops any id other than the two slots; these are the paths the service itself
    // uses.
    return profile_id == ToviTimerProfileIdTovi ? "/data/settings_tovi.json" : "/data/settings_custom.json";
}

bool tovi_timer_settings_load(ToviTimerProfileId profile_id, ToviTimerSettings* settings) {
    SettingProvider* provider =
        setting_provider_alloc(tovi_timer_settings_path(profile_id), kSettingsVersion, nullptr, 0);
    // The load's result stands unless the fallback below runs.
    bool result = setting_provider_load(provider, &tovi_timer_settings_v1_root, settings);
    // Checked whatever the load returned, so a missing file, an unreadable timer configuration or
    // an empty id all lead to the factory default.
    if(!slot_is_configured(settings)) {
        MIVO_LOG_W(TAG, "Profile %u not configured, using its factory default", (unsigned)profile_id);
        // The whole settings struct is replaced, so a stored demo flag is dropped as well.
        tovi_timer_settings_get_factory_default(profile_id, settings);
        // The load then reports the save's result: if the default cannot be written back, the call
        // returns false even though settings holds the default.
        result = setting_provider_save(provider, &tovi_timer_settings_v1_root, settings);
    }
    setting_provider_free(provider);
    return result;
}

bool tovi_timer_settings_save(ToviTimerProfileId profile_id, const ToviTimerSettings* settings) {
    SettingProvider* provider =
        setting_provider_alloc(tovi_timer_settings_path(profile_id), kSettingsVersion, nullptr, 0);
    bool result = setting_provider_save(provider, &tovi_timer_settings_v1_root, settings);
    setting_provider_free(provider);
    return result;
}

bool tovi_timer_saved_state_load(ToviTimerSavedState* state) {
    // No factory fallback here; the tests expect a missing, unreadable or invalid run to load as
    // the default snapshot.
    SettingProvider* provider = setting_provider_alloc("/data/state.json", kSavedStateVersion, nullptr, 0);
    bool result = setting_provider_load(provider, &tovi_timer_saved_state_v1_root, state);
    setting_provider_free(provider);
    return result;
}

bool tovi_timer_saved_state_save(const ToviTimerSavedState* state) {
    SettingProvider* provider = setting_provider_alloc("/data/state.json", kSavedStateVersion, nullptr, 0);
    // snapshot_valid also runs on save, which the saved state test relies on to refuse an invalid
    // run.
    bool result = setting_provider_save(provider, &tovi_timer_saved_state_v1_root, state);
    setting_provider_free(provider);
    return result;
}
