// A settings structure with one value of every descriptor type, shared by the tests.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "setting_provider/setting_provider.h"

namespace sp_test {

// Serialized by kPoint as the text "x,y", so it is stored in JSON as one string instead of an
// object.
struct Point {
    int32_t x;
    int32_t y;
};

// Stored through kRaw as a JSON object whose only key is "a"; any other shape of that object is
// refused on load.
struct RawThing {
    int32_t a;
};

// Its two members load and reset on their own, but kRange's validator ties them together: a pair
// with min greater than max is refused as a whole.
struct Range {
    int32_t min;
    int32_t max;
};

// The anonymous union shares storage, so only the member picked by kind carries meaning.
// kChoiceVariants addresses both members by offsetof within Choice.
struct Choice {
    uint8_t kind; // 0 number, 1 text
    union {
        int32_t number;
        char text[8];
    };
};

// The memory image that kMembers addresses by offsetof. The field widths must match the
// descriptors: security is one byte and wide is two, matching the type_size of kSecurity (1) and
// kWide (2).
struct TestSettings {
    bool flag;
    int32_t level;
    float ratio;
    char name[8];
    uint8_t security;
    uint16_t wide;
    Range range;
    Choice choice;
    Point point;
    RawThing raw;
};

// Compares field by field rather than with memcmp. Padding bytes, bytes after a string's
// terminator and the inactive union member may differ, for example after memset 0x5a, yet the
// settings still count as equal. Only the union member chosen by kind is compared.
inline bool operator==(const TestSettings& a, const TestSettings& b) {
    bool choice_equal =
        a.choice.kind == b.choice.kind &&
        (a.choice.kind == 0 ? a.choice.number == b.choice.number : strcmp(a.choice.text, b.choice.text) == 0);
    return a.flag == b.flag && a.level == b.level && a.ratio == b.ratio && strcmp(a.name, b.name) == 0 &&
           a.security == b.security && a.wide == b.wide && a.range.min == b.range.min && a.range.max == b.range.max &&
           choice_equal && a.point.x == b.point.x && a.point.y == b.point.y && a.raw.a == b.raw.a;
}

// Passed as the "level" descriptor's context and read by level_valid as an inclusive [min, max]
// pair, so 3 is accepted and 4 is refused.
inline const int32_t kLevelRange[2] = {0, 3};

// Reads the descriptor's context as two int32 values, so any setting that uses this validator
// needs a context pointing at such a pair.
inline bool level_valid(const SettingProviderSetting* setting, int32_t value) {
    auto* range = static_cast<const int32_t*>(setting->context);
    return value >= range[0] && value <= range[1];
}

// No default callback, so bool_default returns the plain default, false.
inline const SettingProviderBoolInterface kFlag = {nullptr, false};
// The default 1 must pass level_valid, or int_reset fails its check.
inline const SettingProviderIntInterface kLevel = {level_valid, 1};
// Non-finite values never reach this lambda, because float_is_valid refuses them first.
inline const SettingProviderFloatInterface kRatio = {
    [](const SettingProviderSetting*, float value) { return value >= 0.0f; }, 0.5f};
// Refuses any space. A max_size of 8 leaves room for at most 7 characters plus the terminator.
inline const SettingProviderStringInterface kName = {
    [](const SettingProviderSetting*, const char* value) { return strchr(value, ' ') == nullptr; }, "dflt", 8};
inline const char* const kSecurityNames[] = {"open", "wpa2", "wpa3"};
inline const uint8_t kSecurityDefault = 1;
// type_size 1 matches the uint8_t field. The default index 1 selects "wpa2".
inline const SettingProviderEnumInterface kSecurity = {kSecurityNames, 3, 1, &kSecurityDefault};
inline const char* const kWideNames[] = {"first", "second", "third"};
inline const uint16_t kWideDefault = 1;
// type_size 2 makes enum_get read both bytes, so 0x0100 reads as 256, outside the three names.
inline const SettingProviderEnumInterface kWide = {kWideNames, 3, 2, &kWideDefault};

inline const SettingProviderIntInterface kRangeMin = {nullptr, 0};
inline const SettingProviderIntInterface kRangeMax = {nullptr, 10};
// These offsets are relative to Range, because struct members are addressed from the struct's own
// field, not from TestSettings.
inline const SettingProviderSetting kRangeMembers[] = {
    {"min", &kRangeMin, nullptr, offsetof(Range, min), SettingProviderSettingTypeInt},
    {"max", &kRangeMax, nullptr, offsetof(Range, max), SettingProviderSettingTypeInt},
};
// Runs after both members have loaded. If it refuses, the whole range falls back to {0,10}.
inline const SettingProviderStructInterface kRange = {[](const SettingProviderSetting*, const void* value) {
                                                          auto* range = static_cast<const Range*>(value);
                                                          return range->min <= range->max;
                                                      },
    kRangeMembers, 2};

inline const char* const kKindNames[] = {"number", "text"};
inline const uint8_t kKindDefault = 0;
// The tag's enum. Its two names must line up with the two entries of kChoiceVariants, which are
// indexed by the tag value.
inline const SettingProviderEnumInterface kKind = {kKindNames, 2, 1, &kKindDefault};
// The tag's offset is relative to Choice, the base that the union's actions receive.
inline const SettingProviderSetting kKindSetting = {
    "kind", &kKind, nullptr, offsetof(Choice, kind), SettingProviderSettingTypeEnum};
// Refuses negative numbers, so a Choice of kind 0 holding -1 fails validation and cannot be saved.
inline const SettingProviderIntInterface kNumber = {
    [](const SettingProviderSetting*, int32_t value) { return value >= 0; }, 42};
// No validator, so any text of up to 7 bytes loads. The default "-" fills the variant when its key
// is bad.
inline const SettingProviderStringInterface kText = {nullptr, "-", 8};
inline const SettingProviderSetting kNumberMembers[] = {
    {"number", &kNumber, nullptr, offsetof(Choice, number), SettingProviderSettingTypeInt},
};
inline const SettingProviderSetting kTextMembers[] = {
    {"text", &kText, nullptr, offsetof(Choice, text), SettingProviderSettingTypeString},
};
inline const SettingProviderStructInterface kNumberVariant = {nullptr, kNumberMembers, 1};
inline const SettingProviderStructInterface kTextVariant = {nullptr, kTextMembers, 1};
// Nameless variants at offset 0: their members are written beside "kind" in the union's object,
// and they read memory at their own offsets within Choice.
inline const SettingProviderSetting kChoiceVariants[] = {
    {nullptr, &kNumberVariant, nullptr, 0, SettingProviderSettingTypeStruct},
    {nullptr, &kTextVariant, nullptr, 0, SettingProviderSettingTypeStruct},
};
inline const SettingProviderUnionInterface kChoice = {&kKindSetting, kChoiceVariants};

inline const Point kPointDefault = {1, 1};
// The validator wants both coordinates positive. The serializer and parser turn the point into the
// text "x,y" and back.
inline const SettingProviderCustomInterface kPoint = {[](const SettingProviderSetting*, const void* value) {
                                                          auto* point = static_cast<const Point*>(value);
                                                          return point->x > 0 && point->y > 0;
                                                      },
    [](const SettingProviderSetting*, const void* value, MivoString* text) {
        auto* point = static_cast<const Point*>(value);
        // Casts to long so that %ld matches the argument type on every platform.
        mivo_string_cat_printf(text, "%ld,%ld", (long)point->x, (long)point->y);
        return true;
    },
    [](const SettingProviderSetting*, const char* text, void* value) {
        auto* point = static_cast<Point*>(value);
        long x, y;
        int end = 0;
        // %n records how many characters were consumed, so trailing text such as "3,4x" is
        // refused. "3;4" fails earlier because sscanf converts only one number.
        if(sscanf(text, "%ld,%ld%n", &x, &y, &end) != 2 || text[end] != '\0') return false;
        point->x = (int32_t)x;
        point->y = (int32_t)y;
        return true;
    },
    &kPointDefault, sizeof(Point)};

inline const RawThing kRawDefault = {1};
inline const SettingProviderRawInterface kRaw = {
    [](const SettingProviderSetting*, const void* value) { return static_cast<const RawThing*>(value)->a >= 0; },
    [](const SettingProviderSetting*, const void* value, cJSON* json) {
        // Writes into the fresh object that raw_save or raw_reset creates and then places under
        // "raw".
        cJSON_AddNumberToObject(json, "a", static_cast<const RawThing*>(value)->a);
        return true;
    },
    [](const SettingProviderSetting*, const cJSON* json, void* value) {
        const cJSON* a = cJSON_GetObjectItemCaseSensitive(json, "a");
        // A missing or non-numeric "a" makes the whole raw value fall back, as {"b":7} does.
        if(!cJSON_IsNumber(a)) return false;
        static_cast<RawThing*>(value)->a = (int32_t)a->valuedouble;
        return true;
    },
    &kRawDefault, sizeof(RawThing)};

// struct_save walks this array in order and appends keys, so this order is the key order of every
// saved or reset JSON text.
inline const SettingProviderSetting kMembers[] = {
    {"flag", &kFlag, nullptr, offsetof(TestSettings, flag), SettingProviderSettingTypeBool},
    {"level", &kLevel, kLevelRange, offsetof(TestSettings, level), SettingProviderSettingTypeInt},
    {"ratio", &kRatio, nullptr, offsetof(TestSettings, ratio), SettingProviderSettingTypeFloat},
    {"name", &kName, nullptr, offsetof(TestSettings, name), SettingProviderSettingTypeString},
    {"security", &kSecurity, nullptr, offsetof(TestSettings, security), SettingProviderSettingTypeEnum},
    {"wide", &kWide, nullptr, offsetof(TestSettings, wide), SettingProviderSettingTypeEnum},
    {"range", &kRange, nullptr, offsetof(TestSettings, range), SettingProviderSettingTypeStruct},
    {"choice", &kChoice, nullptr, offsetof(TestSettings, choice), SettingProviderSettingTypeUnion},
    {"point", &kPoint, nullptr, offsetof(TestSettings, point), SettingProviderSettingTypeCustom},
    {"raw", &kRaw, nullptr, offsetof(TestSettings, raw), SettingProviderSettingTypeRaw},
};
// The count is taken from the array, so adding a member needs no separate constant.
inline const SettingProviderStructInterface kRoot = {nullptr, kMembers, sizeof(kMembers) / sizeof(kMembers[0])};
// A nameless root at offset 0: it uses the given top-level object directly and addresses
// TestSettings from its start.
inline const SettingProviderSetting test_root = {nullptr, &kRoot, nullptr, 0, SettingProviderSettingTypeStruct};

// The exact text that a reset, or a load of an empty object, produces. Keys follow kMembers and
// the union's variant key follows its tag.
inline const char* kDefaultJson =
    R"({"flag":false,"level":1,"ratio":0.5,"name":"dflt","security":"wpa2","wide":"second",)"
    R"("range":{"min":0,"max":10},"choice":{"kind":"number","number":42},"point":"1,1","raw":{"a":1}})";

// Starts from zero-initialized storage, so flag stays false and unused bytes are zero. It mirrors
// kDefaultJson field for field.
inline TestSettings default_settings() {
    TestSettings settings = {};
    settings.level = 1;
    settings.ratio = 0.5f;
    strcpy(settings.name, "dflt");
    settings.security = 1;
    settings.wide = 1;
    settings.range = {0, 10};
    settings.choice.kind = 0;
    settings.choice.number = 42;
    settings.point = {1, 1};
    settings.raw = {1};
    return settings;
}

// Every field differs from its default, matching kStored in the tests. Any key that loads wrongly
// therefore shows up as a difference.
inline TestSettings stored_settings() {
    TestSettings settings = {};
    settings.flag = true;
    settings.level = 2;
    settings.ratio = 0.25f;
    strcpy(settings.name, "ab");
    settings.security = 2;
    settings.wide = 2;
    settings.range = {-4, 9};
    settings.choice.kind = 1;
    strcpy(settings.choice.text, "hey");
    settings.point = {3, 4};
    settings.raw = {7};
    return settings;
}

} // namespace sp_test
