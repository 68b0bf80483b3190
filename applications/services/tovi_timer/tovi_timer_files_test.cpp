// The profile slot files and the saved run on a host card.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_support/test_card.h"
#include "test_support/test_support.h"
#include "tovi_timer/tovi_timer_config.h"
#include "tovi_timer/tovi_timer_profile.h"
#include "tovi_timer/tovi_timer_settings.h"
#include "tovi_timer/tovi_timer_snapshot.h"
#include "tovi_timer/tovi_timer_test_support.h"

namespace {

using namespace tovi_timer_test;

// Application id passed to test::run_as_app for every settings and state call below.
const char* kAppId = "tovi_timer";

// Host-side path of a slot's file on the test card. The Tovi slot gets one fixed name and every
// other id the custom name, the same split tovi_timer_settings_path makes.
std::string slot_path(ToviTimerProfileId id) {
    return std::string("/ext/apps_data/tovi_timer/") +
           (id == ToviTimerProfileIdTovi ? "settings_tovi.json" : "settings_custom.json");
}

// Runs the slot load as the timer application and returns its result. The lambda captures by
// reference, so result is set inside the call.
bool load_slot(ToviTimerProfileId id, ToviTimerSettings* settings) {
    bool result = false;
    test::run_as_app(kAppId, [&] { result = tovi_timer_settings_load(id, settings); });
    return result;
}

// Same as load_slot, for tovi_timer_settings_save; the settings go to the C call by address.
bool save_slot(ToviTimerProfileId id, const ToviTimerSettings& settings) {
    bool result = false;
    test::run_as_app(kAppId, [&] { result = tovi_timer_settings_save(id, &settings); });
    return result;
}

// Fixture owning a fresh test card. read_host and write_host work on its files directly, not
// through the service's settings calls.
class ToviTimerFilesTest : public testing::Test {
protected:
    std::string read_host(const std::string& path) {
        return card.read(path);
    }
    void write_host(const std::string& path, const std::string& text) {
        card.write(path, text);
    }

