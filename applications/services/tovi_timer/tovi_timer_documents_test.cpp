// Profile and snapshot documents: what reads, what is valid, exact compact output
// and round trips.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mivo/core/core.h"
#include "tovi_timer/tovi_timer_config.h"
#include "tovi_timer/tovi_timer_json.h"
#include "tovi_timer/tovi_timer_profile.h"
#include "tovi_timer/tovi_timer_snapshot.h"
#include "tovi_timer/tovi_timer_test_support.h"

namespace {

using namespace tovi_timer_test;

// Thirty-six characters in the 8-4-4-4-12 hyphen layout, mixing lower- and upper-case hex.
// kIntervalSnapshot repeats this same text, so profile and snapshot cases share one known-good id.
const char* kCardId = "0123abcd-4567-89ef-ABCD-0123456789ab";

// Passes the string's bytes with an explicit length, so each case reaches the deserializer exactly
// as built. The return value alone reports whether the text could be read.
bool read_profile(const std::string& text, ToviTimerProfile* profile) {
    return tovi_timer_profile_deserialize(text.data(), text.size(), profile);
}

bool read_snapshot(const std::string& text, ToviTimerSnapshot* snapshot) {
    return tovi_timer_snapshot_deserialize(text.data(), text.size(), snapshot);
}

// Complete interval timer settings with all five keys. kApp below holds all three app keys, and
// the readability cases drop or alter one key at a time from these.
const std::string kInterval = R"({"type":"INTERVAL","interval_work_ms":1200000,"interval_rest_ms":300000,)"
                              R"("interval_work_cycles_count":3,"is_autostart_enabled":false})";
const std::string kApp = R"({"theme":"tovi","show_work_phase_only":false,"trigger_smart_home":true})";

// Builds a complete profile document from parts. An empty app string omits the tovi_bar_settings
// key entirely, unlike "null". The id and timestamp arguments are pasted in raw, with the default
// id carrying its own quotes, so cases can put in a number, a quoted timestamp or an id of another
// length.
std::string profile_doc(const std::string& timer = kInterval, const std::string& app = kApp,
    const std::string& id = std::string("\"") + kCardId + "\"", const std::string& timestamp = "1700000000000") {
    std::string text = R"({"sort_order":2,"title":"Deep work","id":)" + id + R"(,"timer_settings":)" + timer;
    if(!app.empty()) text += R"(,"tovi_bar_settings":)" + app;
    return text + R"(,"profile_timestamp_ms":)" + timestamp + "}";
}

// Readability is separate from validity. For example, a 35-character id reads here but fails
// tovi_timer_profile_is_valid. Reading rejects a 65-byte theme rather than cutting it, while an
// overlong title is cut (see below).
TEST(ToviTimerDocumentsTest, ProfileReadabilityTable) {
    struct Case {
        const char* what;
        std::string text;
        bool readable;
    };
    // Rules these cases fix. App settings may be null or absent but not partial. Type names match
    // case-sensitively, so "infinite" fails. Every interval key is required. Numbers must be JSON
    // numbers, not strings. Unknown keys, and a total on an INFINITE timer, are ignored.
    const Case cases[] = {
        {"complete", profile_doc(), true},
        {"app settings null", profile_doc(kInterval, "null"), true},
        {"app settings absent", profile_doc(kInterval, ""), true},
        {"app settings incomplete", profile_doc(kInterval, R"({"theme":"x"})"), false},
        {"app theme not a string",
            profile_doc(kInterval, R"({"theme":1,"show_work_phase_only":false,"trigger_smart_home":true})"), false},
        {"app theme 64 bytes",
            profile_doc(kInterval, R"({"theme":")" + std::string(64, 't') +
                                       R"(","show_work_phase_only":false,"trigger_smart_home":true})"),
            true},
        {"app theme 65 bytes",
            profile_doc(kInterval, R"({"theme":")" + std::string(65, 't') +
                                       R"(","show_work_phase_only":false,"trigger_smart_home":true})"),
            false},
        {"simple without total", profile_doc(R"({"type":"SIMPLE"})"), false},
        {"simple total as string", profile_doc(R"({"type":"SIMPLE","total_time_ms":"5"})"), false},
        {"infinite with extra keys", profile_doc(R"({"type":"INFINITE","total_time_ms":5,"x":[]})"), true},
        {"unknown type", profile_doc(R"({"type":"infinite"})"), false},
        {"interval without autostart",
            profile_doc(
                R"({"type":"INTERVAL","interval_work_ms":1,"interval_rest_ms":1,"interval_work_cycles_count":2})"),
            false},
        {"timer settings missing", R"({"sort_order":2,"title":"t","id":"x","profile_timestamp_ms":1})", false},
        {"timestamp as string", profile_doc(kInterval, kApp, std::string("\"") + kCardId + "\"", "\"1700000000000\""),
            false},
        {"id of 37 characters", profile_doc(kInterval, kApp, std::string("\"") + kCardId + "0\""), false},
        {"id of 35 characters", profile_doc(kInterval, kApp, std::string("\"") + std::string(kCardId, 35) + "\""),
            true},
        {"id as number", profile_doc(kInterval, kApp, "5"), false},
        {"not an object", "[]", false},
        {"not JSON", "{\"sort_order\":", false},
    };
    // Each case starts from a zeroed profile, so no case depends on fields left by an earlier one.
    // The failing text is printed next to the trace.
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToviTimerProfile profile = {};
        EXPECT_EQ(read_profile(c.text, &profile), c.readable) << c.text;
    }
}

