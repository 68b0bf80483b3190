// Per-type load, save, reset and validate over cJSON objects.
// Text values (strings, custom, raw) are never printed: some are secrets.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "mivo/core/core.h"
#include "setting_provider_internal.h"

// Log tag shared by every warning and trace line in this file.
#define TAG SETTING_PROVIDER_LOG_TAG

// enum_get and enum_set copy the low type_size bytes of a uint32_t, which are its first bytes only
// on little-endian machines.
static_assert(std::endian::native == std::endian::little, "enum values are stored as little-endian bytes");

namespace {

// Structs and unions may be nameless, so their warnings need a printable substitute.
const char* setting_name(const SettingProviderSetting* setting) {
    return setting->name ? setting->name : "<anonymous>";
}

// Runs at each public entry, so every nested descriptor reached by recursion is checked too. Only
// struct and union descriptors may lack a name, because they merge into the enclosing object.
void check_descriptor(const SettingProviderSetting* setting) {
    mivo_check(setting != nullptr);
    mivo_check(setting->interface != nullptr);
    mivo_check((unsigned)setting->type < SettingProviderSettingTypeCount);
    mivo_check(setting->name != nullptr || setting->type == SettingProviderSettingTypeStruct ||
               setting->type == SettingProviderSettingTypeUnion);
}

// An unchecked cast: the interface must be of the kind that setting->type names.
template <typename T> const T* interface_of(const SettingProviderSetting* setting) {
    return static_cast<const T*>(setting->interface);
}

// Passes null through, so a reset with no memory stays memory-free at every depth of the tree.
void* offset(void* base, const SettingProviderSetting* setting) {
    return base ? static_cast<uint8_t*>(base) + setting->field_offset : nullptr;
}

// Unlike the mutable overload, this one does not pass null through, so validate and save need a
// real base.
const void* offset(const void* base, const SettingProviderSetting* setting) {
    return static_cast<const uint8_t*>(base) + setting->field_offset;
}

// Sets `name` in `json`, replacing an existing key so that the key stays unique.
void json_put(cJSON* json, const char* name, cJSON* item) {
    // Replacing keeps the key in its existing position. Adding appends it at the end.
    if(cJSON_GetObjectItemCaseSensitive(json, name)) {
        cJSON_ReplaceItemInObjectCaseSensitive(json, name, item);
    } else {
        cJSON_AddItemToObject(json, name, item);
    }
}

// Moves every member of `source` into `target` (anonymous structs and unions).
void json_merge(cJSON* target, cJSON* source) {
    // Always takes the first child until none is left, so detaching during the loop never skips an
    // item.
    while(cJSON* child = source->child) {
        cJSON_DetachItemViaPointer(source, child);
        const char* key = child->string;
        // Detached items keep their key; re-adding must not free it twice.
        cJSON* item = child;
        // The key is the child's own string. json_put may free or replace it while adding, so the
        // name passed in must be a separate copy.
        char* key_copy = mivo_strdup(key);
        json_put(target, key_copy, item);
        mivo_free(key_copy);
    }
    // The emptied source is freed here, so a merged object's ownership ends with this call.
    cJSON_Delete(source);
}

// Where a struct or union of this descriptor lives: its own object, or the enclosing
// one for an anonymous descriptor. Null when a named one has no object.
cJSON* container_of(cJSON* json, const SettingProviderSetting* setting) {
    // A nameless descriptor works directly in the enclosing object.
    if(!setting->name) return json;
    cJSON* item = cJSON_GetObjectItemCaseSensitive(json, setting->name);
    // A value that is not an object, such as [1,2], counts as missing, and the caller falls back.
    return cJSON_IsObject(item) ? item : nullptr;
}

// Places a freshly built object of a struct or union.
void container_put(cJSON* json, const SettingProviderSetting* setting, cJSON* object) {
    // A named container goes under its own key. A nameless one has its members moved into the
    // enclosing object.
    if(setting->name) {
        json_put(json, setting->name, object);
    } else {
        json_merge(json, object);
    }
}

// Zero-fills first, then copies type_size bytes. With type_size 2 and bytes 00 01, the result is
// 256.
uint32_t enum_get(const SettingProviderEnumInterface* enum_interface, const void* value) {
    uint32_t number = 0;
    memcpy(&number, value, enum_interface->type_size);
    return number;
}

void enum_set(const SettingProviderEnumInterface* enum_interface, void* value, uint32_t number) {
    memcpy(value, &number, enum_interface->type_size);
}

// A type_size of 1 to 4 keeps both memcpy calls inside the uint32_t.
void check_enum_interface(const SettingProviderEnumInterface* enum_interface) {
    mivo_check(enum_interface->string_map != nullptr);
    mivo_check(enum_interface->string_map_length >= 1);
    mivo_check(enum_interface->type_size >= 1 && enum_interface->type_size <= 4);
    mivo_check(enum_interface->default_value != nullptr);
}

// --- Bool ---

bool bool_default(const SettingProviderBoolInterface* bool_interface) {
    // A callback, when set, takes precedence over the stored default.
    return bool_interface->default_value_callback ? bool_interface->default_value_callback()
                                                  : bool_interface->default_value;
}

// Any bool value is valid, so validation always passes.
bool bool_validate(const SettingProviderSetting*, const void*) {
    return true;
}

bool bool_save(cJSON* json, const SettingProviderSetting* setting, const void* value) {
    json_put(json, setting->name, cJSON_CreateBool(*static_cast<const bool*>(value)));
    return true;
}

// Accepts only JSON true or false. Both 1 and "true" are refused.
SettingLoadResult bool_load(cJSON* json, const SettingProviderSetting* setting, void* value) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(json, setting->name);
    if(!cJSON_IsBool(item)) {
        MIVO_LOG_W(TAG, "Failed to load \"%s\" as bool.", setting->name);
        return SettingLoadResultFailure;
    }
    *static_cast<bool*>(value) = cJSON_IsTrue(item);
    return SettingLoadResultOk;
}