    test::TestCard card;
};

// Each case leaves a slot that cannot be used: no file, a SIMPLE configuration without its total
// time, or an empty id. For both slots the load must still succeed and give that slot's factory
// profile with demo mode off. It must also write that default back, and a second load must leave
// the file byte for byte.
TEST_F(ToviTimerFilesTest, UnconfiguredSlotBecomesItsFactoryDefaultTable) {
    struct Case {
        const char* what;
        const char* file; // null: none
    };
    // Both file cases store is_demo_mode_enabled as true, which the load must not keep, since the
    // whole slot is replaced.
    const Case cases[] = {
        {"no file", nullptr},
        {"timer config unreadable",
            R"({"version":1,"values":{"profile":{"app_config":{"theme_name":"x","is_smart_home_enabled":true,)"
            R"("is_show_work_only_enabled":false},"timer_config":"{\"type\":\"SIMPLE\"}","metadata":{"sort_order":1,)"
            R"("title":"t","id":"00000000-0000-0000-0000-00000000000a"},"timestamp_ms":"5"},"is_demo_mode_enabled":true}})"},
        {"id empty",
            R"({"version":1,"values":{"profile":{"app_config":{"theme_name":"x","is_smart_home_enabled":true,)"
            R"("is_show_work_only_enabled":false},"timer_config":"{\"type\":\"INFINITE\"}","metadata":{"sort_order":1,)"
            R"("title":"t","id":""},"timestamp_ms":"5"},"is_demo_mode_enabled":true}})"},
    };
    for(const Case& c : cases) {
        for(auto id : {ToviTimerProfileIdTovi, ToviTimerProfileIdCustom}) {
            SCOPED_TRACE(std::string(c.what) + " slot " + std::to_string(id));
            // Removed first so that one case's file, including a default written back by an
            // earlier load, cannot carry into the next case.
            card.remove(slot_path(id));
            if(c.file) write_host(slot_path(id), c.file);
            ToviTimerSettings loaded = {};
            EXPECT_TRUE(load_slot(id, &loaded));
            ToviTimerSettings factory;
            // The expectation comes from the same factory function the load falls back on, so this
            // checks the fallback rather than particular values.
            tovi_timer_settings_get_factory_default(id, &factory);
            EXPECT_EQ(profile_text(loaded.profile), profile_text(factory.profile));
            EXPECT_FALSE(loaded.is_demo_mode_enabled);
            // Saved back: the next load reads the default from the file as stored.
            std::string saved = read_host(slot_path(id));
            // The Tovi factory title is "TOVI" and the custom one "ZEN", so finding the right one
            // shows the default reached the file.
            EXPECT_NE(saved.find(id == ToviTimerProfileIdTovi ? "\"TOVI\"" : "\"ZEN\""), std::string::npos) << saved;
            ToviTimerSettings again = {};
            EXPECT_TRUE(load_slot(id, &again));
            // The written default is configured, so the second load takes the plain path and must
            // not rewrite the file.
            EXPECT_EQ(read_host(slot_path(id)), saved);
        }
    }
}

// Every field holds a value away from its default: a negative sort order, a multi-byte title, a
// mixed-case id and a one-day total time of 86400000 ms. The theme and flag pair are not the
// defaults either, and the time stamp is the smallest 64-bit value.
TEST_F(ToviTimerFilesTest, SlotRoundTripKeepsEveryField) {
    ToviTimerSettings settings = {};
    std::string document =
        R"({"sort_order":-7,"title":"Ünïcode","id":"ABCDEF01-2345-6789-abcd-ef0123456789",)"
        R"("timer_settings":{"type":"SIMPLE","total_time_ms":86400000},)"
        R"("tovi_bar_settings":{"theme":"keep_out","show_work_phase_only":true,"trigger_smart_home":false},)"
        R"("profile_timestamp_ms":-9223372036854775808})";
    // The profile is built through the exchange parser, so profile_text of the loaded profile can
    // be compared with the very same document.
    ASSERT_TRUE(tovi_timer_profile_deserialize(document.data(), document.size(), &settings.profile));
    settings.is_demo_mode_enabled = true;
    ASSERT_TRUE(save_slot(ToviTimerProfileIdCustom, settings));
    ToviTimerSettings loaded = {};
    EXPECT_TRUE(load_slot(ToviTimerProfileIdCustom, &loaded));
    // Equal text means every field came back and the serializer writes the keys in the document's
    // order.
    EXPECT_EQ(profile_text(loaded.profile), document);
    EXPECT_TRUE(loaded.is_demo_mode_enabled);
    // Field names, not exchange names, and the configuration and time stamp as text.
    std::string file = test::compact_json(read_host(slot_path(ToviTimerProfileIdCustom)));
    EXPECT_NE(file.find(R"("timer_config":"{\"type\":\"SIMPLE\",\"total_time_ms\":86400000}")"), std::string::npos)
        << file;
    EXPECT_NE(file.find(R"("timestamp_ms":"-9223372036854775808")"), std::string::npos) << file;
}

TEST_F(ToviTimerFilesTest, AcceptedProfileWithoutAppSettingsSurvivesTheNextStart) {
    // Regression: a valid profile with "tovi_bar_settings": null (empty theme) was
    // accepted and saved, then replaced by the factory default at the next load.
    ToviTimerSettings settings = {};
    std::string document =
        R"({"sort_order":0,"title":"Mine","id":"00000000-0000-0000-0000-0000000000ff",)"
        R"("timer_settings":{"type":"INFINITE"},"tovi_bar_settings":null,"profile_timestamp_ms":1734230000123})";
    ASSERT_TRUE(tovi_timer_profile_deserialize(document.data(), document.size(), &settings.profile));
    // Validity is asserted first, so the slot's survival cannot be explained by an invalid profile
    // being refused.
    ASSERT_TRUE(tovi_timer_profile_is_valid(&settings.profile));
    ASSERT_TRUE(save_slot(ToviTimerProfileIdTovi, settings));
    ToviTimerSettings loaded = {};
    EXPECT_TRUE(load_slot(ToviTimerProfileIdTovi, &loaded));
    // The empty theme stays empty and the slot keeps this profile rather than its factory default,
    // because slot_is_configured ignores the theme.
    EXPECT_EQ(profile_text(loaded.profile), profile_text(settings.profile));
}

TEST_F(ToviTimerFilesTest, StoredThemeThatEscapesIsDropped) {
    ToviTimerSettings settings;
    // Starts from a stored Tovi default, whose theme is "tovi".
    tovi_timer_settings_get_factory_default(ToviTimerProfileIdTovi, &settings);
    ASSERT_TRUE(save_slot(ToviTimerProfileIdTovi, settings));
    std::string file = read_host(slot_path(ToviTimerProfileIdTovi));
    // 6 is the length of "tovi" with its quotes. The title is stored as "TOVI", so the first match
    // is the theme's value.
    file.replace(file.find("\"tovi\""), 6, "\"../../uploads\"");
    write_host(slot_path(ToviTimerProfileIdTovi), file);
    ToviTimerSettings loaded = {};
    EXPECT_TRUE(load_slot(ToviTimerProfileIdTovi, &loaded));
    // The theme validator refuses the stored name and the member falls back to its empty default,
    // while the rest of the profile, such as the title, is kept.
    EXPECT_STREQ(loaded.profile.app_config.theme_name, "");
    EXPECT_STREQ(loaded.profile.metadata.title, "TOVI");
    // And a save with such a theme writes nothing.
    strcpy(settings.profile.app_config.theme_name, "a/b");
    std::string before = read_host(slot_path(ToviTimerProfileIdTovi));
    // The same validator stops the save, so it returns false and the file keeps its earlier bytes.
    EXPECT_FALSE(save_slot(ToviTimerProfileIdTovi, settings));
    EXPECT_EQ(read_host(slot_path(ToviTimerProfileIdTovi)), before);
}

// A running interval snapshot as tovi_timer_snapshot_to_json shapes it; the state file stores this
// whole object as the value of "snapshot".
const std::string kIntervalSnapshot =
    R"({"snapshot":{"type":"INTERVAL","card_id":"0123abcd-4567-89ef-ABCD-0123456789ab","is_paused":false,)"
    R"("current_interval":2,"current_interval_time_total_ms":1200000,"current_interval_time_left_ms":600000,)"
    R"("interval_settings":{"type":"INTERVAL","interval_work_ms":1200000,"interval_rest_ms":300000,)"
    R"("interval_work_cycles_count":3,"is_autostart_enabled":false},)"
    R"("tovi_bar_settings":{"theme":"tovi","show_work_phase_only":false,"trigger_smart_home":true}},)"
    R"("snapshot_timestamp_ms":1734230000123})";

// Each case seeds or removes the state file, loads, and expects the load to succeed either way.
// The snapshot and the rewritten file must equal the stored run when it reads and is valid, and
// the default snapshot otherwise.
TEST_F(ToviTimerFilesTest, SavedStateTable) {
    const std::string state_path = "/ext/apps_data/tovi_timer/state.json";
    std::string invalid = kIntervalSnapshot;
    // 20 is the length of "current_interval":2. The copy asks for interval 69 while its settings
    // hold 3 work cycles.
    invalid.replace(invalid.find("\"current_interval\":2"), 20, "\"current_interval\":69");
    ToviTimerSnapshot default_snapshot;
    tovi_timer_snapshot_get_default(&default_snapshot);
    struct Case {
        const char* what;
        std::string stored; // the "snapshot" value; empty: no file
        std::string expected;
    };
    const Case cases[] = {
        {"no file", "", snapshot_text(default_snapshot)},
        {"interval run", kIntervalSnapshot, kIntervalSnapshot},
        {"invalid run", invalid, snapshot_text(default_snapshot)},
        {"unreadable run", R"({"snapshot":{"type":"RUNNING"},"snapshot_timestamp_ms":1})",
            snapshot_text(default_snapshot)},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        card.remove(state_path);
        // Wrapped in the provider's versioned document, with the stored text as the value of the
        // snapshot setting.
        if(!c.stored.empty()) write_host(state_path, R"({"version":1,"values":{"snapshot":)" + c.stored + "}}");
        ToviTimerSavedState state = {};
        bool loaded = false;
        test::run_as_app(kAppId, [&] { loaded = tovi_timer_saved_state_load(&state); });
        EXPECT_TRUE(loaded);
        EXPECT_EQ(snapshot_text(state.snapshot), c.expected);
        // After the load the file holds exactly what the load returned, so a missing or refused
        // run is replaced on the card by the default.
        EXPECT_EQ(
            test::compact_json(read_host(state_path)), R"({"version":1,"values":{"snapshot":)" + c.expected + "}}");
    }
    ToviTimerSavedState state = {};
    // The saving side: a run read from the valid text and then given index 69 must be refused by
    // the save.
    ASSERT_TRUE(tovi_timer_snapshot_deserialize(kIntervalSnapshot.data(), kIntervalSnapshot.size(), &state.snapshot));
    state.snapshot.interval.state.index = 69;
    // Starts true, so a false can only come from the save itself.
    bool saved = true;
    test::run_as_app(kAppId, [&] { saved = tovi_timer_saved_state_save(&state); });
    EXPECT_FALSE(saved);
}

} // namespace
