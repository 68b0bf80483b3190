// The descriptor tree over JSON objects: per-type loading with fallbacks, saving with
// validation, defaults, and the malformed-descriptor checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mivo/core/core.h"
#include "setting_provider_internal.h"
#include "setting_provider_test_tree.h"
#include "test_support/log_capture.h"

namespace {

using namespace sp_test;

// Unformatted output makes the comparisons exact string compares. The buffer comes from cJSON's
// allocator, so it goes back through cJSON_free.
std::string print(const cJSON* json) {
    char* text = cJSON_PrintUnformatted(json);
    std::string result(text);
    cJSON_free(text);
    return result;
}

// Records a test failure naming the bad text but still returns null, so the calling test goes on.
cJSON* parse(const char* text) {
    cJSON* json = cJSON_Parse(text);
    EXPECT_NE(json, nullptr) << text;
    return json;
}

// Every key of the test tree holding a non-default value.
const char* kStored = R"({"flag":true,"level":2,"ratio":0.25,"name":"ab","security":"wpa3","wide":"third",)"
                      R"("range":{"min":-4,"max":9},"choice":{"kind":"text","text":"hey"},"point":"3,4",)"
                      R"("raw":{"a":7}})";

// Every key is missing, so each member's load fails and resets to its default. Filling memory with
// 0x5a exposes any field the reset skipped. The JSON object gains every default key in kMembers
// order.
TEST(SettingTreeTest, EmptyObjectYieldsEveryDefaultInMemoryAndJson) {
    cJSON* json = cJSON_CreateObject();
    TestSettings settings;
    memset(&settings, 0x5a, sizeof(settings));
    EXPECT_EQ(setting_provider_load_setting(json, &test_root, &settings), SettingLoadResultFallback);
    EXPECT_EQ(settings, default_settings());
    EXPECT_EQ(print(json), kDefaultJson);
    cJSON_Delete(json);
}

// Valid values give Ok and leave the JSON text byte for byte as it was.
TEST(SettingTreeTest, StoredValuesLoadUnchanged) {
    cJSON* json = parse(kStored);
    TestSettings settings = {};
    EXPECT_EQ(setting_provider_load_setting(json, &test_root, &settings), SettingLoadResultOk);
    EXPECT_EQ(settings, stored_settings());
    EXPECT_EQ(print(json), kStored);
    cJSON_Delete(json);
}

// One bad key costs only that key (or the enclosing struct/union where the Part says
// so); the JSON gets the default too so that the rewrite repairs the file.
struct BadValueCase {
    const char* key;
    const char* bad_json;
    const char* expected_json; // the key's value after the load
};

// Worked cases. "1e400" parses as infinity and "2147483648" is one above INT32_MAX, so both are
// refused. "1e39" exceeds the float maximum. {"min":-4} loses only max, and -4 <= 10 passes the
// struct check. {"min":5,"max":1} loads both members but fails the range validator, so the whole
// struct resets. "kind":"text" with "text":7 keeps the tag and resets only the variant.
const BadValueCase kBadValues[] = {
    {"flag", "1", "false"},
    {"flag", "\"true\"", "false"},
    {"level", "4", "1"},
    {"level", "\"2\"", "1"},
    {"level", "1e400", "1"},
    {"level", "-1e400", "1"},
    {"level", "2147483648", "1"},
    {"ratio", "1e400", "0.5"},
    {"ratio", "1e39", "0.5"},
    {"ratio", "-3", "0.5"},
    {"ratio", "null", "0.5"},
    {"name", "\"1234567\"", "\"1234567\""}, // max_size - 1 bytes: fits
    {"name", "\"12345678\"", "\"dflt\""},
    {"name", "\"has space\"", "\"dflt\""},
    {"name", "5", "\"dflt\""},
    {"security", "\"WPA2\"", "\"wpa2\""},
    {"security", "\"wep\"", "\"wpa2\""},
    {"security", "0", "\"wpa2\""},
    {"wide", "\"First\"", "\"second\""},
    {"range", "{\"min\":5,\"max\":1}", "{\"min\":0,\"max\":10}"},
    {"range", "{\"min\":-4}", "{\"min\":-4,\"max\":10}"},
    {"range", "[1,2]", "{\"min\":0,\"max\":10}"},
    {"choice", "{\"kind\":\"bogus\",\"text\":\"hey\"}", "{\"kind\":\"number\",\"number\":42}"},
    {"choice", "{\"text\":\"hey\"}", "{\"kind\":\"number\",\"number\":42}"},
    {"choice", "{\"kind\":\"text\",\"text\":7}", "{\"kind\":\"text\",\"text\":\"-\"}"},
    {"choice", "\"text\"", "{\"kind\":\"number\",\"number\":42}"},
    {"point", "\"3;4\"", "\"1,1\""},
    {"point", "\"-1,4\"", "\"1,1\""},
    {"raw", "{\"b\":7}", "{\"a\":1}"},
    {"raw", "{\"a\":-7}", "{\"a\":1}"},
};

// Each case swaps one key of kStored for bad JSON, then compares the repaired text with kStored
// carrying the expected value. Reloading the repaired text must give Ok and the same memory. Only
// "1234567", where bad equals expected, stays Ok.
TEST(SettingTreeTest, BadValueFallsBackAloneTable) {
    for(const BadValueCase& bad : kBadValues) {
        SCOPED_TRACE(std::string(bad.key) + "=" + bad.bad_json);
        cJSON* json = parse(kStored);
        // The replace call takes ownership of the parsed item, so it is never deleted separately.
        cJSON_ReplaceItemInObjectCaseSensitive(json, bad.key, parse(bad.bad_json));
        TestSettings settings = {};
        SettingLoadResult result = setting_provider_load_setting(json, &test_root, &settings);

        cJSON* expected = parse(kStored);
        cJSON_ReplaceItemInObjectCaseSensitive(expected, bad.key, parse(bad.expected_json));
        EXPECT_EQ(print(json), print(expected));
        // Memory agrees with the repaired JSON, key for key.
        cJSON* reloaded_json = parse(print(json).c_str());
        TestSettings reloaded = {};
        EXPECT_EQ(setting_provider_load_setting(reloaded_json, &test_root, &reloaded), SettingLoadResultOk);
        EXPECT_EQ(settings, reloaded);
        bool unchanged = strcmp(bad.bad_json, bad.expected_json) == 0;
        // A changed key means at least one fallback happened, so the root reports Fallback rather
        // than Ok.
        EXPECT_EQ(result, unchanged ? SettingLoadResultOk : SettingLoadResultFallback);
        cJSON_Delete(reloaded_json);
        cJSON_Delete(expected);
        cJSON_Delete(json);
    }
}

// Saving into an empty object must reproduce kStored exactly, key order included, and loading that
// text must give back the same memory.
TEST(SettingTreeTest, SaveWritesEveryKeyInOrderAndRoundTrips) {
    cJSON* json = cJSON_CreateObject();
    TestSettings settings = stored_settings();
    ASSERT_TRUE(setting_provider_save_setting(json, &test_root, &settings));
    EXPECT_EQ(print(json), kStored);
    TestSettings loaded = {};
    EXPECT_EQ(setting_provider_load_setting(json, &test_root, &loaded), SettingLoadResultOk);
    EXPECT_EQ(loaded, settings);
    cJSON_Delete(json);
}

// Each case spoils one field of a valid default set. Both validate and save must refuse it.
TEST(SettingTreeTest, SaveRefusesAnyInvalidValue) {
    struct Case {
        const char* what;
        void (*spoil)(TestSettings*);
    };
    const Case cases[] = {
        {"int out of range", [](TestSettings* s) { s->level = 4; }},
        {"float not finite", [](TestSettings* s) { s->ratio = 1.0f / 0.0f; }},
        {"float refused", [](TestSettings* s) { s->ratio = -1.0f; }},
        {"string unterminated", [](TestSettings* s) { memset(s->name, 'x', sizeof(s->name)); }},
        {"string refused", [](TestSettings* s) { strcpy(s->name, "a b"); }},
        {"enum outside map", [](TestSettings* s) { s->security = 3; }},
        {"wide enum outside map", [](TestSettings* s) { s->wide = 0x0100; }},
        {"struct refused",
            [](TestSettings* s) {
                s->range = {3, 2};
            }},
        {"union tag outside map", [](TestSettings* s) { s->choice.kind = 2; }},
        {"union variant refused", [](TestSettings* s) { s->choice.number = -1; }},
        {"custom refused",
            [](TestSettings* s) {
                s->point = {0, 5};
            }},
        {"raw refused", [](TestSettings* s) { s->raw.a = -1; }},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSettings settings = default_settings();
        c.spoil(&settings);
        // Validate and save are checked separately because they reach the validators by different
        // paths: save checks a struct's callback before its members, validate checks it after.
        EXPECT_FALSE(setting_provider_validate(&test_root, &settings));
        cJSON* json = cJSON_CreateObject();
        EXPECT_FALSE(setting_provider_save_setting(json, &test_root, &settings));
        cJSON_Delete(json);
    }
    // The unspoiled defaults must pass, so the refusals above come from the spoiled field alone.
    TestSettings settings = default_settings();
    EXPECT_TRUE(setting_provider_validate(&test_root, &settings));
}

// A null base resets only the JSON. A second reset with memory must also fill every field with its
// default.
TEST(SettingTreeTest, ResetWithoutMemoryWritesOnlyJson) {
    cJSON* json = parse(kStored);
    setting_provider_reset_setting(json, &test_root, nullptr);
    EXPECT_EQ(print(json), kDefaultJson);
    TestSettings settings = stored_settings();
    setting_provider_reset_setting(json, &test_root, &settings);
    EXPECT_EQ(settings, default_settings());
    cJSON_Delete(json);
}

TEST(SettingTreeTest, AnonymousStructMergesIntoEnclosingObject) {
    // The union's variants are anonymous: their keys sit beside the tag.
    cJSON* json = cJSON_CreateObject();
    TestSettings settings = stored_settings();
    ASSERT_TRUE(setting_provider_save_setting(json, &test_root, &settings));
    const cJSON* choice = cJSON_GetObjectItemCaseSensitive(json, "choice");
    // The variant's "text" key sits beside "kind", with no nested object of its own.
    EXPECT_EQ(print(choice), R"({"kind":"text","text":"hey"})");
    cJSON_Delete(json);
}

// Conversion truncates toward zero (1.9 gives 1, -1.9 gives -1) and refuses anything outside
// int32, non-finite values and non-numbers. The preset 12345 is checked only when the value fits.
TEST(SettingTreeTest, NumbersOutsideTheTargetAreRefused) {
    struct Case {
        const char* json;
        bool fits;
        int32_t value;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"-1", true, -1},
        {"2147483647", true, INT32_MAX},
        {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"1.9", true, 1},
        {"-1.9", true, -1},
        {"1e400", false, 0},
        {"-1e400", false, 0},
        {"\"1\"", false, 0},
        {"true", false, 0},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.json);
        cJSON* item = parse(c.json);
        int32_t value = 12345;
        EXPECT_EQ(setting_provider_json_to_i32(item, &value), c.fits);
        if(c.fits) {
            EXPECT_EQ(value, c.value);
        }
        cJSON_Delete(item);
    }
}

