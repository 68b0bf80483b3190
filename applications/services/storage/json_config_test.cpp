// JsonConfig against the storage service on a test card.
#include "storage/json_config.h"

#include <gtest/gtest.h>

#include <string>

#include "mivo/core/core.h"
#include "test_support/test_card.h"

namespace {

// Every test reads and writes this one settings file on its own test card.
constexpr const char* kPath = "/ext/settings.json";

// gtest builds a new fixture for each test, so each test starts with a fresh card and no leftover
// settings file.
class JsonConfigTest : public testing::Test {
protected:
    test::TestCard card;

    std::string file() const {
        return card.read(kPath);
    }
    // The expected values below are whitespace-free literals, so compact() makes layout
    // irrelevant; file() keeps the raw text for the tests where layout is the point.
    std::string compact() const {
        return test::compact_json(file());
    }
};

// The existing member is kept, the missing "mode" with default 2 is added after it, and the
// missing "level" without a default is not added at all.
TEST_F(JsonConfigTest, DefaultsOfMissingKeysAreReturnedAndWrittenBack) {
    card.write(kPath, R"({"kept": "yes"})");
    JsonConfig* config = json_config_alloc();
    ASSERT_EQ(json_config_open(config, kPath), JsonConfigStatusOk);

    int32_t mode = 7;
    const int32_t mode_default = 2;
    // The 7 already in mode is overwritten by the default 2, and the call still reports Missing.
    EXPECT_EQ(json_config_read_int(config, "mode", &mode, &mode_default), JsonConfigStatusMissing);
    EXPECT_EQ(mode, 2);
    // Without a default the output is left as it was and nothing is added.
    float level = 0.5f;
    EXPECT_EQ(json_config_read_number(config, "level", &level, nullptr), JsonConfigStatusMissing);
    EXPECT_EQ(level, 0.5f);
    MivoString* kept = mivo_string_alloc();
    // "kept" is present as a string, so the fallback "no" is ignored and the status is Ok.
    EXPECT_EQ(json_config_read_str(config, "kept", kept, "no"), JsonConfigStatusOk);
    EXPECT_STREQ(mivo_string_get_cstr(kept), "yes");
    mivo_string_free(kept);

    EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
    // The new member follows the ones already in the file, in the order it was added.
    EXPECT_EQ(compact(), R"({"kept":"yes","mode":2})");
    // Formatted one member per line, and the temporary file is gone.
    EXPECT_NE(file().find("\n"), std::string::npos);
    // card.read reports a file that does not exist this way. This checks that the rename left no
    // temporary file behind.
    EXPECT_EQ(card.read(std::string(kPath) + ".tmp"), "<absent>");
}

// Every case opens as Missing. Free still returns Ok and writes "{}", so the empty object counts
// as a pending change.
TEST_F(JsonConfigTest, UnusableFilesStartEmptyAndAreRewrittenOnFree) {
    struct Case {
        const char* name;
        const char* content; // null: no file at all
    };
    const Case cases[] = {
        {"absent", nullptr},
        {"empty", ""},
        {"unparsable", "{\"volume\": "},
        {"not an object", "[1, 2]"},
        {"bare number", "0.5"},
    };
    // All cases share one card, so each case first sets or removes the file. SCOPED_TRACE names
    // the case that fails.
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if(c.content) {
            card.write(kPath, c.content);
        } else {
            card.remove(kPath);
        }
        JsonConfig* config = json_config_alloc();
        EXPECT_EQ(json_config_open(config, kPath), JsonConfigStatusMissing);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
        EXPECT_EQ(compact(), "{}");
    }
}

// Reading a present member of the right type is not a change, so free leaves the file byte for
// byte as it was.
TEST_F(JsonConfigTest, UnchangedObjectIsNotWritten) {
    // Odd spacing survives only if the file is left alone.
    const std::string original = "{ \"volume\" :   0.25 }";
    card.write(kPath, original);
    JsonConfig* config = json_config_alloc();
    ASSERT_EQ(json_config_open(config, kPath), JsonConfigStatusOk);
    float volume = 0;
    const float fallback = 1.0f;
    EXPECT_EQ(json_config_read_number(config, "volume", &volume, &fallback), JsonConfigStatusOk);
    EXPECT_EQ(volume, 0.25f);
    EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
    EXPECT_EQ(file(), original);
}

