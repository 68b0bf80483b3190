// Settings files through the storage service on the test card: fallback and rewrite
// rules, versions and migrations, refused saves, and power cuts during a save.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "mivo/core/core.h"
#include "mivo_hal/fatfs/fat_host.h"
#include "setting_provider/setting_provider.h"
#include "setting_provider_test_tree.h"
#include "test_support/test_card.h"
#include "test_support/test_support.h"

namespace {

using namespace sp_test;

// Parent folder of every test's file; SetUp gives each test its own file in it, named after the
// test.
const char* kDir = "/ext/apps_data/sp_file_test";

// Each helper allocates a fresh provider, does one call and frees it, so every load or save goes
// through the whole open, resolve and read path again.
class SettingProviderFileTest : public testing::Test {
protected:
    void SetUp() override {
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        path_ = std::string(kDir) + "/" + info->name() + ".json";
    }

    std::string host_path(const std::string& path) {
        return card_.host_path(path);
    }
    std::string read_host(const std::string& path) {
        return card_.read(path);
    }
    void write_host(const std::string& path, const std::string& text) {
        card_.write(path, text);
    }

    // Returns setting_provider_load's result, which is false only when a needed rewrite of the
    // file failed. A bad or missing file still returns true.
    bool load(TestSettings* settings, int32_t version = 1, const SettingProviderMigration* migrations = nullptr,
        size_t count = 0) {
        SettingProvider* provider = setting_provider_alloc(path_.c_str(), version, migrations, count);
        bool result = setting_provider_load(provider, &test_root, settings);
        setting_provider_free(provider);
        return result;
    }

    // Always saves as version 1 with no migrations, the version the plain tests load with.
    bool save(const TestSettings& settings) {
        SettingProvider* provider = setting_provider_alloc(path_.c_str(), 1, nullptr, 0);
        bool result = setting_provider_save(provider, &test_root, &settings);
        setting_provider_free(provider);
        return result;
    }

    std::string file() {
        return read_host(path_);
    }