TEST(SettingTreeTest, TextValuesNeverReachTheLog) {
    // Regression: invalid strings and defaults were printed in the clear, and some
    // strings are passphrases.
    test::LogCapture capture(MivoLogLevelTrace);
    cJSON* json = parse(kStored);
    cJSON_ReplaceItemInObjectCaseSensitive(json, "name", cJSON_CreateString("s3cr3t-pass"));
    TestSettings settings = {};
    // "s3cr3t-pass" is 11 bytes, at or above max_size 8, so the load falls back. Only the byte
    // count may be logged.
    setting_provider_load_setting(json, &test_root, &settings);
    strcpy(settings.name, "s3 cr");
    cJSON* out = cJSON_CreateObject();
    // "s3 cr" contains a space, so the name validator refuses it and save logs a warning.
    EXPECT_FALSE(setting_provider_save_setting(out, &test_root, &settings));
    setting_provider_reset_setting(out, &test_root, nullptr);
    std::string log = capture.text();
    EXPECT_NE(log.find("\"name\""), std::string::npos) << log; // the lines were printed
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3 cr"), std::string::npos) << log;
    // "dflt" would appear only if the reset logged the default's text.
    EXPECT_EQ(log.find("dflt"), std::string::npos) << log;
    cJSON_Delete(out);
    cJSON_Delete(json);
}