// The JSON always gets the default. Memory is written only when a target was passed.
void bool_reset(cJSON* json, const SettingProviderSetting* setting, void* value) {
    bool default_value = bool_default(interface_of<SettingProviderBoolInterface>(setting));
    MIVO_LOG_T(TAG, "Loading default for \"%s\" (bool): %s", setting->name, default_value ? "true" : "false");
    json_put(json, setting->name, cJSON_CreateBool(default_value));
    if(value) *static_cast<bool*>(value) = default_value;
}

// --- Int ---

bool int_is_valid(const SettingProviderSetting* setting, int32_t number) {
    // Without a callback, any int32 value is accepted.
    auto* int_interface = interface_of<SettingProviderIntInterface>(setting);
    return !int_interface->is_valid_callback || int_interface->is_valid_callback(setting, number);
}

bool int_validate(const SettingProviderSetting* setting, const void* value) {
    int32_t number;
    // memcpy reads the field without assuming alignment or breaking aliasing rules.
    memcpy(&number, value, sizeof(number));
    return int_is_valid(setting, number);
}

bool int_save(cJSON* json, const SettingProviderSetting* setting, const void* value) {
    int32_t number;
    memcpy(&number, value, sizeof(number));
    if(!int_is_valid(setting, number)) {
        // Integer values are not treated as secret, so the refused number is logged.
        MIVO_LOG_W(TAG, "Invalid \"%s\" int save attempt with value: \"%ld\".", setting->name, (long)number);
        return false;
    }
    json_put(json, setting->name, cJSON_CreateNumber(number));
    return true;
}

// Memory is left untouched on either failure. The public load then resets both JSON and memory.
SettingLoadResult int_load(cJSON* json, const SettingProviderSetting* setting, void* value) {
    int32_t number;
    if(!setting_provider_json_to_i32(cJSON_GetObjectItemCaseSensitive(json, setting->name), &number)) {
        MIVO_LOG_W(TAG, "Failed to load \"%s\" as int.", setting->name);
        return SettingLoadResultFailure;
    }
    if(!int_is_valid(setting, number)) {
        MIVO_LOG_W(TAG, "Invalid \"%s\" int value: \"%ld\".", setting->name, (long)number);
        return SettingLoadResultFailure;
    }
    memcpy(value, &number, sizeof(number));
    return SettingLoadResultOk;
}

