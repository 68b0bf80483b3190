// System control: the start-up hook and the debug flag, the setters' validation and
// persistence, and concurrent callers.
#include <gtest/gtest.h>

#include <string>

#include "mivo/core/core.h"
#include "mivo_hal/mivo_hal_nvm.h"
#include "supervisor/sysctl.h"
#include "test_support/test_card.h"

namespace {

class SysctlTest : public testing::Test {
protected:
    // The debug flag is kept by the NVM layer outside this fixture, so each test switches it off
    // again and the next one starts from false.
    void TearDown() override {
        mivo_hal_nvm_set_debug(false);
    }
    // Reads the settings file back from the test card in the one-line form the expected strings
    // below use.
    std::string file() {
        return test::compact_json(card.read(SYSCTL_SETTINGS_PATH));
    }

    test::TestCard card;
};

TEST_F(SysctlTest, HookWithoutFileKeepsTheDebugFlagAndWritesDefaults) {
    // Runs once per flag value, so the written defaults are shown to take the flag from the
    // running system rather than a fixed value.
    for(bool debug : {false, true}) {
        SCOPED_TRACE(debug);
        // With no file, the hook falls back to defaults and writes them out.
        card.remove(SYSCTL_SETTINGS_PATH);
        mivo_hal_nvm_set_debug(debug);
        sysctl_on_system_start();
        EXPECT_EQ(mivo_hal_nvm_is_debug(), debug);
        EXPECT_EQ(file(),
            std::string(
                R"({"version":1,"values":{"cli_wifi_enabled":false,"websrv_accesslog_level":0,"debug_enabled":)") +
                (debug ? "true" : "false") + "}}");
        EXPECT_FALSE(sysctl_get_cli_wifi_enabled());
        EXPECT_EQ(sysctl_get_websrv_accesslog_level(), 0);
    }
}

TEST_F(SysctlTest, HookAppliesTheStoredDebugFlag) {
    for(bool stored : {false, true}) {
        SCOPED_TRACE(stored);
        card.write(SYSCTL_SETTINGS_PATH,
            std::string(
                R"({"version":1,"values":{"cli_wifi_enabled":true,"websrv_accesslog_level":3,"debug_enabled":)") +
                (stored ? "true" : "false") + "}}");
        // Starting from the opposite flag makes a pass prove that the hook changed it.
        mivo_hal_nvm_set_debug(!stored);
        sysctl_on_system_start();
        EXPECT_EQ(mivo_hal_nvm_is_debug(), stored);
        EXPECT_TRUE(sysctl_get_cli_wifi_enabled());
        EXPECT_EQ(sysctl_get_websrv_accesslog_level(), 3);
    }
}

TEST_F(SysctlTest, SettersValidateAndPersist) {
    sysctl_on_system_start();
    // Levels 4 and -1 are refused and leave the level at 0; 2 here and 3 in the previous test are
    // accepted.
    EXPECT_FALSE(sysctl_set_websrv_accesslog_level(4));
    EXPECT_FALSE(sysctl_set_websrv_accesslog_level(-1));
    EXPECT_EQ(sysctl_get_websrv_accesslog_level(), 0);
    EXPECT_TRUE(sysctl_set_websrv_accesslog_level(2));
    EXPECT_TRUE(sysctl_set_cli_wifi_enabled(true));
    // The debug setter reaches the NVM flag at once, not only the file.
    EXPECT_TRUE(sysctl_set_debug_enabled(true));
    EXPECT_TRUE(mivo_hal_nvm_is_debug());
    EXPECT_EQ(
        file(), R"({"version":1,"values":{"cli_wifi_enabled":true,"websrv_accesslog_level":2,"debug_enabled":true}})");
    EXPECT_TRUE(sysctl_set_debug_enabled(false));
    EXPECT_FALSE(mivo_hal_nvm_is_debug());
    // A stored level out of range falls back to 0 at the next start.
    card.write(SYSCTL_SETTINGS_PATH,
        R"({"version":1,"values":{"cli_wifi_enabled":true,"websrv_accesslog_level":4,"debug_enabled":false}})");
    sysctl_on_system_start();
    EXPECT_EQ(sysctl_get_websrv_accesslog_level(), 0);
    EXPECT_TRUE(sysctl_get_cli_wifi_enabled());
}

// Two threads write levels 1 and 2 twenty times each while reading back; any value other than 1 or
// 2 would show a torn or stray write.
TEST_F(SysctlTest, ConcurrentCallersSeeWholeValuesAndTheLastSaveWins) {
    sysctl_on_system_start();
    MivoThread* threads[2];
    for(int i = 0; i < 2; i++) {
        threads[i] = mivo_thread_alloc_ex(
            "SysctlTest", 8192,
            [](void* context) -> int32_t {
                int32_t level = (int32_t)(intptr_t)context;
                for(int n = 0; n < 20; n++) {
                    // Distinct return codes, 1 for a refused set and 2 for an unexpected level,
                    // tell which check failed in the EXPECT below.
                    if(!sysctl_set_websrv_accesslog_level(level)) return 1;
                    int32_t seen = sysctl_get_websrv_accesslog_level();
                    if(seen != 1 && seen != 2) return 2;
                    // Read only to add contention on the settings.
                    sysctl_get_cli_wifi_enabled();
                }
                return 0;
            },
            (void*)(intptr_t)(i + 1));
        mivo_thread_start(threads[i]);
    }
    for(MivoThread* thread : threads) {
        mivo_thread_join(thread);
        EXPECT_EQ(mivo_thread_get_return_code(thread), 0);
    }
    // Whichever thread saved last, the in-memory level and the file must agree, so the file is
    // compared against the value read after both joins.
    int32_t last = sysctl_get_websrv_accesslog_level();
    EXPECT_EQ(file(), R"({"version":1,"values":{"cli_wifi_enabled":false,"websrv_accesslog_level":)" +
                          std::to_string(last) + R"(,"debug_enabled":false}})");
}

} // namespace
