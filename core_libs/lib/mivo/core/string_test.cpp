/*
 * Exercises the MivoString API through gtest, each test owning its strings through the small Text
 * wrapper, which frees them when it leaves scope and converts implicitly to MivoString* so it can
 * be passed straight to the C functions. Most tests are tables of cases run in a loop, with the
 * input streamed into the failure message so a failing row can be identified. The tests pin down
 * edge behaviour: clipping of ranges past the end, the not-found sentinel, arguments that point
 * into the string being changed, what the formatting calls return, and check failures on a bad
 * index or a null string.
 */
#include "mivo/core/string.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Owns one MivoString for the length of a test.
class Text {
public:
    // Built from `initial`; the default empty text gives every test an empty owned string without
    // an extra call.
    explicit Text(const char* initial = "") : string_(mivo_string_alloc_set_str(initial)) {}
    // Frees the string, so a test that hands a string to a call that frees it (as mivo_string_move
    // does with its source) must not keep that string in a Text.
    ~Text() {
        mivo_string_free(string_);
    }
    // Copying is deleted so two wrappers can never free the same string.
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;

    MivoString* get() {
        return string_;
    }
    // This implicit conversion is what lets a Text be passed directly wherever a MivoString* is
    // expected.
    operator MivoString*() {
        return string_;
    }
    // Uses the reported size rather than the terminator, so a size that disagrees with the text
    // shows up as a mismatch in the comparison.
    std::string str() const {
        return std::string(mivo_string_get_cstr(string_), mivo_string_size(string_));
    }

private:
    MivoString* string_;
};

TEST(MivoString, ShortAndLongTextsRoundTrip) {
    // 7 bytes still fit inside the object, 8 need their own block; growing one byte
    // at a time crosses that boundary and must keep every byte.
    for(const char* text : {"", "a", "1234567", "12345678", "a somewhat longer text of 40 bytes.....!"}) {
        Text string(text);
        EXPECT_STREQ(mivo_string_get_cstr(string), text);
        EXPECT_EQ(mivo_string_size(string), strlen(text));
        // A string is expected to be empty exactly when the input's first byte is the terminator.
        EXPECT_EQ(mivo_string_empty(string), text[0] == '\0');
    }

    Text grown;
    std::string expected;
    // Grows one byte at a time through all 26 letters, checking the contents and the terminator
    // after every single growth.
    for(char c = 'a'; c <= 'z'; c++) {
        mivo_string_push_back(grown, c);
        expected.push_back(c);
        ASSERT_EQ(grown.str(), expected);
        // The byte at index size must be the terminator, so each push must rewrite it after the
        // new last byte.
        ASSERT_EQ(mivo_string_get_cstr(grown)[expected.size()], '\0');
    }
    // Index 25 is the last of the 26 letters.
    EXPECT_EQ(mivo_string_get_char(grown, 25), 'z');
}

// For Left `a` is the length kept, for Right `a` is the first index kept, and for Mid `a` and `b`
// are start and length; `b` is ignored by Left and Right. For example, Mid(3, 5) on "hello world"
// keeps bytes 3 to 7, "lo wo", and Mid(6, 100) is clipped to the 5 remaining bytes, "world".
TEST(MivoString, RangeOperationsClipToTheLength) {
    enum class Op { Left, Right, Mid };
    struct Case {
        const char* text;
        Op op;
        size_t a;
        size_t b;
        const char* expected;
    };
    const Case cases[] = {
        {"hello world", Op::Left, 5, 0, "hello"},
        {"hello world", Op::Left, 11, 0, "hello world"},
        {"hello world", Op::Left, 50, 0, "hello world"},
        {"hello world", Op::Left, 0, 0, ""},
        {"hello world", Op::Right, 6, 0, "world"},
        {"hello world", Op::Right, 11, 0, ""},
        {"hello world", Op::Right, 50, 0, ""},
        {"hello world", Op::Right, 0, 0, "hello world"},
        {"hello world", Op::Mid, 3, 5, "lo wo"},
        {"hello world", Op::Mid, 6, 100, "world"},
        {"hello world", Op::Mid, 20, 3, ""},
        {"abc", Op::Mid, 1, 1, "b"},
    };
    for(const Case& c : cases) {
        Text string(c.text);
        switch(c.op) {
        case Op::Left:
            mivo_string_left(string, c.a);
            break;
        case Op::Right:
            mivo_string_right(string, c.a);
            break;
        case Op::Mid:
            mivo_string_mid(string, c.a, c.b);
            break;
        }
        EXPECT_EQ(string.str(), c.expected) << c.text << " op " << static_cast<int>(c.op) << " " << c.a;
        // Also checks the C string, so the terminator must be moved to the new length.
        EXPECT_STREQ(mivo_string_get_cstr(string), c.expected);
    }

    Text source("0123456789abcdef");
    Text part;
    // Offset 10 and length 3 give "abc"; offset 14 and length 10 are clipped to the 2 remaining
    // bytes, "ef"; offset 99 starts past the end and gives an empty string.
    mivo_string_set_n(part, source, 10, 3);
    EXPECT_EQ(part.str(), "abc");
    mivo_string_set_n(part, source, 14, 10);
    EXPECT_EQ(part.str(), "ef");
    mivo_string_set_n(part, source, 99, 10);
    EXPECT_EQ(part.str(), "");
}

