/*
 * Drives the general shell commands through a simulated terminal and checks both their printed
 * formats and their effect on the process-wide log level. SetUp builds a fresh registry with the
 * general commands and saves the log level, and TearDown restores that level, because the log
 * command changes state shared by every test. Each ShellHarness is attached to the registry, and a
 * test must read the first prompt before it sends a line. Log sessions are ended with Ctrl+C
 * (0x03) or by hanging up, and the test then checks which level is in force.
 */
#include "shell/cli_commands.h"
#include "shell/shell_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>

#include "test_support/test_support.h"

namespace {

using cli_test::ShellHarness;

class CliCommandsTest : public testing::Test {
protected:
    void SetUp() override {
        registry = cli_registry_alloc();
        cli_test::add_general_commands(registry);
        // Saved so that a test which leaves a session's level in place cannot leak it into later
        // tests.
        level_before = mivo_log_get_level();
    }
    void TearDown() override {
        mivo_log_set_level(level_before);
        cli_registry_free(registry);
    }
    // Reads through the next prompt, so a command's output never runs into the next command's
    // output.
    std::string run(ShellHarness& term, const std::string& line) {
        term.send(line + "\r");
        return term.read_until("\r\n>: ");
    }
    CliRegistry* registry;
    MivoLogLevel level_before;
};

TEST_F(CliCommandsTest, OneShotCommandsPrintTheirFormats) {
    ShellHarness term(registry);
    term.read_until("\r\n>: ");
    // The double space survives because echo prints its argument string exactly as received.
    EXPECT_NE(run(term, "echo a  b").find("\r\na  b\r\n"), std::string::npos);
    std::string uptime = run(term, "uptime");
    EXPECT_TRUE(std::regex_search(uptime, std::regex("\r\nUptime: \\d{2}d \\d{2}h \\d{2}m \\d{2}s\r\n"))) << uptime;

    std::string free = run(term, "free");
    EXPECT_TRUE(
        std::regex_search(free, std::regex("Free heap size: \\d+\r\nTotal heap size: \\d+\r\nMinimum heap size: "
                                           "\\d+\r\nMaximum heap block: \\d+\r\nPool free: \\d+\r\n"
                                           "Maximum pool block: \\d+\r\n")))
        << free;
    EXPECT_NE(run(term, "free_blocks").find("S "), std::string::npos);
}

TEST_F(CliCommandsTest, HeapReportRelatesItsFigures) {
    ShellHarness term(registry);
    term.read_until("\r\n>: ");
    std::string out = run(term, "heap");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(out, match,
        std::regex("Free heap size: (\\d+)\r\nMinimum heap size: (\\d+)\r\nMaximum heap block: (\\d+)\r\n"
                   "Free blocks: (\\d+)\r\nFragmentation: (\\d+)%\r\n")))
        << out;
    const size_t free_bytes = std::stoul(match[1]);
    const size_t minimum = std::stoul(match[2]);
    const size_t largest = std::stoul(match[3]);
    const size_t blocks = std::stoul(match[4]);
    EXPECT_GT(free_bytes, 0U);
    EXPECT_LE(minimum, free_bytes);
    EXPECT_LE(largest, free_bytes);
    // This uses the command's own integer formula: for example, 1000 free bytes with a largest
    // block of 250 gives 100 - 25000 / 1000 = 75.
    EXPECT_EQ(std::stoul(match[5]), 100 - largest * 100 / free_bytes) << out;
    // The arena's free space is made of blocks, the largest at least their average;
    // the host allocator keeps no list and its free space counts as one piece.
    if(blocks > 0) {
        EXPECT_GE(largest * blocks, free_bytes) << out;
    } else {
        EXPECT_EQ(largest, free_bytes) << out;
    }
}

TEST_F(CliCommandsTest, TopOncePrintsOnePassWithoutCursorHome) {
    ShellHarness term(registry);
    term.read_until("\r\n>: ");
    // An interval of 0 makes top break after one pass, so it never homes the cursor and prints
    // exactly one header.
    std::string out = run(term, "top 0");
    EXPECT_EQ(out.find("\033[1;1H"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("Threads: \\d+, ISR Time: \\d+\\.\\d\\d%, Uptime: \\d+h\\d+m\\d+s")));
    EXPECT_NE(out.find("AppID             Name                 State"), std::string::npos) << out;
    // The shell itself is one of the threads listed.
    EXPECT_NE(out.find(" CliShell "), std::string::npos) << out;
    EXPECT_EQ(out.find("Threads:"), out.rfind("Threads:"));

    // A repeating top homes the cursor and stops on Ctrl+C.
    term.send("top 50\r");
    // With a 50 ms interval, each of two consecutive passes starts with a cursor home.
    EXPECT_NE(term.read_until("\033[1;1HThreads:"), "");
    EXPECT_NE(term.read_until("\033[1;1HThreads:"), "");
    term.send("\x03");
    EXPECT_NE(term.read_until("\r\n>: "), "");
    // "x" does not parse as an integer, so top prints its usage line instead of running.
    EXPECT_NE(run(term, "top x").find("top: illegal option -- x"), std::string::npos);
}