void int_reset(cJSON* json, const SettingProviderSetting* setting, void* value) {
    int32_t number = interface_of<SettingProviderIntInterface>(setting)->default_value;
    // A default that fails its own validator is a descriptor error, not a data error, so it stops
    // the program.
    mivo_check(int_is_valid(setting, number));
    MIVO_LOG_T(TAG, "Loading default for \"%s\" (int): %ld", setting->name, (long)number);
    json_put(json, setting->name, cJSON_CreateNumber(number));
    if(value) memcpy(value, &number, sizeof(number));
}

// --- Float ---

bool float_is_valid(const SettingProviderSetting* setting, float number) {
    auto* float_interface = interface_of<SettingProviderFloatInterface>(setting);
    // Checked before the callback, so callbacks never see NaN or infinity.
    if(!std::isfinite(number)) return false;
    return !float_interface->is_valid_callback || float_interface->is_valid_callback(setting, number);
}

bool float_validate(const SettingProviderSetting* setting, const void* value) {
    float number;
    memcpy(&number, value, sizeof(number));
    return float_is_valid(setting, number);
}

bool float_save(cJSON* json, const SettingProviderSetting* setting, const void* value) {
    float number;
    memcpy(&number, value, sizeof(number));
    if(!float_is_valid(setting, number)) {
        MIVO_LOG_W(TAG, "Invalid \"%s\" float save attempt with value: \"%.2f\".", setting->name, (double)number);
        return false;
    }
    // The float widens exactly to the double that cJSON stores, so the saved number is the value
    // in memory.
    json_put(json, setting->name, cJSON_CreateNumber(number));
    return true;
}

SettingLoadResult float_load(cJSON* json, const SettingProviderSetting* setting, void* value) {
    float number;
    // setting_provider_json_to_float refuses magnitudes beyond the float maximum before any
    // narrowing.
    if(!setting_provider_json_to_float(cJSON_GetObjectItemCaseSensitive(json, setting->name), &number)) {
        MIVO_LOG_W(TAG, "Failed to load \"%s\" as float.", setting->name);
        return SettingLoadResultFailure;
    }
    if(!float_is_valid(setting, number)) {
        MIVO_LOG_W(TAG, "Invalid \"%s\" float value: \"%.2f\".", setting->name, (double)number);
        return SettingLoadResultFailure;
    }
    memcpy(value, &number, sizeof(number));
    return SettingLoadResultOk;
}

void float_reset(cJSON* json, const SettingProviderSetting* setting, void* value) {
    float number = interface_of<SettingProviderFloatInterface>(setting)->default_value;
    // As with ints, a default that its validator refuses stops the program.
    mivo_check(float_is_valid(setting, number));
    MIVO_LOG_T(TAG, "Loading default for \"%s\" (float): %.2f", setting->name, (double)number);
    json_put(json, setting->name, cJSON_CreateNumber(number));
    if(value) memcpy(value, &number, sizeof(number));
}

// --- String ---

bool string_is_valid(const SettingProviderSetting* setting, const char* text, size_t length) {
    // Leaves room for the terminator. With max_size 8, 7 bytes pass and 8 are refused.
    auto* string_interface = interface_of<SettingProviderStringInterface>(setting);
    if(length >= string_interface->max_size) return false;
    return !string_interface->is_valid_callback || string_interface->is_valid_callback(setting, text);
}

bool string_validate(const SettingProviderSetting* setting, const void* value) {
    auto* string_interface = interface_of<SettingProviderStringInterface>(setting);
    const char* text = static_cast<const char*>(value);
    // The bounded length keeps an unterminated buffer from being read past max_size. A length that
    // reaches max_size is refused.
    return string_is_valid(setting, text, mivo_cstr_length_bounded(text, string_interface->max_size));
}

bool string_save(cJSON* json, const SettingProviderSetting* setting, const void* value) {
    auto* string_interface = interface_of<SettingProviderStringInterface>(setting);
    const char* text = static_cast<const char*>(value);
    size_t length = mivo_cstr_length_bounded(text, string_interface->max_size);
    if(!string_is_valid(setting, text, length)) {
        // Only the byte count is logged, never the text, because strings may be secrets.
        MIVO_LOG_W(TAG, "Invalid \"%s\" string save attempt with value: <%zu bytes>.", setting->name, length);
        return false;
    }
    json_put(json, setting->name, cJSON_CreateString(text));
    return true;
}