TEST(MivoString, SearchesReportNotFoundOutsideEveryPosition) {
    Text string("abcabc");
    // In "abcabc", "bc" first occurs at 1; starting from 2 skips it and finds the one at 4; from 5
    // only "c" remains, so nothing is found.
    EXPECT_EQ(mivo_string_search_str(string, "bc", 0), 1U);
    EXPECT_EQ(mivo_string_search_str(string, "bc", 2), 4U);
    EXPECT_EQ(mivo_string_search_str(string, "abc", 3), 3U);
    EXPECT_EQ(mivo_string_search_str(string, "abcd", 0), MIVO_STRING_FAILURE);
    EXPECT_EQ(mivo_string_search_str(string, "bc", 5), MIVO_STRING_FAILURE);
    EXPECT_EQ(mivo_string_search_str(string, "a", 100), MIVO_STRING_FAILURE);

    EXPECT_EQ(mivo_string_search_char(string, 'c', 0), 2U);
    EXPECT_EQ(mivo_string_search_char(string, 'c', 3), 5U);
    EXPECT_EQ(mivo_string_search_char(string, 'x', 0), MIVO_STRING_FAILURE);
    EXPECT_EQ(mivo_string_search_char(string, 'a', 6), MIVO_STRING_FAILURE);

    // The reverse search looks at positions from `start` on and returns the last hit: from 0 the
    // last 'a' is at 3, and from 4 the remaining "bc" holds no 'a'.
    EXPECT_EQ(mivo_string_search_rchar(string, 'a', 0), 3U);
    EXPECT_EQ(mivo_string_search_rchar(string, 'a', 4), MIVO_STRING_FAILURE);
    EXPECT_EQ(mivo_string_search_rchar(string, 'x', 0), MIVO_STRING_FAILURE);

    // Not found must not be mistaken for a position, not even one past the end.
    for(size_t position = 0; position <= mivo_string_size(string); position++) {
        EXPECT_NE(MIVO_STRING_FAILURE, position);
    }
}

// `chars` is a set of bytes stripped from both ends until a byte outside the set is reached; a tab
// in the middle stays, and a text made only of set bytes ends up empty.
TEST(MivoString, TrimRemovesTheSetFromBothEnds) {
    struct Case {
        const char* text;
        const char* chars;
        const char* expected;
    };
    const Case cases[] = {
        {"\t \r\nok\r\n \t", " \n\r\t", "ok"},
        {"ok", " \n\r\t", "ok"},
        {" \t\r\n ", " \n\r\t", ""},
        {"", " \n\r\t", ""},
        {"  a b  ", " ", "a b"},
        {"xxhixx", "x", "hi"},
        {"\t\tinner\ttab\t", "\t", "inner\ttab"},
    };
    for(const Case& c : cases) {
        Text string(c.text);
        mivo_string_trim(string, c.chars);
        EXPECT_EQ(string.str(), c.expected) << '"' << c.text << '"';
    }
}

