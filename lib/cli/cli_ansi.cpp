/*
 * Decodes terminal input one byte at a time into key combos. cli_ansi_parser_feed walks a small
 * state machine from ESC through '[', '1', ';' and a modifier digit, and yield stores each
 * finished combo and resets the parser. A plain byte comes out as itself, ESC followed by another
 * byte as Alt with that byte, and the final letter of an ESC [ sequence maps through
 * key_from_letter. State and pending modifiers persist between calls, so the bytes of one sequence
 * must go in order to the same parser; cli_ansi_parser_timeout ends a pending ESC.
 */
#include "cli/cli_ansi.h"

// Maps the final letter of an ESC [ sequence to a key; any other byte, e.g. 'Z' from "\033[Z",
// gives CliKeyUnrecognized.
static CliKey key_from_letter(uint8_t byte) {
    switch(byte) {
    case 'A':
        return CliKeyUp;
    case 'B':
        return CliKeyDown;
    case 'C':
        return CliKeyRight;
    case 'D':
        return CliKeyLeft;
    case 'F':
        return CliKeyEnd;
    case 'H':
        return CliKeyHome;
    default:
        return CliKeyUnrecognized;
    }
}

// Sets the start state with no pending modifiers; a parser needs this before its first feed.
void cli_ansi_parser_reset(CliAnsiParser* parser) {
    parser->state = CliAnsiStateInitial;
    parser->modifiers = CliModKeyNo;
}

// Every finished combo leaves through here, so the parser is back in its start state whenever feed
// returns true.
static bool yield(CliAnsiParser* parser, CliKeyCombo* combo, CliModKey modifiers, CliKey key) {
    combo->modifiers = modifiers;
    combo->key = key;
    cli_ansi_parser_reset(parser);
    return true;
}

bool cli_ansi_parser_feed(CliAnsiParser* parser, uint8_t byte, CliKeyCombo* combo) {
    switch(parser->state) {
    case CliAnsiStateInitial:
        if(byte == CliKeyEsc) {
            parser->state = CliAnsiStateEscape;
            return false;
        }
        // Any other byte, control or printable, is passed through as the key value, e.g. 'a' gives
        // key 97 and 0x03 gives CliKeyEtx.
        return yield(parser, combo, CliModKeyNo, (CliKey)byte);
    case CliAnsiStateEscape:
        // Two ESCs in a row give one plain Esc, not Alt+Esc.
        if(byte == CliKeyEsc) return yield(parser, combo, CliModKeyNo, CliKeyEsc);
        if(byte == '[') {
            parser->state = CliAnsiStateEscapeBrace;
            return false;
        }
        // ESC then any other byte is read as Alt with that byte, e.g. "\033x" gives Alt+'x'.
        return yield(parser, combo, CliModKeyAlt, (CliKey)byte);
    case CliAnsiStateEscapeBrace:
        if(byte == '1') {
            parser->state = CliAnsiStateEscapeBraceOne;
            return false;
        }
        // ESC [ then a letter ends the sequence without modifiers; only '1' continues toward the
        // modifier form.
        return yield(parser, combo, CliModKeyNo, key_from_letter(byte));
    case CliAnsiStateEscapeBraceOne:
        if(byte == ';') {
            parser->state = CliAnsiStateSemicolon;
            return false;
        }
        // Only "ESC [ 1 ;" continues; e.g. "\033[1x" ends here as one unrecognized key.
        return yield(parser, combo, CliModKeyNo, CliKeyUnrecognized);
    case CliAnsiStateSemicolon: {
        // Terminals send 1 + (Shift 1 | Alt 2 | Ctrl 4 | Meta 8); Shift is dropped so
        // Shift+arrow acts as a plain arrow instead of an Alt one.
        int value = (int)byte - '0' - 1;
        // Examples: '5' gives 4, Ctrl; '6' (Ctrl+Shift) gives 5, cleared to 4; '2' gives 1,
        // cleared to 0; '9' gives 8, Meta; '0' and '1' give no modifiers.
        parser->modifiers = value > 0 ? (CliModKey)(value & ~1) : CliModKeyNo;
        parser->state = CliAnsiStateModifiers;
        return false;
    }
    case CliAnsiStateModifiers:
        // The modifiers stored at the digit apply to whatever final letter comes next.
        return yield(parser, combo, parser->modifiers, key_from_letter(byte));
    }
    // Reached only with a state outside the enum; the parser restarts and reports nothing.
    cli_ansi_parser_reset(parser);
    return false;
}

bool cli_ansi_parser_timeout(CliAnsiParser* parser, CliKeyCombo* combo) {
    // Read before the reset clears it; any deeper partial sequence is simply discarded.
    bool lone_escape = parser->state == CliAnsiStateEscape;
    cli_ansi_parser_reset(parser);
    if(lone_escape) return yield(parser, combo, CliModKeyNo, CliKeyEsc);
    return false;
}