// The value must be a JSON string. The key's text is then measured and checked before any copy.
SettingLoadResult string_load(cJSON* json, const SettingProviderSetting* setting, void* value) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(json, setting->name);
    if(!cJSON_IsString(item) || !item->valuestring) {
        MIVO_LOG_W(TAG, "Failed to load \"%s\" as string.", setting->name);
        return SettingLoadResultFailure;
    }
    size_t length = strlen(item->valuestring);
    if(!string_is_valid(setting, item->valuestring, length)) {
        MIVO_LOG_W(TAG, "Invalid \"%s\" string value: <%zu bytes>.", setting->name, length);
        return SettingLoadResultFailure;
    }
    // Copies length + 1 bytes, including the terminator, which fits because string_is_valid
    // required length < max_size.
    memcpy(value, item->valuestring, length + 1);
    return SettingLoadResultOk;
}

void string_reset(cJSON* json, const SettingProviderSetting* setting, void* value) {
    auto* string_interface = interface_of<SettingProviderStringInterface>(setting);
    const char* text = string_interface->default_value;
    // Reset checks its default against max_size and the validator like any loaded text, so a bad
    // default stops the program.
    mivo_check(text != nullptr && string_interface->max_size >= 1);
    size_t length = strlen(text);
    mivo_check(string_is_valid(setting, text, length));
    MIVO_LOG_T(TAG, "Loading default for \"%s\" (string): <%zu bytes>", setting->name, length);
    json_put(json, setting->name, cJSON_CreateString(text));
    if(value) memcpy(value, text, length + 1);
}

// --- Custom ---

bool custom_validate(const SettingProviderSetting* setting, const void* value) {
    auto* custom_interface = interface_of<SettingProviderCustomInterface>(setting);
    // With no validator, any value is accepted.
    return !custom_interface->is_valid_callback || custom_interface->is_valid_callback(setting, value);
}

bool custom_save(cJSON* json, const SettingProviderSetting* setting, const void* value) {
    auto* custom_interface = interface_of<SettingProviderCustomInterface>(setting);
    MivoString* text = mivo_string_alloc();
    // Validation runs first. A missing serializer counts as a refusal, and the JSON is touched
    // only when all steps succeed.
    bool saved = custom_validate(setting, value) && custom_interface->serialize_callback &&
                 custom_interface->serialize_callback(setting, value, text);
    if(saved) {
        json_put(json, setting->name, cJSON_CreateString(mivo_string_get_cstr(text)));
    } else {
        MIVO_LOG_W(TAG, "Invalid \"%s\" custom value save attempt.", setting->name);
    }
    // The MivoString is freed on both paths. Its text was already copied into the cJSON string.
    mivo_string_free(text);
    return saved;
}

SettingLoadResult custom_load(cJSON* json, const SettingProviderSetting* setting, void* value) {
    auto* custom_interface = interface_of<SettingProviderCustomInterface>(setting);
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(json, setting->name);
    if(!cJSON_IsString(item) || !item->valuestring) {
        MIVO_LOG_W(TAG, "Failed to load \"%s\" as custom.", setting->name);
        return SettingLoadResultFailure;
    }
    // Decode aside so that a refused text leaves nothing half-written behind.
    void* decoded = mivo_malloc(custom_interface->default_value_size);
    // The scratch buffer is default_value_size bytes. Parsing and validation must both pass before
    // anything reaches memory.
    bool accepted = custom_interface->deserialize_callback &&
                    custom_interface->deserialize_callback(setting, item->valuestring, decoded) &&
                    custom_validate(setting, decoded);
    if(accepted) {
        memcpy(value, decoded, custom_interface->default_value_size);
    } else {
        MIVO_LOG_W(TAG, "Invalid \"%s\" custom value.", setting->name);
    }
    mivo_free(decoded);
    return accepted ? SettingLoadResultOk : SettingLoadResultFailure;
}

