// Settings persistence: a service describes its settings structure once as a constant
// tree of typed descriptors and loads, saves or resets it as a versioned JSON file.
// No locks and no thread of its own: every call runs in the caller's thread, and the
// "/data" alias resolves with the caller's application id. Two threads writing the
// same file are serialised by the file's owner.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <cjson/cJSON.h>

#include "mivo/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SettingProviderSettingTypeBool = 0,
    SettingProviderSettingTypeInt = 1,
    SettingProviderSettingTypeFloat = 2,
    SettingProviderSettingTypeString = 3,
    SettingProviderSettingTypeCustom = 4,
    SettingProviderSettingTypeEnum = 5,
    SettingProviderSettingTypeUnion = 6,
    SettingProviderSettingTypeStruct = 7,
    SettingProviderSettingTypeRaw = 8,
    SettingProviderSettingTypeCount = 9,
} SettingProviderSettingType;

typedef enum {
    SettingLoadResultOk = 0,
    SettingLoadResultFallback = 1,
    SettingLoadResultFailure = 2,
} SettingLoadResult;

typedef struct SettingProviderSetting SettingProviderSetting;

// One descriptor. `name` is the JSON key; only a struct or union may leave it null,
// and then writes its members straight into the enclosing object.
struct SettingProviderSetting {
    const char* name;
    const void* interface; // the interface record of `type`, never null
    const void* context;   // for the service's callbacks
    size_t field_offset;   // inside the structure the enclosing descriptor addresses
    SettingProviderSettingType type;
};

typedef struct {
    bool (*default_value_callback)(void); // optional, wins over default_value
    bool default_value;
} SettingProviderBoolInterface;

typedef struct {
    bool (*is_valid_callback)(const SettingProviderSetting* setting, int32_t value);
    int32_t default_value;
} SettingProviderIntInterface;

typedef struct {
    bool (*is_valid_callback)(const SettingProviderSetting* setting, float value);
    float default_value;
} SettingProviderFloatInterface;

typedef struct {
    bool (*is_valid_callback)(const SettingProviderSetting* setting, const char* value);
    const char* default_value;
    size_t max_size; // bytes including the terminating zero
} SettingProviderStringInterface;

typedef struct {
    bool (*is_valid_callback)(const SettingProviderSetting* setting, const void* value);
    // Appends the text form of `value` to `text`; false when it cannot.
    bool (*serialize_callback)(const SettingProviderSetting* setting, const void* value, MivoString* text);
    // Fills `value` (default_value_size bytes) from `text`; false rejects the text.
    bool (*deserialize_callback)(const SettingProviderSetting* setting, const char* text, void* value);
    const void* default_value;
    size_t default_value_size;
} SettingProviderCustomInterface;

typedef struct {
    const char* const* string_map; // index = numeric value
    size_t string_map_length;      // at least 1
    size_t type_size;              // 1 to 4 bytes
    const void* default_value;     // type_size bytes
} SettingProviderEnumInterface;

typedef struct {
    // An enum descriptor whose offset locates the tag inside the union's structure.
    const SettingProviderSetting* tag_setting;
    // One descriptor per tag value, in tag order.
    const SettingProviderSetting* inner_settings;
} SettingProviderUnionInterface;

typedef struct {
    bool (*is_valid_callback)(const SettingProviderSetting* setting, const void* value);
    const SettingProviderSetting* inner_settings;
    size_t inner_settings_count;
} SettingProviderStructInterface;

typedef struct {
    bool (*is_valid_callback)(const SettingProviderSetting* setting, const void* value);
    // Writes `value` into the fresh object `json`; false when it cannot.
    bool (*serialize_callback)(const SettingProviderSetting* setting, const void* value, cJSON* json);
    // Fills `value` (default_value_size bytes) from any JSON item; false rejects it.
    bool (*deserialize_callback)(const SettingProviderSetting* setting, const cJSON* json, void* value);
    const void* default_value;
    size_t default_value_size;
} SettingProviderRawInterface;

// The dispatch table, one row per type, indexed by SettingProviderSettingType.
typedef struct {
    bool (*validate)(const SettingProviderSetting* setting, const void* value);
    bool (*save)(cJSON* json, const SettingProviderSetting* setting, const void* value);
    SettingLoadResult (*load)(cJSON* json, const SettingProviderSetting* setting, void* value);
    void (*reset)(cJSON* json, const SettingProviderSetting* setting, void* value_or_null);
} SettingTypeActions;

extern const SettingTypeActions setting_type_actions[SettingProviderSettingTypeCount];

typedef struct SettingProvider SettingProvider;

// Converts the document of version target_version - 1 into target_version. Runs
// inside load: setting_provider_load and _save on the same provider work on the
// document in memory (save replaces "values" with the tree it builds).
typedef struct {
    int32_t target_version;
    bool (*migrate_callback)(SettingProvider* provider);
} SettingProviderMigration;

// Opens the registered file layer and resolves `file_path` (creating the application's data folder).
SettingProvider* setting_provider_alloc(const char* file_path, int32_t settings_version,
    const SettingProviderMigration* migrations, size_t migrations_count);
void setting_provider_free(SettingProvider* provider);

// Fills `value` completely (stored values or defaults). False only when a needed
// rewrite of the file failed.
bool setting_provider_load(SettingProvider* provider, const SettingProviderSetting* root, void* value);
// Writes the whole tree; any invalid value writes nothing and returns false.
bool setting_provider_save(SettingProvider* provider, const SettingProviderSetting* root, const void* value);
// Writes every default to the file and, when `value` is given, into memory.
bool setting_provider_reset(SettingProvider* provider, const SettingProviderSetting* root, void* value);

// The per-type validity checks, recursively.
bool setting_provider_validate(const SettingProviderSetting* setting, const void* value);

// For migration callbacks: the version and "values" of the document being migrated.
int32_t setting_provider_get_json_version(const SettingProvider* provider);
cJSON* setting_provider_get_json_values(SettingProvider* provider);
const char* setting_provider_get_file_path(const SettingProvider* provider);

#ifdef __cplusplus
}
#endif
