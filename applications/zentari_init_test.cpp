#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "applications/zentari_init.h"
#include "mivo/core/core.h"
#include "test_support/log_capture.h"

namespace {

std::atomic<int> hook_runs{0};
std::atomic<void*> opened{nullptr};
int published = 42;

// Opens the record that the next row creates: boot must not wait for it.
int32_t early_service(void*) {
    opened = mivo_record_open("boot_test_late");
    for(;;) mivo_delay_ms(MivoWaitForever);
}

int32_t late_service(void*) {
    mivo_record_create("boot_test_late", &published);
    for(;;) mivo_delay_ms(MivoWaitForever);
}

void hook(void) {
    hook_runs++;
}

TEST(ZentariInit, StartsServicesInOrderAndRunsHooks) {
    const ZentariInternalApplication services[] = {
        {early_service, "EarlySrv", "early", 2048, ZentariInternalApplicationFlagDefault},
        {late_service, "LateSrv", "late", 2048, ZentariInternalApplicationFlagDefault},
    };
    const ZentariInternalOnStartHook hooks[] = {{hook, 512}};
    ZentariBootTables tables = {services, 2, hooks, 1, 1000};

    std::string captured;
    {
        test::LogCapture log(MivoLogLevelInfo);
        zentari_init_tables(&tables);
        captured = log.text();
    }

    while(opened.load() == nullptr || hook_runs.load() == 0) mivo_delay_ms(1);
    EXPECT_EQ(opened.load(), &published);
    EXPECT_EQ(hook_runs.load(), 1);

    size_t version = captured.find("Firmware version:");
    size_t boot_mode = captured.find("Boot mode 0");
    size_t services_line = captured.find("[SvcStartup] \033[0mStarting 2 services");
    size_t hooks_line = captured.find("Running 1 startup hooks");
    size_t complete = captured.find("Startup complete");
    ASSERT_NE(version, std::string::npos) << captured;
    EXPECT_LT(version, boot_mode);
    EXPECT_LT(boot_mode, services_line);
    EXPECT_LT(services_line, hooks_line);
    EXPECT_LT(hooks_line, complete);
    EXPECT_NE(complete, std::string::npos);
    // Per-service lines are for the debug level only.
    EXPECT_EQ(captured.find("Starting service"), std::string::npos);
    // The early service blocks on a record that does not exist yet: boot must see
    // that as blocking and go on at once, not after the time-out.
    EXPECT_EQ(captured.find("did not block"), std::string::npos) << captured;
}

TEST(ZentariInit, VersionBlockWithoutARecord) {
    test::LogCapture log;
    zentari_print_version("Radio", nullptr);
    EXPECT_TRUE(log.contains("No build info for Radio")) << log.text();
}

} // namespace