void custom_reset(cJSON* json, const SettingProviderSetting* setting, void* value) {
    auto* custom_interface = interface_of<SettingProviderCustomInterface>(setting);
    // A custom reset needs a serializer, a non-empty default, and a default that passes validation
    // and serializes. A failure in any of these is a descriptor error.
    mivo_check(custom_interface->serialize_callback != nullptr);
    mivo_check(custom_interface->default_value != nullptr && custom_interface->default_value_size > 0);
    mivo_check(custom_validate(setting, custom_interface->default_value));
    MivoString* text = mivo_string_alloc();
    mivo_check(custom_interface->serialize_callback(setting, custom_interface->default_value, text));
    MIVO_LOG_T(TAG, "Loading default for \"%s\" (custom)", setting->name);
    json_put(json, setting->name, cJSON_CreateString(mivo_string_get_cstr(text)));
    mivo_string_free(text);
    if(value) memcpy(value, custom_interface->default_value, custom_interface->default_value_size);
}

// --- Enum ---

bool enum_validate(const SettingProviderSetting* setting, const void* value) {
    // A value is valid only when it indexes a name in the map.
    auto* enum_interface = interface_of<SettingProviderEnumInterface>(setting);
    check_enum_interface(enum_interface);
    return enum_get(enum_interface, value) < enum_interface->string_map_length;
}

bool enum_save(cJSON* json, const SettingProviderSetting* setting, const void* value) {
    auto* enum_interface = interface_of<SettingProviderEnumInterface>(setting);
    if(!enum_validate(setting, value)) {
        MIVO_LOG_W(TAG, "Invalid \"%s\" enum save attempt with value: \"%lu\".", setting->name,
            (unsigned long)enum_get(enum_interface, value));
        return false;
    }
    // The name is saved, not the number, so the JSON stays readable and independent of the enum's
    // width.
    json_put(json, setting->name, cJSON_CreateString(enum_interface->string_map[enum_get(enum_interface, value)]));
    return true;
}

// The index of the enum name under the key, or false.
bool enum_read(const cJSON* json, const SettingProviderSetting* setting, uint32_t* index) {
    auto* enum_interface = interface_of<SettingProviderEnumInterface>(setting);
    check_enum_interface(enum_interface);
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(json, setting->name);
    if(!cJSON_IsString(item) || !item->valuestring) {
        MIVO_LOG_W(TAG, "Failed to load \"%s\" as enum.", setting->name);
        return false;
    }
    // Match is exact and case-sensitive, so "WPA2" is refused. A number such as 0 was already
    // refused as a non-string above.
    for(size_t i = 0; i < enum_interface->string_map_length; i++) {
        if(strcmp(enum_interface->string_map[i], item->valuestring) == 0) {
            *index = (uint32_t)i;
            return true;
        }
    }
    // Enum names are logged in full, unlike strings, custom and raw values.
    MIVO_LOG_W(TAG, "Invalid \"%s\" enum value: \"%s\".", setting->name, item->valuestring);
    return false;
}

SettingLoadResult enum_load(cJSON* json, const SettingProviderSetting* setting, void* value) {
    uint32_t index;
    if(!enum_read(json, setting, &index)) return SettingLoadResultFailure;
    // The index fits type_size as long as the map is no longer than that width can count.
    enum_set(interface_of<SettingProviderEnumInterface>(setting), value, index);
    return SettingLoadResultOk;
}

uint32_t enum_default(const SettingProviderSetting* setting) {
    auto* enum_interface = interface_of<SettingProviderEnumInterface>(setting);
    check_enum_interface(enum_interface);
    // The default is stored at the enum's own width and must index the map, or the program stops.
    uint32_t index = enum_get(enum_interface, enum_interface->default_value);
    mivo_check(index < enum_interface->string_map_length);
    return index;
}

void enum_reset(cJSON* json, const SettingProviderSetting* setting, void* value) {
    auto* enum_interface = interface_of<SettingProviderEnumInterface>(setting);
    uint32_t index = enum_default(setting);
    MIVO_LOG_T(TAG, "Loading default for \"%s\" (enum): %s", setting->name, enum_interface->string_map[index]);
    json_put(json, setting->name, cJSON_CreateString(enum_interface->string_map[index]));
    if(value) enum_set(enum_interface, value, index);
}

// --- Union ---

const SettingProviderSetting* union_tag(const SettingProviderSetting* setting) {
    // Checked on every use: the tag must be a fully valid enum descriptor.
    auto* union_interface = interface_of<SettingProviderUnionInterface>(setting);
    mivo_check(union_interface->tag_setting != nullptr && union_interface->inner_settings != nullptr);
    mivo_check(union_interface->tag_setting->type == SettingProviderSettingTypeEnum);
    check_descriptor(union_interface->tag_setting);
    return union_interface->tag_setting;
}