TEST(MivoString, ComparisonsAreByteWise) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
        int sign_ignoring_case;
    };
    const Case cases[] = {
        {"abc", "abc", 0, 0},
        {"abc", "abd", -1, -1},
        {"abd", "abc", 1, 1},
        {"ab", "abc", -1, -1},
        {"abc", "ab", 1, 1},
        {"", "", 0, 0},
        {"", "a", -1, -1},
        {"ABC", "abc", -1, 0},
        {"Hello", "hELLO", -1, 0},
        // Bytes above 0x7F compare as unsigned and have no case.
        {"\xc3\xa9", "\xc3\x89", 1, 1},
        {"a", "\x80", -1, -1},
    };
    // Only the sign of a comparison is specified, so results are folded to -1, 0 or 1 before being
    // compared.
    auto sign = [](int value) { return (value > 0) - (value < 0); };
    for(const Case& c : cases) {
        Text a(c.a);
        Text b(c.b);
        // "ABC" sorts below "abc" because 0x41 is less than 0x61, and "a" sorts below "\x80" only
        // if bytes compare as unsigned.
        EXPECT_EQ(sign(mivo_string_cmp(a, b)), c.sign) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(mivo_string_cmp_str(a, c.b)), c.sign) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(mivo_string_cmpi_str(a, c.b)), c.sign_ignoring_case) << c.a << " vs " << c.b;
        // Equality must agree with the comparison returning zero.
        EXPECT_EQ(mivo_string_equal(a, b), c.sign == 0);
        EXPECT_EQ(mivo_string_equal_str(a, c.b), c.sign == 0);
    }
}

TEST(MivoString, PrefixAndSuffix) {
    Text string("firmware.bin");
    Text prefix("firm");
    Text suffix(".bin");
    EXPECT_TRUE(mivo_string_start_with(string, prefix));
    EXPECT_FALSE(mivo_string_start_with(string, suffix));
    EXPECT_TRUE(mivo_string_end_with(string, suffix));
    EXPECT_FALSE(mivo_string_end_with(string, prefix));
    // An empty prefix or suffix always matches, and a prefix or suffix longer than the string
    // never does.
    EXPECT_TRUE(mivo_string_start_with_str(string, ""));
    EXPECT_TRUE(mivo_string_end_with_str(string, ""));
    EXPECT_TRUE(mivo_string_end_with_str(string, "firmware.bin"));
    EXPECT_FALSE(mivo_string_start_with_str(string, "firmware.bin.gz"));
    EXPECT_FALSE(mivo_string_end_with_str(string, "xfirmware.bin"));
}

TEST(MivoString, Replace) {
    Text string("one two three two");
    // replace_str returns the position where the replacement went: "two" at 4 first, then,
    // searching from 6, the second "two" at 12; when nothing is found it returns the sentinel and
    // leaves the string unchanged.
    EXPECT_EQ(mivo_string_replace_str(string, "two", "2", 0), 4U);
    EXPECT_EQ(string.str(), "one 2 three two");
    EXPECT_EQ(mivo_string_replace_str(string, "two", "TWO", 6), 12U);
    EXPECT_EQ(string.str(), "one 2 three TWO");
    EXPECT_EQ(mivo_string_replace_str(string, "two", "x", 0), MIVO_STRING_FAILURE);
    EXPECT_EQ(string.str(), "one 2 three TWO");

    mivo_string_replace_at(string, 0, 3, "1");
    EXPECT_EQ(string.str(), "1 2 three TWO");
    // On "1 2 three TWO" (13 bytes) position 10 is the 'T', and the length of 100 is clipped to
    // the 3 bytes left, giving "1 2 three 4".
    mivo_string_replace_at(string, 10, 100, "4");
    EXPECT_EQ(string.str(), "1 2 three 4");
    // A position past the end is clipped to the end, so the replacement is appended.
    mivo_string_replace_at(string, 100, 1, "!");
    EXPECT_EQ(string.str(), "1 2 three 4!");

    struct Case {
        const char* text;
        const char* needle;
        const char* replacement;
        const char* expected;
    };
    // "aaa" becoming "aaaaaa" shows the search resumes after each inserted replacement instead of
    // rescanning it, and "aaaa" becoming "aa" shows matches do not overlap.
    const Case cases[] = {
        {"a.b.c", ".", "/", "a/b/c"},
        {"aaa", "a", "aa", "aaaaaa"}, // the replacement contains the pattern
        {"aaaa", "aa", "a", "aa"},
        {"xyz", "q", "r", "xyz"},
        {"%20%20", "%20", " ", "  "},
        {"abc", "abc", "", ""},
        {"short", "o", "a much longer replacement", "sha much longer replacementrt"},
    };
    for(const Case& c : cases) {
        Text all(c.text);
        mivo_string_replace_all_str(all, c.needle, c.replacement);
        EXPECT_EQ(all.str(), c.expected) << c.text;
    }
}