// App settings are given as null here, so the check at the end shows what a null value leaves in
// app_config.
TEST(ToviTimerDocumentsTest, ProfileFieldsAsRead) {
    ToviTimerProfile profile = {};
    ASSERT_TRUE(read_profile(profile_doc(kInterval, "null"), &profile));
    EXPECT_EQ(profile.metadata.sort_order, 2);
    EXPECT_STREQ(profile.metadata.title, "Deep work");
    EXPECT_STREQ(profile.metadata.card_id, kCardId);
    EXPECT_EQ(profile.timer_config.mode, ToviTimerModeInterval);
    EXPECT_EQ(profile.timer_config.interval.work_time_ms, 1200000u);
    EXPECT_EQ(profile.timer_config.interval.rest_time_ms, 300000u);
    EXPECT_EQ(profile.timer_config.interval.cycles_count, 3u);
    // The timestamp is an int64 literal above the 32-bit range, so it checks the whole 64-bit
    // value is read.
    EXPECT_EQ(profile.timestamp_ms, 1700000000000);
    // null app settings clear the app config.
    EXPECT_STREQ(profile.app_config.theme_name, "");
    EXPECT_FALSE(profile.app_config.is_smart_home_enabled);
    EXPECT_FALSE(profile.app_config.is_show_work_only_enabled);
}

// Each getter converts the JSON double by truncating toward zero and clamping to the target type's
// range, rather than overflowing.
TEST(ToviTimerDocumentsTest, NumbersSaturateInsteadOfOverflowing) {
    // Regression: out-of-range doubles were converted with undefined behaviour.
    struct Case {
        const char* number;
        uint32_t as_u32;
        int32_t as_i32;
        int64_t as_i64;
    };
    // Traced rows: "1.9" truncates to 1 and "-1.9" to -1, which the unsigned getter clamps to 0.
    // "4294967296" is one past UINT32_MAX, so u32 clamps to UINT32_MAX and i32 to INT32_MAX, while
    // i64 keeps it. "9223372036854775808" is 2^63, one past INT64_MAX, so i64 clamps.
    const Case cases[] = {
        {"-5", 0, -5, -5},
        {"1.9", 1, 1, 1},
        {"-1.9", 0, -1, -1},
        {"4294967295", UINT32_MAX, INT32_MAX, 4294967295},
        {"4294967296", UINT32_MAX, INT32_MAX, 4294967296},
        {"-2147483649", 0, INT32_MIN, -2147483649},
        {"1e400", UINT32_MAX, INT32_MAX, INT64_MAX},
        {"-1e400", 0, INT32_MIN, INT64_MIN},
        {"9223372036854775808", UINT32_MAX, INT32_MAX, INT64_MAX},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.number);
        // Wraps the number under key "n" so each getter reads it the same way a document field is
        // read. cJSON must accept even "1e400" for this to proceed.
        cJSON* json = cJSON_Parse((std::string("{\"n\":") + c.number + "}").c_str());
        ASSERT_NE(json, nullptr);
        // A sentinel of 7 that no row expects, so each EXPECT shows the getter really wrote the
        // result.
        uint32_t u32 = 7;
        int32_t i32 = 7;
        int64_t i64 = 7;
        // Every row must still read successfully. An out-of-range number clamps instead of being
        // rejected.
        ASSERT_TRUE(tovi_timer_json_get_u32(json, "n", &u32));
        ASSERT_TRUE(tovi_timer_json_get_i32(json, "n", &i32));
        ASSERT_TRUE(tovi_timer_json_get_i64(json, "n", &i64));
        EXPECT_EQ(u32, c.as_u32);
        EXPECT_EQ(i32, c.as_i32);
        EXPECT_EQ(i64, c.as_i64);
        cJSON_Delete(json);
    }
}