const SettingProviderSetting* union_variant(const SettingProviderSetting* setting, uint32_t tag) {
    // No bounds check here. Every caller first checks the tag index against the tag's map, so
    // inner_settings needs an entry for each tag name.
    return &interface_of<SettingProviderUnionInterface>(setting)->inner_settings[tag];
}

uint32_t union_tag_value(const SettingProviderSetting* setting, const void* value) {
    const SettingProviderSetting* tag = union_tag(setting);
    // The tag's offset is applied to the union's base, so the tag field lies inside the union's
    // memory.
    return enum_get(interface_of<SettingProviderEnumInterface>(tag), offset(value, tag));
}

bool union_validate(const SettingProviderSetting* setting, const void* value) {
    const SettingProviderSetting* tag = union_tag(setting);
    // The tag is checked before it is used to pick a variant.
    if(!enum_validate(tag, offset(value, tag))) return false;
    return setting_provider_validate(union_variant(setting, union_tag_value(setting, value)), value);
}

bool union_save(cJSON* json, const SettingProviderSetting* setting, const void* value) {
    const SettingProviderSetting* tag = union_tag(setting);
    cJSON* object = cJSON_CreateObject();
    // Short-circuit order matters: union_tag_value runs only after enum_save has checked the tag's
    // range. The tag key is written before the variant's keys.
    bool saved = enum_save(object, tag, offset(value, tag)) &&
                 setting_provider_save_setting(object, union_variant(setting, union_tag_value(setting, value)), value);
    if(!saved) {
        // On failure the object is dropped, so the JSON keeps whatever it held before.
        cJSON_Delete(object);
        return false;
    }
    container_put(json, setting, object);
    return true;
}

// A missing or non-object union, or an unreadable tag, fails the whole union, and the caller
// resets it to its default tag and variant.
SettingLoadResult union_load(cJSON* json, const SettingProviderSetting* setting, void* value) {
    cJSON* object = container_of(json, setting);
    if(!object) {
        MIVO_LOG_W(TAG, "Failed to load \"%s\" as union.", setting->name);
        return SettingLoadResultFailure;
    }
    const SettingProviderSetting* tag = union_tag(setting);
    uint32_t index;
    if(!enum_read(object, tag, &index)) return SettingLoadResultFailure;
    // Goes through the public load, so a bad variant key falls back alone and yields Fallback
    // while the tag read from the file is kept.
    SettingLoadResult result = setting_provider_load_setting(object, union_variant(setting, index), value);
    // The tag is written even after a variant fallback. "kind":"text" with "text":7 ends as kind
    // text holding "-".
    enum_set(interface_of<SettingProviderEnumInterface>(tag), offset(value, tag), index);
    return result;
}

void union_reset(cJSON* json, const SettingProviderSetting* setting, void* value) {
    const SettingProviderSetting* tag = union_tag(setting);
    // The default tag chooses which variant is reset. Memory may be null here, since the
    // null-passing offset is used.
    uint32_t index = enum_default(tag);
    cJSON* object = cJSON_CreateObject();
    enum_reset(object, tag, offset(value, tag));
    setting_provider_reset_setting(object, union_variant(setting, index), value);
    container_put(json, setting, object);
}

// --- Struct ---

bool struct_is_valid(const SettingProviderSetting* setting, const void* value) {
    auto* struct_interface = interface_of<SettingProviderStructInterface>(setting);
    return !struct_interface->is_valid_callback || struct_interface->is_valid_callback(setting, value);
}

// Members are checked before the struct's callback, so the callback sees only values that are
// valid member by member.
bool struct_validate(const SettingProviderSetting* setting, const void* value) {
    auto* struct_interface = interface_of<SettingProviderStructInterface>(setting);
    for(size_t i = 0; i < struct_interface->inner_settings_count; i++) {
        if(!setting_provider_validate(&struct_interface->inner_settings[i], value)) return false;
    }
    return struct_is_valid(setting, value);
}

