// The "sysctl" command through a shell: replies, validation, what it changes and
// persists, and the debug-only subcommand.
#include "supervisor/sysctl_cli.h"

#include <gtest/gtest.h>

#include <string>

#include "cli/cli_test_harness.h"
#include "mivo_hal/mivo_hal_nvm.h"
#include "storage/storage.h"
#include "supervisor/sysctl.h"
#include "test_support/test_card.h"

namespace {

using cli_test::ShellHarness;

class CliSysctlTest : public testing::Test {
protected:
    void SetUp() override {
        // Cleared before loading because a missing debug value defaults to the current flag;
        // without a saved value this keeps debug off.
        mivo_hal_nvm_set_debug(false);
        sysctl_on_system_start();
        storage = (Storage*)mivo_record_open(RECORD_STORAGE);
        // Starts locked, so storage_bkp_unlock reads 0 until a test unlocks it.
        storage_backup_set_readonly(storage, true);
        registry = cli_registry_alloc();
        // Only sysctl is registered, so every reply comes from it.
        cli_registry_add_command_ex(registry, "sysctl", CliCommandFlagDefault, cli_command_sysctl, nullptr, 2048);
        term = new ShellHarness(registry);
        // Consumes everything up to the first prompt, so each run() sees only its own command.
        term->read_until("\r\n>: ");
    }
    // The debug flag and backup lock outlive the card, so they are reset here for the next test.
    void TearDown() override {
        delete term;
        cli_registry_free(registry);
        storage_backup_set_readonly(storage, true);
        mivo_record_close(RECORD_STORAGE);
        mivo_hal_nvm_set_debug(false);
    }
    // The command's output: from after the echoed line up to the next prompt.
    std::string run(const std::string& line) {
        // The read holds the echoed line, the output and the five-character prompt "\r\n>: "; for
        // "sysctl debug\r\ndebug = 1\r\n\r\n>: " the result is "debug = 1\r\n".
        term->send(line + "\r");
        std::string out = term->read_until("\r\n>: ");
        size_t start = out.find("\r\n");
        EXPECT_NE(start, std::string::npos) << out;
        // Guards the substr below: a line break and a whole prompt must follow the echo.
        EXPECT_GE(out.size(), start + 2 + 5);
        return out.substr(start + 2, out.size() - start - 2 - 5);
    }
    std::string file() {
        // Compacted so the expected JSON can be written on one line whatever the file's layout.
        return test::compact_json(card.read(SYSCTL_SETTINGS_PATH));
    }
    bool backup_read_only() {
        bool read_only = false;
        EXPECT_EQ(storage_common_fs_info(storage, "/bkp", nullptr, nullptr, &read_only), FSE_OK);
        return read_only;
    }