TEST(MivoString, ReplaceAllWithEmptyPatternChangesNothing) {
    // Regression: an empty pattern matched again inside every inserted replacement
    // and the replacement loop never ended.
    Text string("abc");
    mivo_string_replace_all_str(string, "", "x");
    EXPECT_EQ(string.str(), "abc");
    Text empty;
    mivo_string_replace_all_str(empty, "", "x");
    EXPECT_EQ(empty.str(), "");
}

TEST(MivoString, ArgumentsPointingIntoTheSameStringSurviveReallocation) {
    // Regression: appending a string to itself read the old block after it had been
    // released by the growth.
    Text inline_text("abcd");
    // A 4-byte string appended to itself must read its source before the growth releases the old
    // block.
    mivo_string_cat(inline_text, inline_text);
    EXPECT_EQ(inline_text.str(), "abcdabcd");

    Text text("0123456789");
    // Doubling four times gives 10, 20, 40, 80 and then 160 bytes, sixteen copies of the digits.
    for(int i = 0; i < 4; i++) mivo_string_cat(text, text);
    std::string sixteen_times;
    for(int i = 0; i < 16; i++) sixteen_times += "0123456789";
    EXPECT_EQ(text.str(), sixteen_times);

    Text tail("hello world!");
    // The tail points 6 bytes into the same buffer, at "world!".
    mivo_string_cat_str(tail, mivo_string_get_cstr(tail) + 6);
    EXPECT_EQ(tail.str(), "hello world!world!");

    Text shifted("--payload");
    mivo_string_set_str(shifted, mivo_string_get_cstr(shifted) + 2);
    EXPECT_EQ(shifted.str(), "payload");

    Text self_range("abcdefghij");
    mivo_string_set_n(self_range, self_range, 2, 5);
    EXPECT_EQ(self_range.str(), "cdefg");

    Text replaced("[x]");
    // The inserted text is the whole of "[x]" read from the string being changed, replacing the
    // 'x' to give "[" + "[x]" + "]".
    mivo_string_replace_at(replaced, 1, 1, mivo_string_get_cstr(replaced));
    EXPECT_EQ(replaced.str(), "[[x]]");

    Text pattern("ab");
    // The needle is the string's own buffer, so it must stay readable after the first replacement
    // has rewritten that buffer.
    mivo_string_replace_all_str(pattern, mivo_string_get_cstr(pattern), "abab");
    EXPECT_EQ(pattern.str(), "abab");

    // Formatting that reads the string being written, short and beyond any stack
    // buffer the formatter may use.
    Text formatted("seed");
    mivo_string_cat_printf(formatted, "-%s", mivo_string_get_cstr(formatted));
    EXPECT_EQ(formatted.str(), "seed-seed");
    std::string expected = formatted.str();
    // Each round wraps the text in angle brackets and then doubles it: 9 bytes grow to 11 and 22,
    // then 24 and 48, and so on, ending at 828 bytes after six rounds.
    for(int i = 0; i < 6; i++) {
        mivo_string_printf(formatted, "<%s>", mivo_string_get_cstr(formatted));
        expected = "<" + expected + ">";
        mivo_string_cat_printf(formatted, "%s", mivo_string_get_cstr(formatted));
        expected += expected;
    }
    EXPECT_EQ(formatted.str(), expected);
}

TEST(MivoString, FormattingReturnsTheFormatterResult) {
    Text string("old contents");
    // printf replaces the old contents and returns the bytes it wrote, 4 for "42-x".
    EXPECT_EQ(mivo_string_printf(string, "%d-%s", 42, "x"), 4);
    EXPECT_EQ(string.str(), "42-x");
    // cat_printf returns only the bytes appended, 4 for "/007", not the new total of 8.
    EXPECT_EQ(mivo_string_cat_printf(string, "/%03u", 7U), 4);
    EXPECT_EQ(string.str(), "42-x/007");

    std::string long_text(1000, 'z');
    EXPECT_EQ(mivo_string_cat_printf(string, "%s", long_text.c_str()), 1000);
    EXPECT_EQ(string.str(), "42-x/007" + long_text);

    MivoString* allocated = mivo_string_alloc_printf("%s=%d", "key", -5);
    EXPECT_STREQ(mivo_string_get_cstr(allocated), "key=-5");
    mivo_string_free(allocated);
}

