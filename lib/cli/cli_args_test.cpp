/*
 * Tests the argument readers on strings held by a small owner that frees them when a test ends,
 * and the Ctrl+C check on a real pipe. The tests pin down that words split on spaces only, that
 * integer parsing rejects partial or out-of-range words without consuming them, that quoted words
 * keep their spaces, and that the pipe check consumes its input and reports a broken pipe.
 */
#include "cli/cli_args.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Allocates both strings on construction and frees them in the destructor, so every exit path,
// including an ASSERT return, releases them.
struct Strings {
    MivoString* args = mivo_string_alloc();
    MivoString* word = mivo_string_alloc();
    ~Strings() {
        mivo_string_free(args);
        mivo_string_free(word);
    }
};

TEST(CliArgs, WordsComeOffTheFront) {
    Strings s;
    mivo_string_set_str(s.args, "  first\tsecond   third \r\n");
    ASSERT_TRUE(args_read_string_and_trim(s.args, s.word));
    // The tab is no separator, so the first word is "first\tsecond".
    EXPECT_STREQ(mivo_string_get_cstr(s.word), "first\tsecond");
    ASSERT_TRUE(args_read_string_and_trim(s.args, s.word));
    EXPECT_STREQ(mivo_string_get_cstr(s.word), "third");
    // Only whitespace was left, which trims to nothing.
    EXPECT_FALSE(args_read_string_and_trim(s.args, s.word));
}

TEST(CliArgs, Integers) {
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
    } cases[] = {
        {"42 rest", true, 42},
        {"-7", true, -7},
        {"2147483647", true, INT32_MAX},
        {"2147483648", false, 0},
        {"12ab", false, 0},
        {"", false, 0},
        {"x1", false, 0},
    };
    for(const Case& c : cases) {
        Strings s;
        mivo_string_set_str(s.args, c.text);
        int32_t value = 0;
        EXPECT_EQ(args_read_int_and_trim(s.args, &value), c.ok) << c.text;
        if(c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
        // A failed read leaves the word in place for the next reader.
        if(!c.ok && c.text[0]) {
            EXPECT_STREQ(mivo_string_get_cstr(s.args), c.text);
        }
    }
}

TEST(CliArgs, QuotedWords) {
    Strings s;
    mivo_string_set_str(s.args, "\"/ext/my dir/a b.txt\" /ext/x");
    ASSERT_TRUE(args_read_probably_quoted_string_and_trim(s.args, s.word));
    EXPECT_STREQ(mivo_string_get_cstr(s.word), "/ext/my dir/a b.txt");
    // The rest is unquoted, so this read takes the fallback path.
    ASSERT_TRUE(args_read_probably_quoted_string_and_trim(s.args, s.word));
    EXPECT_STREQ(mivo_string_get_cstr(s.word), "/ext/x");

    mivo_string_set_str(s.args, "\"never closed");
    // A missing closing quote fails.
    EXPECT_FALSE(args_read_probably_quoted_string_and_trim(s.args, s.word));
}

TEST(CliArgs, CtrlCBehindTypeAheadStillStops) {
    PipeSideBundle pipe = pipe_alloc(64, 1);
    EXPECT_FALSE(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side));
    pipe_send(pipe.alices_side, "abc", 3);
    // "abc" is drained without stopping.
    EXPECT_FALSE(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side));
    pipe_send(pipe.alices_side, "xy\x03z", 4);
    // The ^C sits behind "xy" and is still found because all waiting bytes are read.
    EXPECT_TRUE(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side));
    // The previous call consumed "z" as well, so nothing is left to find.
    EXPECT_FALSE(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side));
    pipe_free(pipe.alices_side);
    // With the other side freed the pipe reports broken even with no input.
    EXPECT_TRUE(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side));
    pipe_free(pipe.bobs_side);
}

} // namespace