bool struct_save(cJSON* json, const SettingProviderSetting* setting, const void* value) {
    auto* struct_interface = interface_of<SettingProviderStructInterface>(setting);
    // The callback runs before any member is saved. Any refusal discards the fresh object, leaving
    // the JSON unchanged.
    if(!struct_is_valid(setting, value)) {
        MIVO_LOG_W(TAG, "Invalid \"%s\" struct save attempt.", setting_name(setting));
        return false;
    }
    cJSON* object = cJSON_CreateObject();
    for(size_t i = 0; i < struct_interface->inner_settings_count; i++) {
        if(!setting_provider_save_setting(object, &struct_interface->inner_settings[i], value)) {
            cJSON_Delete(object);
            return false;
        }
    }
    container_put(json, setting, object);
    return true;
}

// Each member loads through the public function, so one bad key resets only that key and turns the
// result into Fallback. Afterwards the struct's callback judges the whole. {"min":5,"max":1} loads
// both members, but the callback refuses it, and the caller resets the entire struct.
SettingLoadResult struct_load(cJSON* json, const SettingProviderSetting* setting, void* value) {
    auto* struct_interface = interface_of<SettingProviderStructInterface>(setting);
    cJSON* object = container_of(json, setting);
    if(!object) {
        MIVO_LOG_W(TAG, "Failed to load \"%s\" as struct.", setting->name);
        return SettingLoadResultFailure;
    }
    SettingLoadResult result = SettingLoadResultOk;
    for(size_t i = 0; i < struct_interface->inner_settings_count; i++) {
        if(setting_provider_load_setting(object, &struct_interface->inner_settings[i], value) != SettingLoadResultOk) {
            result = SettingLoadResultFallback;
        }
    }
    if(!struct_is_valid(setting, value)) {
        MIVO_LOG_W(TAG, "Invalid \"%s\" struct value.", setting_name(setting));
        return SettingLoadResultFailure;
    }
    return result;
}

void struct_reset(cJSON* json, const SettingProviderSetting* setting, void* value) {
    auto* struct_interface = interface_of<SettingProviderStructInterface>(setting);
    cJSON* object = cJSON_CreateObject();
    // Every member's default goes into a fresh object, which then replaces or merges into the
    // JSON.
    for(size_t i = 0; i < struct_interface->inner_settings_count; i++) {
        setting_provider_reset_setting(object, &struct_interface->inner_settings[i], value);
    }
    // The callback can be checked only with memory, because it reads the struct's values, not the
    // JSON.
    if(value) mivo_check(struct_is_valid(setting, value));
    container_put(json, setting, object);
}

// --- Raw ---

bool raw_validate(const SettingProviderSetting* setting, const void* value) {
    // With no validator, any value is accepted.
    auto* raw_interface = interface_of<SettingProviderRawInterface>(setting);
    return !raw_interface->is_valid_callback || raw_interface->is_valid_callback(setting, value);
}

bool raw_save(cJSON* json, const SettingProviderSetting* setting, const void* value) {
    auto* raw_interface = interface_of<SettingProviderRawInterface>(setting);
    cJSON* object = cJSON_CreateObject();
    // The serializer fills a fresh object, which reaches the JSON only when validation and
    // serialization both succeed.
    if(!raw_validate(setting, value) || !raw_interface->serialize_callback ||
        !raw_interface->serialize_callback(setting, value, object)) {
        MIVO_LOG_W(TAG, "Invalid \"%s\" raw value save attempt.", setting->name);
        cJSON_Delete(object);
        return false;
    }
    json_put(json, setting->name, object);
    return true;
}

SettingLoadResult raw_load(cJSON* json, const SettingProviderSetting* setting, void* value) {
    auto* raw_interface = interface_of<SettingProviderRawInterface>(setting);
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(json, setting->name);
    // Only a missing key fails here. Any JSON type reaches the deserializer, which decides whether
    // it can parse it.
    if(!item) {
        MIVO_LOG_W(TAG, "Failed to load \"%s\" as raw.", setting->name);
        return SettingLoadResultFailure;
    }
    // Decodes into scratch memory so that a refused value leaves the field as it was.
    void* decoded = mivo_malloc(raw_interface->default_value_size);
    bool accepted = raw_interface->deserialize_callback &&
                    raw_interface->deserialize_callback(setting, item, decoded) && raw_validate(setting, decoded);
    if(accepted) {
        memcpy(value, decoded, raw_interface->default_value_size);
    } else {
        MIVO_LOG_W(TAG, "Invalid \"%s\" raw value.", setting->name);
    }
    mivo_free(decoded);
    return accepted ? SettingLoadResultOk : SettingLoadResultFailure;
}