TEST(ToviTimerDocumentsTest, OverlongTitleIsCutOnACharacterBoundary) {
    // Regression: a cut at byte 128 split a two-byte character.
    std::string title = "a";
    // Builds a 201-byte title: one ASCII byte followed by 100 two-byte characters.
    for(int i = 0; i < 100; i++) title += "\xC3\xA9"; // é
    ToviTimerProfile profile = {};
    ASSERT_TRUE(read_profile(R"({"sort_order":0,"title":")" + title +
                                 R"(","id":"x","timer_settings":{"type":"INFINITE"},"profile_timestamp_ms":0})",
        &profile));
    // 1 + 63 * 2 = 127 bytes fit; the 64th "é" would need bytes 127 and 128.
    EXPECT_EQ(strlen(profile.metadata.title), 127u);
    EXPECT_EQ(std::string(profile.metadata.title), title.substr(0, 127));
    // A 4-byte buffer leaves room for 3 text bytes plus the terminator.
    char buffer[4];
    // "€" takes three bytes starting at byte 2, so only one of them would fit. The whole character
    // is dropped, leaving "ab".
    tovi_timer_copy_text_cut(buffer, sizeof(buffer), "ab\xE2\x82\xAC"); // "ab€"
    EXPECT_STREQ(buffer, "ab");
    // Plain ASCII is cut at the byte limit: three of the four letters fit.
    tovi_timer_copy_text_cut(buffer, sizeof(buffer), "abcd");
    EXPECT_STREQ(buffer, "abc");
}

// A zeroed profile made valid by filling in only the id, the theme and an interval config. Sort
// order, title, timestamp and flags stay zero or empty. The interval values are, in order, work,
// rest, cycles and autostart.
ToviTimerProfile valid_profile() {
    ToviTimerProfile profile = {};
    strcpy(profile.metadata.card_id, kCardId);
    strcpy(profile.app_config.theme_name, "tovi");
    profile.timer_config.mode = ToviTimerModeInterval;
    profile.timer_config.interval = {1200000, 300000, 3, false};
    return profile;
}