const SettingProviderIntInterface kIntInterface = {nullptr, 0};
// The default 0 fails its own validator (value > 0), so a reset trips int_reset's check.
const SettingProviderIntInterface kBadDefaultInterface = {
    [](const SettingProviderSetting*, int32_t value) { return value > 0; }, 0};

// Each descriptor breaks one rule and must end the process with code 4. Only structs and unions
// may be nameless. The interface must be set. Type 9 is beyond the type table. The bad default
// shows up only on reset.
TEST(SettingTreeDeathTest, MalformedDescriptorsAreCheckFailures) {
    const SettingProviderSetting unnamed_int = {nullptr, &kIntInterface, nullptr, 0, SettingProviderSettingTypeInt};
    const SettingProviderSetting no_interface = {"x", nullptr, nullptr, 0, SettingProviderSettingTypeInt};
    const SettingProviderSetting bad_type = {"x", &kIntInterface, nullptr, 0, (SettingProviderSettingType)9};
    const SettingProviderSetting bad_default = {"x", &kBadDefaultInterface, nullptr, 0, SettingProviderSettingTypeInt};
    int32_t value = 0;
    cJSON* json = cJSON_CreateObject();
    EXPECT_EXIT(
        setting_provider_load_setting(json, &unnamed_int, &value), testing::ExitedWithCode(4), "mivo_check failed");
    EXPECT_EXIT(
        setting_provider_load_setting(json, &no_interface, &value), testing::ExitedWithCode(4), "mivo_check failed");
    EXPECT_EXIT(
        setting_provider_save_setting(json, &bad_type, &value), testing::ExitedWithCode(4), "mivo_check failed");
    EXPECT_EXIT(
        setting_provider_reset_setting(json, &bad_default, nullptr), testing::ExitedWithCode(4), "mivo_check failed");
    cJSON_Delete(json);
}

} // namespace