    test::TestCard card_;
    std::string path_;
};

// The on-disk form in compact JSON; for example document(1, "{}") gives {"version":1,"values":{}}.
std::string document(int version, const std::string& values) {
    return "{\"version\":" + std::to_string(version) + ",\"values\":" + values + "}";
}

// The values object that loads into stored_settings(), as StoredFileLoadsWithoutRewrite checks.
const std::string kStoredValues =
    R"({"flag":true,"level":2,"ratio":0.25,"name":"ab","security":"wpa3","wide":"third",)"
    R"("range":{"min":-4,"max":9},"choice":{"kind":"text","text":"hey"},"point":"3,4","raw":{"a":7}})";

// Each case starts from stored_settings() so that a field left unfilled would show. In "version
// 1e400" the number parses as infinity, which the integer conversion refuses, so the version
// counts as missing. In "older version without migrations", version 0 is below 1 and no step
// exists, so level 3 is dropped.
TEST_F(SettingProviderFileTest, DamagedOrMissingFileGivesDefaultsAndIsRewrittenTable) {
    struct Case {
        const char* what;
        const char* text; // null: no file
    };
    const Case cases[] = {
        {"no file", nullptr},
        {"empty", ""},
        {"unparsable", "{\"version\":1,\"values\":{"},
        {"root not an object", "[1]"},
        {"version missing", "{\"values\":{}}"},
        {"version a string", "{\"version\":\"1\",\"values\":{}}"},
        {"version 1e400", "{\"version\":1e400,\"values\":{}}"},
        {"values not an object", "{\"version\":1,\"values\":[]}"},
        {"older version without migrations", "{\"version\":0,\"values\":{\"level\":3}}"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share path_, so the previous case's file is removed first; "no file" then
        // really has none.
        unlink(host_path(path_).c_str());
        if(c.text) write_host(path_, c.text);
        TestSettings settings = stored_settings();
        EXPECT_TRUE(load(&settings));
        EXPECT_EQ(settings, default_settings());
        // Compared through compact_json because the rewrite's formatting is not fixed. Only the
        // JSON content matters here.
        EXPECT_EQ(test::compact_json(file()), document(1, kDefaultJson));
    }
}

// A valid document of the current version needs no repair, so load leaves the file's bytes alone.
TEST_F(SettingProviderFileTest, StoredFileLoadsWithoutRewrite) {
    std::string text = document(1, kStoredValues);
    write_host(path_, text);
    TestSettings settings = {};
    EXPECT_TRUE(load(&settings));
    EXPECT_EQ(settings, stored_settings());
    EXPECT_EQ(file(), text); // compact as written by hand: not rewritten
}

// "WPA2" matches no enum name, because names are matched exactly. Only that member takes its
// default, index 1, and the rewrite stores that index by name as "wpa2". All other members keep
// their stored values.
TEST_F(SettingProviderFileTest, OneBadValueFallsBackAloneAndIsRepaired) {
    std::string values = kStoredValues;
    values.replace(values.find("\"wpa3\""), 6, "\"WPA2\"");
    write_host(path_, document(1, values));
    TestSettings settings = {};
    EXPECT_TRUE(load(&settings));
    TestSettings expected = stored_settings();
    expected.security = 1; // the default
    EXPECT_EQ(settings, expected);
    std::string repaired = kStoredValues;
    repaired.replace(repaired.find("\"wpa3\""), 6, "\"wpa2\"");
    EXPECT_EQ(test::compact_json(file()), document(1, repaired));
}

// The file's version 2 is above the provider's 1, so memory gets defaults. The file is kept byte
// for byte, and the result is still true because no rewrite was attempted.
TEST_F(SettingProviderFileTest, NewerVersionIsKeptAndDefaultsUsed) {
    // Regression: a downgrade overwrote the newer firmware's file with defaults.
    std::string text = document(2, kStoredValues);
    write_host(path_, text);
    TestSettings settings = stored_settings();
    EXPECT_TRUE(load(&settings));
    EXPECT_EQ(settings, default_settings());
    EXPECT_EQ(file(), text);
}

TEST_F(SettingProviderFileTest, UnreadableFileIsKept) {
    // Regression: a read error was taken for a missing file and replaced by defaults.
    // A directory in the file's place stands in for a file that cannot be opened.
    std::filesystem::create_directories(host_path(kDir));
    // Reading the directory gives an open error, not a missing file, so defaults are used and
    // nothing is written over it.
    ASSERT_EQ(mkdir(host_path(path_).c_str(), 0755), 0);
    TestSettings settings = stored_settings();
    EXPECT_TRUE(load(&settings));
    EXPECT_EQ(settings, default_settings());
    struct stat info;
    ASSERT_EQ(stat(host_path(path_).c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Cleans up so the path holds no directory afterwards.
    rmdir(host_path(path_).c_str());
}

// The test tree's validity check refuses level 4, so the whole save is refused. The file keeps its
// bytes and no temporary file is left behind.
TEST_F(SettingProviderFileTest, RefusedSaveLeavesFileByteIdentical) {
    std::string text = document(1, kStoredValues);
    write_host(path_, text);
    TestSettings settings = stored_settings();
    settings.level = 4;
    EXPECT_FALSE(save(settings));
    EXPECT_EQ(file(), text);
    EXPECT_EQ(read_host(path_ + ".tmp"), "<absent>");
}

// Save builds "values" from the tree alone, so "old_key" disappears and level is overwritten.
// Reset then writes defaults both into the file and into the given structure.
TEST_F(SettingProviderFileTest, SaveBuildsAfreshAndResetWritesDefaults) {
    write_host(path_, document(1, R"({"old_key":1,"level":3})"));
    ASSERT_TRUE(save(stored_settings()));
    EXPECT_EQ(test::compact_json(file()), document(1, kStoredValues));
    TestSettings settings = stored_settings();
    SettingProvider* provider = setting_provider_alloc(path_.c_str(), 1, nullptr, 0);
    EXPECT_TRUE(setting_provider_reset(provider, &test_root, &settings));
    setting_provider_free(provider);
    EXPECT_EQ(settings, default_settings());
    EXPECT_EQ(test::compact_json(file()), document(1, kDefaultJson));
}

// Layouts of a small file over three versions.
struct V1 {
    // In version 1 the only member is "lvl". Version 2 renames it "level" and is loaded straight
    // into a bare int32_t at offset 0.
    int32_t lvl;
};
struct V3 {
    int32_t level;
    bool flag;
};
// No validity callbacks, so any int and bool pass. The defaults 0 and true are what a failed or
// missing migration leaves, shown by the {0, true} cases.
const SettingProviderIntInterface kAnyInt = {nullptr, 0};
const SettingProviderBoolInterface kTrue = {nullptr, true};
const SettingProviderSetting kV1Members[] = {{"lvl", &kAnyInt, nullptr, 0, SettingProviderSettingTypeInt}};
const SettingProviderStructInterface kV1 = {nullptr, kV1Members, 1};
// A null name puts the members straight into "values", so the files look like {"lvl":4}.
const SettingProviderSetting v1_root = {nullptr, &kV1, nullptr, 0, SettingProviderSettingTypeStruct};
const SettingProviderSetting kV2Members[] = {{"level", &kAnyInt, nullptr, 0, SettingProviderSettingTypeInt}};
const SettingProviderStructInterface kV2 = {nullptr, kV2Members, 1};
const SettingProviderSetting v2_root = {nullptr, &kV2, nullptr, 0, SettingProviderSettingTypeStruct};
const SettingProviderSetting kV3Members[] = {
    {"level", &kAnyInt, nullptr, offsetof(V3, level), SettingProviderSettingTypeInt},
    {"flag", &kTrue, nullptr, offsetof(V3, flag), SettingProviderSettingTypeBool},
};
const SettingProviderStructInterface kV3 = {nullptr, kV3Members, 2};
const SettingProviderSetting v3_root = {nullptr, &kV3, nullptr, 0, SettingProviderSettingTypeStruct};

// One character per migration step that ran, in order, so each case can check which steps were
// called.
std::string migration_log;

// Reads the version 1 document in memory, scales it and saves it as version 2, replacing "values";
// lvl 4 becomes level 40.
bool migrate_to_2(SettingProvider* provider) {
    migration_log += "2";
    V1 old = {};
    setting_provider_load(provider, &v1_root, &old);
    int32_t level = old.lvl * 10;
    return setting_provider_save(provider, &v2_root, &level);
}

// The chain case expects 40, so after migrate_to_2 the document must read as version 2 here.
// Otherwise this step would refuse.
bool migrate_to_3(SettingProvider* provider) {
    migration_log += "3";
    if(setting_provider_get_json_version(provider) != 2) return false;
    int32_t level = 0;
    setting_provider_load(provider, &v2_root, &level);
    // flag is set to false rather than its default true, so the expected false shows the value
    // came through this step.
    V3 next = {level, false};
    return setting_provider_save(provider, &v3_root, &next);
}

bool migrate_fails(SettingProvider*) {
    migration_log += "x";
    return false;
}

// chain lists its steps out of order, so they must be picked by target_version. With gap there is
// no step to 2, so nothing runs. With failing the second step refuses. Both of those end with
// defaults, and every case leaves a version 3 file holding what was loaded.
TEST_F(SettingProviderFileTest, MigrationChainTable) {
    const SettingProviderMigration chain[] = {{3, migrate_to_3}, {2, migrate_to_2}};
    const SettingProviderMigration gap[] = {{3, migrate_to_3}};
    const SettingProviderMigration failing[] = {{2, migrate_to_2}, {3, migrate_fails}};
    struct Case {
        const char* what;
        std::string stored;
        const SettingProviderMigration* migrations;
        size_t count;
        const char* expected_log;
        V3 expected;
    };
    const Case cases[] = {
        {"v1 through both steps", document(1, R"({"lvl":4})"), chain, 2, "23", {40, false}},
        {"v2 through the last step", document(2, R"({"level":7})"), chain, 2, "3", {7, false}},
        {"current version untouched", document(3, R"({"level":9,"flag":false})"), chain, 2, "", {9, false}},
        {"missing step", document(1, R"({"lvl":4})"), gap, 1, "", {0, true}},
        {"failing step", document(1, R"({"lvl":4})"), failing, 2, "2x", {0, true}},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_host(path_, c.stored);
        migration_log.clear();
        // Starting from -1 and true makes both a kept value and a default visible: neither -1
        // survives nor does any field stay as it was.
        V3 loaded = {-1, true};
        SettingProvider* provider = setting_provider_alloc(path_.c_str(), 3, c.migrations, c.count);
        EXPECT_TRUE(setting_provider_load(provider, &v3_root, &loaded));
        setting_provider_free(provider);
        EXPECT_EQ(migration_log, c.expected_log);
        EXPECT_EQ(loaded.level, c.expected.level);
        EXPECT_EQ(loaded.flag, c.expected.flag);
        // The expected file is rebuilt from the expected fields, so a migrated or defaulted load
        // must also have been written back.
        std::string values = std::string("{\"level\":") + std::to_string(c.expected.level) +
                             ",\"flag\":" + (c.expected.flag ? "true" : "false") + "}";
        EXPECT_EQ(test::compact_json(file()), document(3, values));
    }
}

// A finished document in the temporary file is taken as the result of an interrupted save. It is
// loaded and ends up at path_.
TEST_F(SettingProviderFileTest, UnfinishedSaveIsRecoveredFromTheTemporaryFile) {
    write_host(path_ + ".tmp", document(1, kStoredValues));
    TestSettings settings = {};
    EXPECT_TRUE(load(&settings));
    EXPECT_EQ(settings, stored_settings());
    EXPECT_EQ(test::compact_json(file()), document(1, kStoredValues));
}

// The thread runs with application id "sp_test", and the provider reports the path it resolved
// "/data" to, not the alias.
TEST_F(SettingProviderFileTest, DataAliasFollowsTheCallersApplication) {
    std::string written;
    test::run_as_app("sp_test", [&] {
        SettingProvider* provider = setting_provider_alloc("/data/settings.json", 1, nullptr, 0);
        written = setting_provider_get_file_path(provider);
        TestSettings settings = stored_settings();
        EXPECT_TRUE(setting_provider_save(provider, &test_root, &settings));
        setting_provider_free(provider);
    });
    EXPECT_EQ(written, "/ext/apps_data/sp_test/settings.json");
    EXPECT_EQ(test::compact_json(read_host(written)), document(1, kStoredValues));
}

// Every modifying step of a save, failing or losing power: the file is always the
// old or the new document, never empty or torn.
class SettingProviderPowerCutTest : public SettingProviderFileTest {};

TEST_F(SettingProviderPowerCutTest, FailureAtEveryStepKeepsOldOrNew) {
    std::string old_text = document(1, kDefaultJson);
    write_host(path_, old_text);
    // No fault is armed, so this save runs through and fat_host_fault_steps then gives the number
    // of modifying steps it took.
    fat_host_fault_arm(1000, FatHostFaultNone);
    ASSERT_TRUE(save(stored_settings()));
    uint32_t steps = fat_host_fault_steps();
    ASSERT_GE(steps, 3u);
    std::string new_text = file();
    ASSERT_NE(new_text, old_text);
    uint32_t refused = 0;
    for(uint32_t step = 1; step <= steps; step++) {
        SCOPED_TRACE(step);
        write_host(path_, old_text);
        fat_host_fault_arm(step, FatHostFaultFail);
        bool saved = save(stored_settings());
        // Disarmed before the checks, so the file reads and the load below run without faults.
        fat_host_fault_arm(0, FatHostFaultNone);
        // A reported success means the new document is in place, a failure the old.
        EXPECT_EQ(file(), saved ? new_text : old_text);
        EXPECT_EQ(read_host(path_ + ".tmp"), "<absent>");
        TestSettings settings = {};
        EXPECT_TRUE(load(&settings));
        EXPECT_EQ(settings, saved ? stored_settings() : default_settings());
        refused += saved ? 0 : 1;
    }
    // Creating, writing, syncing and renaming the temporary file can each fail.
    EXPECT_GE(refused, 4u);
}

// Each step kills the process at that point in a child. The parent then checks the file as
// written, and again after a load has recovered it.
TEST_F(SettingProviderPowerCutTest, PowerCutAtEveryStepLeavesOldOrNew) {
    std::string old_text = document(1, kDefaultJson);
    write_host(path_, old_text);
    fat_host_fault_arm(1000, FatHostFaultNone);
    ASSERT_TRUE(save(stored_settings()));
    uint32_t steps = fat_host_fault_steps();
    std::string new_text = file();
    ASSERT_NE(new_text, old_text);
    for(uint32_t step = 1; step <= steps; step++) {
        SCOPED_TRACE(step);
        write_host(path_, old_text);
        // A cut can leave the temporary file behind, so each step starts from the old document
        // alone.
        unlink(host_path(path_ + ".tmp").c_str());
        // The block runs in a child process. Exit code 4 is how a FatHostFaultKill ends it, and 99
        // means the save finished without the cut.
        EXPECT_EXIT(
            {
                fat_host_fault_arm(step, FatHostFaultKill);
                save(stored_settings());
                _exit(99); // the cut never came
            },
            testing::ExitedWithCode(4), "");
        std::string after = file();
        EXPECT_TRUE(after == old_text || after == new_text) << after;
        TestSettings settings = {};
        EXPECT_TRUE(load(&settings));
        // Either one is accepted, because a cut after the temporary file is complete can be
        // recovered to the new document.
        EXPECT_TRUE(settings == default_settings() || settings == stored_settings());
        // The load settles the file on a complete document.
        std::string settled = file();
        EXPECT_TRUE(settled == old_text || settled == new_text) << settled;
    }
}

} // namespace