void raw_reset(cJSON* json, const SettingProviderSetting* setting, void* value) {
    auto* raw_interface = interface_of<SettingProviderRawInterface>(setting);
    // As with custom values, a raw reset requires a serializer and a valid, non-empty default that
    // serializes.
    mivo_check(raw_interface->serialize_callback != nullptr);
    mivo_check(raw_interface->default_value != nullptr && raw_interface->default_value_size > 0);
    mivo_check(raw_validate(setting, raw_interface->default_value));
    cJSON* object = cJSON_CreateObject();
    mivo_check(raw_interface->serialize_callback(setting, raw_interface->default_value, object));
    MIVO_LOG_T(TAG, "Loading default for \"%s\" (raw)", setting->name);
    json_put(json, setting->name, object);
    if(value) memcpy(value, raw_interface->default_value, raw_interface->default_value_size);
}

} // namespace

// Rows are indexed by setting->type, so their order must follow the type enumeration.
// check_descriptor keeps the index below the count.
const SettingTypeActions setting_type_actions[SettingProviderSettingTypeCount] = {
    {bool_validate, bool_save, bool_load, bool_reset},
    {int_validate, int_save, int_load, int_reset},
    {float_validate, float_save, float_load, float_reset},
    {string_validate, string_save, string_load, string_reset},
    {custom_validate, custom_save, custom_load, custom_reset},
    {enum_validate, enum_save, enum_load, enum_reset},
    {union_validate, union_save, union_load, union_reset},
    {struct_validate, struct_save, struct_load, struct_reset},
    {raw_validate, raw_save, raw_load, raw_reset},
};

// Truncates toward zero, then range-checks as a double. The negated comparison also refuses NaN
// and infinity. 2147483648 is refused. -2147483648.7 truncates to INT32_MIN and is accepted.
bool setting_provider_json_to_i32(const cJSON* item, int32_t* out) {
    if(!cJSON_IsNumber(item)) return false;
    double number = std::trunc(item->valuedouble);
    // Compare as doubles before converting: the conversion itself is undefined
    // outside the target range (1e400 parses as infinity).
    if(!(number >= (double)std::numeric_limits<int32_t>::min() &&
           number <= (double)std::numeric_limits<int32_t>::max())) {
        return false;
    }
    *out = (int32_t)number;
    return true;
}

bool setting_provider_json_to_float(const cJSON* item, float* out) {
    if(!cJSON_IsNumber(item)) return false;
    double number = item->valuedouble;
    // The negated comparison refuses NaN as well as magnitudes above the float maximum, such as
    // 1e39.
    if(!(std::fabs(number) <= (double)std::numeric_limits<float>::max())) return false;
    *out = (float)number;
    return true;
}

SettingLoadResult setting_provider_load_setting(cJSON* json, const SettingProviderSetting* setting, void* base) {
    check_descriptor(setting);
    void* value = offset(base, setting);
    SettingLoadResult result = setting_type_actions[setting->type].load(json, setting, value);
    // A failed load resets both the JSON and memory and reports Fallback. Callers never see
    // Failure from this function, so a nested failure becomes a local fallback.
    if(result == SettingLoadResultFailure) {
        setting_type_actions[setting->type].reset(json, setting, value);
        return SettingLoadResultFallback;
    }
    return result;
}

bool setting_provider_save_setting(cJSON* json, const SettingProviderSetting* setting, const void* base) {
    check_descriptor(setting);
    // Uses the const offset, so base must not be null.
    return setting_type_actions[setting->type].save(json, setting, offset(base, setting));
}

void setting_provider_reset_setting(cJSON* json, const SettingProviderSetting* setting, void* base_or_null) {
    check_descriptor(setting);
    // base_or_null may be null, which resets only the JSON.
    setting_type_actions[setting->type].reset(json, setting, offset(base_or_null, setting));
}

bool setting_provider_validate(const SettingProviderSetting* setting, const void* value) {
    check_descriptor(setting);
    // Like save, this needs a non-null value, because the const offset does no null check.
    return setting_type_actions[setting->type].validate(setting, offset(value, setting));
}
