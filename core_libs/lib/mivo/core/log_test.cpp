/*
 * Runs the log through one capturing sink per test. SetUp saves the level and registers sink with
 * the fixture as context; TearDown removes the sink and restores the level, so each test sees only
 * its own output. The tests cover line format, level filtering, long lines, handler uniqueness,
 * handlers that log, lines from several threads, raw number output and the interrupt drop.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "mivo/core/core.h"
#include "mivo/core/port.h"

namespace {

// Captures what reaches one sink while the fixture lives.
class LogTest : public testing::Test {
protected:
    std::string output;
    MivoLogLevel saved_level = MivoLogLevelInfo;

    static void sink(const uint8_t* data, size_t size, void* context) {
        ((LogTest*)context)->output.append((const char*)data, size);
    }

    void SetUp() override {
        saved_level = mivo_log_get_level();
        // Must succeed, so no earlier test may leave this pair registered.
        ASSERT_TRUE(mivo_log_add_handler(sink, this));
    }
    void TearDown() override {
        mivo_log_remove_handler(sink, this);
        mivo_log_set_level(saved_level);
    }
};

TEST_F(LogTest, LineFormat) {
    mivo_log_set_level(MivoLogLevelInfo);
    mivo_log_print_format(MivoLogLevelInfo, "Loader", "Started %s", "tovi");
    // The whole capture must be tick, green code, [I][Loader], reset code, message and CR LF, with
    // nothing else.
    std::regex line("^[0-9]+ \033\\[0;32m\\[I\\]\\[Loader\\] \033\\[0mStarted tovi\r\n$");
    EXPECT_TRUE(std::regex_match(output, line)) << output;
}

TEST_F(LogTest, LevelsFilterBeforeFormatting) {
    mivo_log_set_level(MivoLogLevelInfo);
    size_t free_before = memmgr_get_free_heap();
    mivo_log_print_format(MivoLogLevelDebug, "T", "%s", "hidden");
    mivo_log_print_format(MivoLogLevelTrace, "T", "%s", "hidden");
    EXPECT_EQ(output, "");
    // Equal free heap before and after shows that the filtered calls allocated nothing.
    EXPECT_EQ(memmgr_get_free_heap(), free_before);

    const struct {
        MivoLogLevel level;
        const char* marker;
    } shown[] = {
        {MivoLogLevelError, "\033[0;31m[E]"},
        {MivoLogLevelWarn, "\033[0;33m[W]"},
        {MivoLogLevelInfo, "\033[0;32m[I]"},
    };
    for(const auto& row : shown) {
        output.clear();
        mivo_log_print_format(row.level, "T", "x");
        EXPECT_NE(output.find(row.marker), std::string::npos) << row.marker;
    }
    // Default is accepted but reads back as Info.
    mivo_log_set_level(MivoLogLevelDefault);
    EXPECT_EQ(mivo_log_get_level(), MivoLogLevelInfo);
    // 7 is past Trace, so the check in mivo_log_set_level ends the child process.
    EXPECT_EXIT(mivo_log_set_level((MivoLogLevel)7), testing::ExitedWithCode(4), "mivo_check failed");
}

TEST_F(LogTest, LongLinesAreWhole) {
    std::string long_text(1000, 'x');
    // 1000 characters exceed the 256-byte stack buffer, which forces the heap path; the line must
    // still end with the text, the bar and CR LF.
    mivo_log_print_format(MivoLogLevelError, "Long", "%s|", long_text.c_str());
    EXPECT_NE(output.find(long_text + "|\r\n"), std::string::npos);
}

TEST_F(LogTest, HandlersAreUniqueAndRemovable) {
    // SetUp already added this pair, so the second add is refused and the line below arrives once.
    EXPECT_FALSE(mivo_log_add_handler(sink, this));
    mivo_log_print_format(MivoLogLevelError, "T", "once");
    EXPECT_EQ(output.find("once"), output.rfind("once"));
    int other = 0;
    // Removal matches on context too, so another context leaves the fixture's sink in place.
    EXPECT_FALSE(mivo_log_remove_handler(sink, &other));
}

TEST_F(LogTest, AHandlerThatLogsDoesNotRecurse) {
    auto logging_sink = [](const uint8_t*, size_t, void* context) {
        ++*(int*)context;
        // Logged while the outer line is being dispatched, so mivo_log_tx drops it; calls stays 1
        // and no sink sees Inner.
        mivo_log_print_format(MivoLogLevelError, "Inner", "from a handler");
    };
    int calls = 0;
    ASSERT_TRUE(mivo_log_add_handler(logging_sink, &calls));
    mivo_log_print_format(MivoLogLevelError, "Outer", "line");
    mivo_log_remove_handler(logging_sink, &calls);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(output.find("Inner"), std::string::npos);
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
    std::vector<std::thread> writers;
    for(int t = 0; t < 4; t++) {
        writers.emplace_back([t] {
            for(int i = 0; i < 50; i++) mivo_log_print_format(MivoLogLevelError, "W", "writer-%d-line-%d-end", t, i);
        });
    }
    for(auto& writer : writers) writer.join();
    std::regex line("[0-9]+ \033\\[0;31m\\[E\\]\\[W\\] \033\\[0mwriter-[0-9]-line-[0-9]+-end\r\n");
    // Removing every whole, well-formed line must leave nothing, which shows no two lines were
    // spliced together.
    EXPECT_EQ(std::regex_replace(output, line, ""), "");
}

TEST_F(LogTest, RawOutputAndLevelNames) {
    mivo_log_puts("a");
    mivo_log_putu32(4294967295U);
    mivo_log_puthex32(0xBE40);
    mivo_log_putu32(0);
    EXPECT_EQ(output, "a4294967295be400");

    MivoLogLevel level = MivoLogLevelNone;
    EXPECT_TRUE(mivo_log_level_from_string("warn", &level));
    EXPECT_EQ(level, MivoLogLevelWarn);
    EXPECT_FALSE(mivo_log_level_from_string("WARN", &level));
    const char* text = nullptr;
    EXPECT_TRUE(mivo_log_level_to_string(MivoLogLevelTrace, &text));
    EXPECT_STREQ(text, "trace");
}

TEST_F(LogTest, InterruptOutputIsDroppedWhileAThreadWrites) {
    auto isr_write = [](const uint8_t*, size_t, void* context) {
        // A handler runs with the log lock held: an "interrupt" now must drop its bytes.
        if(*(bool*)context) return;
        *(bool*)context = true;
        // done is set first, so if the interrupt's bytes were dispatched, this handler would
        // return instead of starting another thread.
        std::thread isr([] {
            port_isr_enter("Irq");
            mivo_log_puts("from-isr");
            port_isr_exit();
        });
        isr.join();
    };
    bool done = false;
    ASSERT_TRUE(mivo_log_add_handler(isr_write, &done));
    mivo_log_puts("from-thread");
    mivo_log_remove_handler(isr_write, &done);
    // Only the thread's text arrives, because the thread owned the log mutex while the interrupt
    // wrote.
    EXPECT_EQ(output, "from-thread");
}

} // namespace