// Each case applies one change to the valid profile, so a failure points at that single rule.
TEST(ToviTimerDocumentsTest, ProfileValidityTable) {
    struct Case {
        const char* what;
        void (*change)(ToviTimerProfile*);
        bool valid;
    };
    // Bounds these cases fix. Interval cycles run 2 to 35. Work and rest run 300000 to 28800000
    // ms. A simple total runs 0 to 86400000 ms. The id needs a hyphen at index 8, hex digits
    // elsewhere (either case) and exactly 36 characters. A theme may be empty and may contain
    // dots, but not "..", "/" or "\".
    const Case cases[] = {
        {"as is", [](ToviTimerProfile*) {}, true},
        {"cycles 1", [](ToviTimerProfile* p) { p->timer_config.interval.cycles_count = 1; }, false},
        {"cycles 2", [](ToviTimerProfile* p) { p->timer_config.interval.cycles_count = 2; }, true},
        {"cycles 35", [](ToviTimerProfile* p) { p->timer_config.interval.cycles_count = 35; }, true},
        {"cycles 36", [](ToviTimerProfile* p) { p->timer_config.interval.cycles_count = 36; }, false},
        {"work 299999", [](ToviTimerProfile* p) { p->timer_config.interval.work_time_ms = 299999; }, false},
        {"work 300000", [](ToviTimerProfile* p) { p->timer_config.interval.work_time_ms = 300000; }, true},
        {"work 28800000", [](ToviTimerProfile* p) { p->timer_config.interval.work_time_ms = 28800000; }, true},
        {"work 28800001", [](ToviTimerProfile* p) { p->timer_config.interval.work_time_ms = 28800001; }, false},
        {"rest 299999", [](ToviTimerProfile* p) { p->timer_config.interval.rest_time_ms = 299999; }, false},
        {"rest 28800001", [](ToviTimerProfile* p) { p->timer_config.interval.rest_time_ms = 28800001; }, false},
        {"simple 0",
            [](ToviTimerProfile* p) {
                // Replaces the whole config with the simple union member selected, so no interval
                // values remain to be checked.
                p->timer_config = {ToviTimerModeSimple, {.simple = {0}}};
            },
            true},
        {"simple 86400000",
            [](ToviTimerProfile* p) {
                p->timer_config = {ToviTimerModeSimple, {.simple = {86400000}}};
            },
            true},
        {"simple 86400001",
            [](ToviTimerProfile* p) {
                p->timer_config = {ToviTimerModeSimple, {.simple = {86400001}}};
            },
            false},
        {"infinite ignores interval",
            [](ToviTimerProfile* p) {
                // Leaves the interval values out of range on purpose: an infinite timer's validity
                // does not look at them.
                p->timer_config.mode = ToviTimerModeInfinite;
                p->timer_config.interval.cycles_count = 0;
            },
            true},
        {"mode max", [](ToviTimerProfile* p) { p->timer_config.mode = ToviTimerModeMax; }, false},
        {"id uppercase",
            [](ToviTimerProfile* p) { strcpy(p->metadata.card_id, "ABCDEF01-2345-6789-ABCD-EF0123456789"); }, true},
        {"id with _ at 8", [](ToviTimerProfile* p) { p->metadata.card_id[8] = '_'; }, false},
        {"id with - at 9", [](ToviTimerProfile* p) { p->metadata.card_id[9] = '-'; }, false},
        {"id with g", [](ToviTimerProfile* p) { p->metadata.card_id[0] = 'g'; }, false},
        {"id short", [](ToviTimerProfile* p) { p->metadata.card_id[35] = '\0'; }, false},
        {"empty theme", [](ToviTimerProfile* p) { p->app_config.theme_name[0] = '\0'; }, true},
        {"theme with ..", [](ToviTimerProfile* p) { strcpy(p->app_config.theme_name, ".."); }, false},
        {"theme with /", [](ToviTimerProfile* p) { strcpy(p->app_config.theme_name, "a/b"); }, false},
        {"theme with \\", [](ToviTimerProfile* p) { strcpy(p->app_config.theme_name, "a\\b"); }, false},
        {"theme with dots inside", [](ToviTimerProfile* p) { strcpy(p->app_config.theme_name, "v1.2"); }, true},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToviTimerProfile profile = valid_profile();
        c.change(&profile);
        EXPECT_EQ(tovi_timer_profile_is_valid(&profile), c.valid);
    }
}

// The writer emits keys in a fixed order with no whitespace. It escapes the quotes in the title
// but keeps "ï" as raw bytes, and prints INT64_MAX digit for digit, so the comparison is by exact
// text.
TEST(ToviTimerDocumentsTest, ProfileCompactFormAndRoundTripPerMode) {
    ToviTimerProfile profile = valid_profile();
    profile.metadata.sort_order = -3;
    strcpy(profile.metadata.title, "Tïtle \"q\"");
    profile.timestamp_ms = INT64_MAX;
    profile.app_config.is_smart_home_enabled = true;
    EXPECT_EQ(profile_text(profile),
        R"({"sort_order":-3,"title":"Tïtle \"q\"","id":"0123abcd-4567-89ef-ABCD-0123456789ab",)"
        R"("timer_settings":{"type":"INTERVAL","interval_work_ms":1200000,"interval_rest_ms":300000,)"
        R"("interval_work_cycles_count":3,"is_autostart_enabled":false},)"
        R"("tovi_bar_settings":{"theme":"tovi","show_work_phase_only":false,"trigger_smart_home":true},)"
        R"("profile_timestamp_ms":9223372036854775807})");

    // One config per mode, with the simple total at UINT32_MAX and every interval value at an edge
    // its validity range allows.
    const ToviTimerConfig configs[] = {
        {ToviTimerModeInfinite, {}},
        {ToviTimerModeSimple, {.simple = {4294967295u}}},
        {ToviTimerModeInterval, {.interval = {300000, 28800000, 35, true}}},
    };
    for(const ToviTimerConfig& config : configs) {
        // The enum is cast to int so the trace prints the mode number.
        SCOPED_TRACE((int)config.mode);
        ToviTimerProfile original = valid_profile();
        original.timer_config = config;
        original.timestamp_ms = 1734230000123;
        original.app_config.is_show_work_only_enabled = true;
        ToviTimerProfile read = {};
        ASSERT_TRUE(read_profile(profile_text(original), &read));
        // Comparing the rewritten text checks every written field in one step. The checks below
        // name the fields that vary per case.
        EXPECT_EQ(profile_text(read), profile_text(original));
        EXPECT_EQ(read.timer_config.mode, config.mode);
        EXPECT_EQ(read.timestamp_ms, original.timestamp_ms);
        EXPECT_TRUE(read.app_config.is_show_work_only_enabled);
    }
}

