/*
 * Tests the ANSI parser through a helper that feeds a string byte by byte into a fresh parser and
 * collects every combo it yields, optionally ending with the time-out call. One table checks that
 * each sequence gives exactly one combo with the expected modifiers and key; the other test covers
 * the time-out and that plain bytes decode normally after a sequence.
 */
#include "cli/cli_ansi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Uses a fresh, reset parser on each call, so no state carries over between cases.
std::vector<CliKeyCombo> parse(const std::string& bytes, bool then_timeout = false) {
    CliAnsiParser parser;
    cli_ansi_parser_reset(&parser);
    std::vector<CliKeyCombo> keys;
    CliKeyCombo combo;
    for(char c : bytes) {
        if(cli_ansi_parser_feed(&parser, (uint8_t)c, &combo)) keys.push_back(combo);
    }
    // The time-out runs after the last byte, as when no further byte arrives in time.
    if(then_timeout && cli_ansi_parser_timeout(&parser, &combo)) keys.push_back(combo);
    return keys;
}

struct Case {
    const char* bytes;
    CliModKey modifiers;
    CliKey key;
};

TEST(CliAnsi, SequencesGiveOneKey) {
    const Case cases[] = {
        {"a", CliModKeyNo, (CliKey)'a'},
        {"\x03", CliModKeyNo, CliKeyEtx},
        {"\033[A", CliModKeyNo, CliKeyUp},
        {"\033[B", CliModKeyNo, CliKeyDown},
        {"\033[C", CliModKeyNo, CliKeyRight},
        {"\033[D", CliModKeyNo, CliKeyLeft},
        {"\033[H", CliModKeyNo, CliKeyHome},
        {"\033[F", CliModKeyNo, CliKeyEnd},
        {"\033[Z", CliModKeyNo, CliKeyUnrecognized},
        {"\033\033", CliModKeyNo, CliKeyEsc},
        {"\033x", CliModKeyAlt, (CliKey)'x'},
        {"\033[1;5D", CliModKeyCtrl, CliKeyLeft},
        {"\033[1;5C", CliModKeyCtrl, CliKeyRight},
        {"\033[1;3A", CliModKeyAlt, CliKeyUp},
        // Shift is not Alt: Shift+Right is a plain Right, Ctrl+Shift+Left a Ctrl+Left.
        {"\033[1;2C", CliModKeyNo, CliKeyRight},
        {"\033[1;6D", CliModKeyCtrl, CliKeyLeft},
        {"\033[1;9H", CliModKeyMeta, CliKeyHome},
        {"\033[1x", CliModKeyNo, CliKeyUnrecognized},
    };
    for(const Case& c : cases) {
        auto keys = parse(c.bytes);
        // The failure label prints the case's bytes from the second on, leaving out the leading
        // ESC of escape sequences.
        ASSERT_EQ(keys.size(), 1u) << c.bytes + 1;
        EXPECT_EQ(keys[0].modifiers, c.modifiers) << c.bytes + 1;
        EXPECT_EQ(keys[0].key, c.key) << c.bytes + 1;
    }
}

TEST(CliAnsi, TimeoutTurnsLoneEscapeIntoEscOnly) {
    auto lone = parse("\033", true);
    ASSERT_EQ(lone.size(), 1u);
    EXPECT_EQ(lone[0].key, CliKeyEsc);
    // A half sequence is dropped, and the parser starts over.
    EXPECT_TRUE(parse("\033[1;", true).empty());
    // "\033[1;5" stops in the modifiers state waiting for a letter, so the time-out drops it.
    auto after = parse("\033[1;5", true);
    EXPECT_TRUE(after.empty());
    // No time-out here: after the Up sequence the parser is back in its start state, so the result
    // is a, b, Up, c.
    auto keys = parse("ab\033[Ac");
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[2].key, CliKeyUp);
    EXPECT_EQ(keys[3].key, (CliKey)'c');
}

} // namespace