    test::TestCard card;
    Storage* storage;
    CliRegistry* registry;
    ShellHarness* term;
};

// The list while debug is off; storage_bkp_unlock is absent because it is debug-only.
const char kUsage[] = "Usage:\r\nsysctl <cmd>\r\nCmd list:\r\n"
                      "\tdebug - enable/disable debug mode\r\n"
                      "\tcli_wifi_enabled - enable/disable CLI access over WiFi\r\n"
                      "\twebsrv_accesslog_level - web server access log verbosity (0-3)\r\n";
// Appended after kUsage when the debug flag is set, following table order.
const char kBkpLine[] = "\tstorage_bkp_unlock - lock/unlock backup storage (debug only)\r\n";

TEST_F(CliSysctlTest, UnknownOrMissingSubcommandListsTheVisibleOnes) {
    // A word that matches nothing, even a case variant of debug, prints only the list and changes
    // nothing.
    EXPECT_EQ(run("sysctl reboot 1"), kUsage);
    EXPECT_EQ(run("sysctl DEBUG 1"), kUsage);
    EXPECT_FALSE(mivo_hal_nvm_is_debug());
    mivo_hal_nvm_set_debug(true);
    // With debug on the list grows by the backup line, still without values since a word was
    // given.
    EXPECT_EQ(run("sysctl reboot"), std::string(kUsage) + kBkpLine);
}

// The values used to be readable only in the settings file.
TEST_F(CliSysctlTest, CurrentValuesWithoutArgumentsOrByName) {
    // Fresh state: all three settings read 0 and the backup entry is hidden.
    EXPECT_EQ(run("sysctl"), std::string(kUsage) + "Current values:\r\n\tdebug = 0\r\n\tcli_wifi_enabled = 0\r\n"
                                                   "\twebsrv_accesslog_level = 0\r\n");
    run("sysctl cli_wifi_enabled 1");
    run("sysctl websrv_accesslog_level 2");
    run("sysctl debug 1");
    // Turning debug on reveals the backup entry, which reads 0 because SetUp locked it.
    EXPECT_EQ(run("sysctl"), std::string(kUsage) + kBkpLine +
                                 "Current values:\r\n\tdebug = 1\r\n\tcli_wifi_enabled = 1\r\n"
                                 "\twebsrv_accesslog_level = 2\r\n\tstorage_bkp_unlock = 0\r\n");
    struct Case {
        const char* line;
        const char* reply;
    };
    const Case cases[] = {
        {"sysctl debug", "debug = 1\r\n"},
        {"sysctl  cli_wifi_enabled  ", "cli_wifi_enabled = 1\r\n"},
        {"sysctl websrv_accesslog_level", "websrv_accesslog_level = 2\r\n"},
        {"sysctl storage_bkp_unlock", "storage_bkp_unlock = 0\r\n"},
    };
    // The second case shows that extra spaces around the name still count as no argument.
    for(const Case& c : cases) EXPECT_EQ(run(c.line), c.reply) << c.line;
    run("sysctl storage_bkp_unlock 1");
    EXPECT_EQ(run("sysctl storage_bkp_unlock"), "storage_bkp_unlock = 1\r\n");
    run("sysctl cli_wifi_enabled 0");
    EXPECT_EQ(run("sysctl cli_wifi_enabled"), "cli_wifi_enabled = 0\r\n");
}

TEST_F(CliSysctlTest, SwitchesChangeAndPersistTheirSetting) {
    EXPECT_EQ(run("sysctl cli_wifi_enabled 1"), "CLI over WiFi enabled.\r\n");
    EXPECT_TRUE(sysctl_get_cli_wifi_enabled());
    EXPECT_EQ(run("sysctl debug 1"), "Debug enabled.\r\n");
    EXPECT_TRUE(mivo_hal_nvm_is_debug());
    EXPECT_EQ(run("sysctl websrv_accesslog_level 3"), "Web server access log level set to 3.\r\n");
    EXPECT_EQ(sysctl_get_websrv_accesslog_level(), 3);
    // Keys appear in member-table order, and the version field is 1.
    EXPECT_EQ(
        file(), R"({"version":1,"values":{"cli_wifi_enabled":true,"websrv_accesslog_level":3,"debug_enabled":true}})");

    // Extra whitespace around the name and value is accepted.
    EXPECT_EQ(run("sysctl  cli_wifi_enabled   0 "), "CLI over WiFi disabled.\r\n");
    EXPECT_FALSE(sysctl_get_cli_wifi_enabled());
    EXPECT_EQ(run("sysctl debug 0"), "Debug disabled.\r\n");
    EXPECT_FALSE(mivo_hal_nvm_is_debug());
    EXPECT_EQ(run("sysctl websrv_accesslog_level 0"), "Web server access log level set to 0.\r\n");
    EXPECT_EQ(file(),
        R"({"version":1,"values":{"cli_wifi_enabled":false,"websrv_accesslog_level":0,"debug_enabled":false}})");
}

TEST_F(CliSysctlTest, RejectedArgumentsPrintTheUsageAndChangeNothing) {
    struct Case {
        const char* line;
        const char* reply;
    };
    // "debug 1 1" fails for its extra word, "2x" and "-1" are echoed whole, and 4 is out of range.
    const Case cases[] = {
        {"sysctl debug yes", "sysctl debug: illegal option -- yes\r\nusage: sysctl debug <1|0>\r\n"},
        {"sysctl debug 2", "sysctl debug: illegal option -- 2\r\nusage: sysctl debug <1|0>\r\n"},
        {"sysctl debug 1 1", "sysctl debug: illegal option -- 1\r\nusage: sysctl debug <1|0>\r\n"},
        {"sysctl cli_wifi_enabled on",
            "sysctl cli_wifi_enabled: illegal option -- on\r\nusage: sysctl cli_wifi_enabled <1|0>\r\n"},
        {"sysctl websrv_accesslog_level 4",
            "sysctl websrv_accesslog_level: illegal option -- 4\r\nusage: sysctl websrv_accesslog_level <0|1|2|3>\r\n"},
        {"sysctl websrv_accesslog_level 2x", "sysctl websrv_accesslog_level: illegal option -- 2x\r\nusage: sysctl "
                                             "websrv_accesslog_level <0|1|2|3>\r\n"},
        {"sysctl websrv_accesslog_level -1", "sysctl websrv_accesslog_level: illegal option -- -1\r\nusage: sysctl "
                                             "websrv_accesslog_level <0|1|2|3>\r\n"},
    };
    std::string before = file();
    for(const Case& c : cases) {
        EXPECT_EQ(run(c.line), c.reply) << c.line;
    }
    EXPECT_FALSE(mivo_hal_nvm_is_debug());
    EXPECT_FALSE(sysctl_get_cli_wifi_enabled());
    EXPECT_EQ(sysctl_get_websrv_accesslog_level(), 0);
    // The file is unchanged, so no rejected line reached a setter's save.
    EXPECT_EQ(file(), before);
}

TEST_F(CliSysctlTest, BackupUnlockOnlyInDebugMode) {
    ASSERT_TRUE(backup_read_only());
    // Without debug mode the subcommand does not exist at all.
    EXPECT_EQ(run("sysctl storage_bkp_unlock 1"), kUsage);
    // The hidden subcommand really did nothing; it did not just hide its reply.
    EXPECT_TRUE(backup_read_only());

    EXPECT_EQ(run("sysctl debug 1"), "Debug enabled.\r\n");
    EXPECT_EQ(run("sysctl storage_bkp_unlock 1"), "Backup storage unlocked.\r\n");
    EXPECT_FALSE(backup_read_only());
    EXPECT_EQ(run("sysctl storage_bkp_unlock x"),
        "sysctl storage_bkp_unlock: illegal option -- x\r\nusage: sysctl storage_bkp_unlock <1|0>\r\n");
    // A bad argument leaves the lock as it was.
    EXPECT_FALSE(backup_read_only());
    EXPECT_EQ(run("sysctl storage_bkp_unlock 0"), "Backup storage locked.\r\n");
    EXPECT_TRUE(backup_read_only());
}

} // namespace