// Both factory presets must pass validation. They differ in mode and must not share a card id.
TEST(ToviTimerDocumentsTest, FactoryDefaultsAreValidAndDistinct) {
    ToviTimerSettings tovi;
    ToviTimerSettings custom;
    tovi_timer_settings_get_factory_default(ToviTimerProfileIdTovi, &tovi);
    tovi_timer_settings_get_factory_default(ToviTimerProfileIdCustom, &custom);
    EXPECT_TRUE(tovi_timer_profile_is_valid(&tovi.profile));
    EXPECT_TRUE(tovi_timer_profile_is_valid(&custom.profile));
    EXPECT_EQ(tovi.profile.timer_config.mode, ToviTimerModeInterval);
    EXPECT_EQ(custom.profile.timer_config.mode, ToviTimerModeInfinite);
    EXPECT_STRNE(tovi.profile.metadata.card_id, custom.profile.metadata.card_id);
}

// The body sits under "snapshot" with the timestamp beside it. This text also serves as the
// expected writer output later, so its key order is the writer's order.
const std::string kIntervalSnapshot =
    R"({"snapshot":{"type":"INTERVAL","card_id":"0123abcd-4567-89ef-ABCD-0123456789ab","is_paused":true,)"
    R"("current_interval":3,"current_interval_time_total_ms":300000,"current_interval_time_left_ms":1000,)"
    R"("interval_settings":{"type":"INTERVAL","interval_work_ms":1200000,"interval_rest_ms":300000,)"
    R"("interval_work_cycles_count":3,"is_autostart_enabled":true},)"
    R"("tovi_bar_settings":{"theme":"keep_out","show_work_phase_only":true,"trigger_smart_home":false}},)"
    R"("snapshot_timestamp_ms":1734230000123})";