// A write replaces a member whatever its old type, and "d" is new. "c" is first overwritten with a
// string and then read as an int, which counts as missing. Its default 9 ends up last, after "d",
// so storing a default does not keep the member's old place.
TEST_F(JsonConfigTest, WritesReplaceMembersOfAnyType) {
    card.write(kPath, R"({"a": "text", "b": 1, "c": true})");
    JsonConfig* config = json_config_alloc();
    ASSERT_EQ(json_config_open(config, kPath), JsonConfigStatusOk);
    json_config_write_int(config, "a", -5);
    json_config_write_number(config, "b", 0.33f);
    json_config_write_str(config, "c", "on");
    json_config_write_bool(config, "d", false);
    // A read of the wrong type counts as missing and its default replaces the member.
    int32_t c_value = 0;
    const int32_t c_default = 9;
    EXPECT_EQ(json_config_read_int(config, "c", &c_value, &c_default), JsonConfigStatusMissing);
    EXPECT_EQ(c_value, 9);
    EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
    // 0.33f is kept as the decimal it was given as, not as its 17-digit double.
    EXPECT_EQ(compact(), R"({"a":-5,"b":0.33,"d":false,"c":9})");
}

// Numbers beyond the int32 range clamp to its limits, and a fraction is dropped (2.9 gives 2). All
// three reads report Ok, not Missing, and no fallback is involved.
TEST_F(JsonConfigTest, IntegersSaturateToThirtyTwoBits) {
    card.write(kPath, R"({"big": 1e12, "small": -1e12, "frac": 2.9})");
    JsonConfig* config = json_config_alloc();
    ASSERT_EQ(json_config_open(config, kPath), JsonConfigStatusOk);
    int32_t value = 0;
    EXPECT_EQ(json_config_read_int(config, "big", &value, nullptr), JsonConfigStatusOk);
    EXPECT_EQ(value, INT32_MAX);
    EXPECT_EQ(json_config_read_int(config, "small", &value, nullptr), JsonConfigStatusOk);
    EXPECT_EQ(value, INT32_MIN);
    EXPECT_EQ(json_config_read_int(config, "frac", &value, nullptr), JsonConfigStatusOk);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
}

// Each helper opens, acts and frees on its own. The first read creates the file holding the
// default 1, and later writes add or replace members in order.
TEST_F(JsonConfigTest, OneShotHelpers) {
    float value = 0;
    const float fallback = 1.0f;
    EXPECT_EQ(json_config_read_single_number(kPath, "volume", &value, &fallback), JsonConfigStatusMissing);
    EXPECT_EQ(value, 1.0f);
    EXPECT_EQ(compact(), R"({"volume":1})");

    EXPECT_EQ(json_config_write_single_number(kPath, "volume", 0.5f), JsonConfigStatusOk);
    EXPECT_EQ(json_config_write_single_int(kPath, "mode", 3), JsonConfigStatusOk);
    EXPECT_EQ(json_config_write_single_str(kPath, "key", "1234"), JsonConfigStatusOk);
    EXPECT_EQ(compact(), R"({"volume":0.5,"mode":3,"key":"1234"})");
    EXPECT_EQ(json_config_read_single_number(kPath, "volume", &value, &fallback), JsonConfigStatusOk);
    EXPECT_EQ(value, 0.5f);
}

// With a folder at the path, the read reports Error but still hands back the fallback 1.0. The
// write also fails, and the folder's content is untouched.
TEST_F(JsonConfigTest, UnreachableFileIsAnErrorAndGivesTheDefault) {
    // A folder where the file should be cannot be read or replaced.
    card.write(std::string(kPath) + "/inner", "x");
    float value = 0;
    const float fallback = 1.0f;
    EXPECT_EQ(json_config_read_single_number(kPath, "volume", &value, &fallback), JsonConfigStatusError);
    EXPECT_EQ(value, 1.0f);
    EXPECT_EQ(json_config_write_single_int(kPath, "mode", 3), JsonConfigStatusError);
    EXPECT_EQ(card.read(std::string(kPath) + "/inner"), "x");
}

} // namespace