// Swaps a short string with one long enough to need its own block, so each side takes over the
// other's storage form.
TEST(MivoString, SwapMoveSetAndReset) {
    Text small("tiny");
    Text large("a text that needs its own block");
    mivo_string_swap(small, large);
    EXPECT_EQ(small.str(), "a text that needs its own block");
    EXPECT_EQ(large.str(), "tiny");
    // Both keep working after the swap.
    mivo_string_cat_str(large, "!");
    mivo_string_cat_str(small, "!");
    EXPECT_EQ(large.str(), "tiny!");
    EXPECT_EQ(small.str(), "a text that needs its own block!");

    MivoString* source = mivo_string_alloc_set_str("moved contents, long enough");
    Text target("old");
    // move frees `source`, which is why it is held as a bare pointer and not wrapped in a Text.
    mivo_string_move(target, source);
    EXPECT_EQ(target.str(), "moved contents, long enough");

    MivoString* copy = mivo_string_alloc_set(target);
    EXPECT_TRUE(mivo_string_equal(copy, target));
    // Setting a string from itself must leave its contents unchanged.
    mivo_string_set(copy, copy);
    EXPECT_STREQ(mivo_string_get_cstr(copy), "moved contents, long enough");
    mivo_string_free(copy);

    // Reserving capacity must not change the contents, and a reset string must still accept
    // appends.
    mivo_string_reserve(target, 1000);
    EXPECT_EQ(target.str(), "moved contents, long enough");
    mivo_string_reset(target);
    EXPECT_TRUE(mivo_string_empty(target));
    EXPECT_STREQ(mivo_string_get_cstr(target), "");
    mivo_string_cat_str(target, "again");
    EXPECT_EQ(target.str(), "again");
}

TEST(MivoString, Utf8LengthCountsCodePoints) {
    struct Case {
        const char* text;
        size_t code_points;
    };
    const Case cases[] = {
        {"", 0}, {"plain", 5}, {"caf\xc3\xa9", 4}, // two-byte sequence
        {"\xe2\x82\xac"
         "5",
            2},                   // three-byte sequence
        {"\xf0\x9f\x98\x80!", 2}, // four-byte sequence
        {"\xe2\x82", 2},          // truncated: one per byte
        {"\x80\x80x", 3},         // stray continuation bytes
        {"\xc3x", 2},             // lead byte without continuation
    };
    // Sequences of two, three and four bytes each count once, while truncated or stray bytes count
    // one per byte.
    for(const Case& c : cases) {
        Text string(c.text);
        EXPECT_EQ(mivo_string_utf8_length(string), c.code_points) << c.text;
    }
}

// A string built in two appends hashes like the same bytes given at once, and a reset string
// hashes like a fresh empty one.
TEST(MivoString, HashDependsOnContentsOnly) {
    Text a("status/update");
    Text b;
    mivo_string_cat_str(b, "status/");
    mivo_string_cat_str(b, "update");
    Text c("update/status");
    EXPECT_EQ(mivo_string_hash(a), mivo_string_hash(b));
    // The same bytes in another order must give a different hash, at least for this pair.
    EXPECT_NE(mivo_string_hash(a), mivo_string_hash(c));
    Text empty_a;
    Text empty_b("x");
    mivo_string_reset(empty_b);
    EXPECT_EQ(mivo_string_hash(empty_a), mivo_string_hash(empty_b));
}

TEST(MivoStringDeathTest, CharacterBeyondTheEndIsACheckFailure) {
    // The threadsafe style re-runs the test binary for each death check, which gtest recommends
    // when threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Text string("abc");
    EXPECT_EQ(mivo_string_get_char(string, 2), 'c');
    // Index 3 equals the size of "abc", one past the last byte, and must fail the check rather
    // than return the terminator.
    EXPECT_DEATH(mivo_string_get_char(string, 3), "");
    EXPECT_DEATH(mivo_string_size(nullptr), "");
}

} // namespace