// Snapshot reading differs from profile reading. Missing or partial app settings fall back to
// theme "tovi" instead of failing. The card id must be exactly 36 characters, but its characters
// are not checked until validation. The "type" inside interval_settings is not read.
TEST(ToviTimerDocumentsTest, SnapshotReadabilityTable) {
    struct Case {
        const char* what;
        std::string text;
        bool readable;
        const char* theme; // when readable
    };
    // The same text as kCardId, kept as std::string so cases can take substrings and append to it.
    const std::string card = "0123abcd-4567-89ef-ABCD-0123456789ab";
    // A NOT_STARTED snapshot needs no card id or pause flag, yet still reads with theme "tovi".
    // Every other listed type needs card_id and is_paused, and every document needs
    // snapshot_timestamp_ms.
    const Case cases[] = {
        {"interval", kIntervalSnapshot, true, "keep_out"},
        {"no app settings gives tovi",
            R"({"snapshot":{"type":"INFINITE","card_id":")" + card +
                R"(","is_paused":false},"snapshot_timestamp_ms":5})",
            true, "tovi"},
        {"incomplete app settings gives tovi",
            R"({"snapshot":{"type":"INFINITE","card_id":")" + card +
                R"(","is_paused":false,"tovi_bar_settings":{"theme":"x"}},"snapshot_timestamp_ms":5})",
            true, "tovi"},
        {"card id of 35",
            R"({"snapshot":{"type":"INFINITE","card_id":")" + card.substr(0, 35) +
                R"(","is_paused":false},"snapshot_timestamp_ms":5})",
            false, nullptr},
        {"card id of 37",
            R"({"snapshot":{"type":"INFINITE","card_id":")" + card +
                R"(0","is_paused":false},"snapshot_timestamp_ms":5})",
            false, nullptr},
        {"card id of 36 with g",
            R"({"snapshot":{"type":"INFINITE","card_id":"g)" + card.substr(1) +
                R"(","is_paused":false},"snapshot_timestamp_ms":5})",
            true, "tovi"},
        {"not started needs no card", R"({"snapshot":{"type":"NOT_STARTED"},"snapshot_timestamp_ms":0})", true, "tovi"},
        {"unknown type", R"({"snapshot":{"type":"PAUSED"},"snapshot_timestamp_ms":0})", false, nullptr},
        {"simple without left",
            R"({"snapshot":{"type":"SIMPLE","card_id":")" + card + R"(","is_paused":false},"snapshot_timestamp_ms":5})",
            false, nullptr},
        {"missing is_paused",
            R"({"snapshot":{"type":"INFINITE","card_id":")" + card + R"("},"snapshot_timestamp_ms":5})", false,
            nullptr},
        {"missing timestamp", R"({"snapshot":{"type":"NOT_STARTED"}})", false, nullptr},
        {"body not an object", R"({"snapshot":"x","snapshot_timestamp_ms":0})", false, nullptr},
        {"interval settings type is not read",
            R"({"snapshot":{"type":"INTERVAL","card_id":")" + card +
                R"(","is_paused":false,"current_interval":0,)"
                R"("current_interval_time_total_ms":1,"current_interval_time_left_ms":1,"interval_settings":)"
                R"({"type":"SIMPLE","interval_work_ms":1,"interval_rest_ms":1,"interval_work_cycles_count":2,"is_autostart_enabled":false}},)"
                R"("snapshot_timestamp_ms":5})",
            true, "tovi"},
        {"interval settings incomplete",
            R"({"snapshot":{"type":"INTERVAL","card_id":")" + card +
                R"(","is_paused":false,"current_interval":0,)"
                R"("current_interval_time_total_ms":1,"current_interval_time_left_ms":1,"interval_settings":{"type":"INTERVAL"}},)"
                R"("snapshot_timestamp_ms":5})",
            false, nullptr},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToviTimerSnapshot snapshot = {};
        // ASSERT stops the test at the first mismatch, since checking the theme of an unread
        // snapshot would be meaningless.
        ASSERT_EQ(read_snapshot(c.text, &snapshot), c.readable) << c.text;
        if(c.readable) {
            EXPECT_STREQ(snapshot.app_config.theme_name, c.theme);
        }
    }
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void. A read failure is recorded and the zeroed snapshot is still returned.
ToviTimerSnapshot valid_interval_snapshot() {
    ToviTimerSnapshot snapshot = {};
    EXPECT_TRUE(read_snapshot(kIntervalSnapshot, &snapshot));
    return snapshot;
}