TEST_F(CliCommandsTest, LogSetsTheLevelAndRestoresItOnCtrlC) {
    // A known starting level lets the restore after Ctrl+C be checked against Info.
    mivo_log_set_level(MivoLogLevelInfo);
    ShellHarness term(registry);
    term.read_until("\r\n>: ");
    term.send("log warn\r");
    EXPECT_NE(term.read_until("Current log level: warn\r\n"), "");
    term.read_until("Press CTRL+C to stop...\r\n");
    // Warn filters out the info line before it reaches the session's handler, so only the warn
    // line shows.
    EXPECT_EQ(mivo_log_get_level(), MivoLogLevelWarn);
    MIVO_LOG_W("CliTest", "seen by the session");
    MIVO_LOG_I("CliTest", "below the level");
    std::string out = term.read_until("seen by the session");
    EXPECT_NE(out, "");
    term.send("\x03");
    out = term.read_until("\r\n>: ");
    EXPECT_EQ(out.find("below the level"), std::string::npos);
    EXPECT_EQ(mivo_log_get_level(), MivoLogLevelInfo);

    // A bad name lists the levels and changes nothing.
    out = run(term, "log loud");
    EXPECT_NE(out.find("<log trace> — system traces"), std::string::npos) << out;
    EXPECT_EQ(mivo_log_get_level(), MivoLogLevelInfo);
}

TEST_F(CliCommandsTest, NestedLogSessionsRestoreTheFirstLevelInAnyOrder) {
    // Regression: the first session to end used to "restore" the second one's level.
    for(bool first_ends_first : {true, false}) {
        mivo_log_set_level(MivoLogLevelInfo);
        ShellHarness a(registry), b(registry);
        a.read_until("\r\n>: ");
        b.read_until("\r\n>: ");
        a.send("log debug\r");
        a.read_until("Press CTRL+C");
        b.send("log error\r");
        b.read_until("Press CTRL+C");
        // While both sessions are live, the newer session's level is the one in force.
        EXPECT_EQ(mivo_log_get_level(), MivoLogLevelError);
        ShellHarness& first = first_ends_first ? a : b;
        ShellHarness& second = first_ends_first ? b : a;
        first.send("\x03");
        first.read_until("\r\n>: ");
        // When a ends first, b's error level stays; when b ends first, a's debug level becomes the
        // newest one left.
        EXPECT_EQ(mivo_log_get_level(), first_ends_first ? MivoLogLevelError : MivoLogLevelDebug);
        // The second leaves by hanging up rather than with Ctrl+C.
        second.hang_up();
        // Once both sessions have ended, the level from before the first one returns, whichever
        // ended first.
        EXPECT_EQ(mivo_log_get_level(), MivoLogLevelInfo) << first_ends_first;
    }
}

TEST_F(CliCommandsTest, LogSessionThatStopsReadingNeverStallsLoggers) {
    mivo_log_set_level(MivoLogLevelInfo);
    uint32_t dropped_before = cli_command_log_dropped_total();
    ShellHarness term(registry, nullptr, 512);
    term.read_until("\r\n>: ");
    term.send("log\r");
    term.read_until("Press CTRL+C to stop...\r\n");
    // Nobody reads the pipe now: the logger must still get through every line.
    std::atomic<int> logged{0};
    test::run_in_thread("BusyLogger", [&] {
        for(int i = 0; i < 2000; i++) {
            MIVO_LOG_I("Busy", "line %d with some padding to fill the pipe quickly", i);
            logged++;
        }
        return 0;
    });
    // The logger finishes all 2000 lines because the session drops any line that does not fit
    // instead of waiting for the reader.
    EXPECT_EQ(logged.load(), 2000);
    EXPECT_GT(cli_command_log_dropped_total(), dropped_before);
    // Reading again, the session reports the loss and still stops on Ctrl+C.
    EXPECT_NE(term.read_until("lines dropped, the client reads too slowly]"), "");
    term.send("\x03");
    EXPECT_NE(term.read_until("\r\n>: "), "");
}

} // namespace