// Each case changes one field of the snapshot read from kIntervalSnapshot. There the index is 3,
// total 300000, left 1000, and the config has 3 cycles.
TEST(ToviTimerDocumentsTest, SnapshotValidityTable) {
    struct Case {
        const char* what;
        void (*change)(ToviTimerSnapshot*);
        bool valid;
    };
    // The index limit of 68 holds even though the config has only 3 cycles. Time left may equal
    // the total but not exceed it. Type 4 is rejected as out of range.
    const Case cases[] = {
        {"as read", [](ToviTimerSnapshot*) {}, true},
        {"index 68", [](ToviTimerSnapshot* s) { s->interval.state.index = 68; }, true},
        {"index 69", [](ToviTimerSnapshot* s) { s->interval.state.index = 69; }, false},
        {"left equals total", [](ToviTimerSnapshot* s) { s->interval.state.time_left_ms = 300000; }, true},
        {"left one over total", [](ToviTimerSnapshot* s) { s->interval.state.time_left_ms = 300001; }, false},
        {"left 28800000",
            [](ToviTimerSnapshot* s) {
                // A total of 40000000 is accepted. Only time left is held to 28800000, so the
                // second case fails on left alone.
                s->interval.state = {0, 40000000, 28800000};
            },
            true},
        {"left 28800001",
            [](ToviTimerSnapshot* s) {
                s->interval.state = {0, 40000000, 28800001};
            },
            false},
        {"config cycles 36", [](ToviTimerSnapshot* s) { s->interval.config.cycles_count = 36; }, false},
        {"config work 299999", [](ToviTimerSnapshot* s) { s->interval.config.work_time_ms = 299999; }, false},
        {"card id with g", [](ToviTimerSnapshot* s) { s->common.card_id[0] = 'g'; }, false},
        {"theme escaping", [](ToviTimerSnapshot* s) { strcpy(s->app_config.theme_name, "../../uploads"); }, false},
        {"simple 86400000",
            [](ToviTimerSnapshot* s) {
                s->type = ToviTimerSnapshotTypeSimple;
                s->simple.time_left_ms = 86400000;
            },
            true},
        {"simple 86400001",
            [](ToviTimerSnapshot* s) {
                s->type = ToviTimerSnapshotTypeSimple;
                s->simple.time_left_ms = 86400001;
            },
            false},
        {"infinite", [](ToviTimerSnapshot* s) { s->type = ToviTimerSnapshotTypeInfinite; }, true},
        {"not started ignores card",
            [](ToviTimerSnapshot* s) {
                // Validation skips the card id for NOT_STARTED, so even "nope" passes.
                s->type = ToviTimerSnapshotTypeNotStarted;
                strcpy(s->common.card_id, "nope");
            },
            true},
        {"type out of range", [](ToviTimerSnapshot* s) { s->type = (ToviTimerSnapshotType)4; }, false},
    };
    // Each case starts from a freshly read snapshot, so changes never accumulate.
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToviTimerSnapshot snapshot = valid_interval_snapshot();
        c.change(&snapshot);
        EXPECT_EQ(tovi_timer_snapshot_is_valid(&snapshot), c.valid);
    }
}

// Reading then writing kIntervalSnapshot must give back the identical text.
TEST(ToviTimerDocumentsTest, SnapshotCompactFormAndRoundTripPerType) {
    EXPECT_EQ(snapshot_text(valid_interval_snapshot()), kIntervalSnapshot);

    ToviTimerSnapshot not_started;
    // The default is filled in by tovi_timer_snapshot_get_default, not zero-initialised here. It
    // writes only type and app settings, with an empty theme. That differs from the "tovi" theme
    // the reader substitutes when app settings are absent.
    tovi_timer_snapshot_get_default(&not_started);
    EXPECT_EQ(snapshot_text(not_started),
        R"({"snapshot":{"type":"NOT_STARTED","tovi_bar_settings":{"theme":"","show_work_phase_only":false,)"
        R"("trigger_smart_home":false}},"snapshot_timestamp_ms":0})");

    // Four copies, one per snapshot type. The infinite and simple copies keep the interval fields
    // they were read with.
    ToviTimerSnapshot snapshots[4] = {
        not_started, valid_interval_snapshot(), valid_interval_snapshot(), valid_interval_snapshot()};
    snapshots[1].type = ToviTimerSnapshotTypeInfinite;
    snapshots[2].type = ToviTimerSnapshotTypeSimple;
    // The simple time left is set to UINT32_MAX and the timestamp to -1 so the round trip covers
    // both extremes.
    snapshots[2].simple.time_left_ms = 4294967295u;
    snapshots[2].timestamp_ms = -1;
    for(const ToviTimerSnapshot& original : snapshots) {
        SCOPED_TRACE((int)original.type);
        ToviTimerSnapshot read = {};
        ASSERT_TRUE(read_snapshot(snapshot_text(original), &read));
        EXPECT_EQ(read.type, original.type);
        EXPECT_STREQ(read.common.card_id, original.common.card_id);
        EXPECT_EQ(read.timestamp_ms, original.timestamp_ms);
        // Matching text shows that every field the writer emits for this type survived. Fields the
        // writer leaves out for a type are not compared.
        EXPECT_EQ(snapshot_text(read), snapshot_text(original));
    }
}

} // namespace
