// Turns terminal input bytes into key combinations. Owned by one shell thread; the
// shell calls cli_ansi_parser_timeout when no byte followed an ESC in time.
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef enum {
    CliModKeyNo = 0,
    CliModKeyAlt = 2,
    CliModKeyCtrl = 4,
    CliModKeyMeta = 8,
} CliModKey;

typedef enum {
    CliKeyUnrecognized = 0,
    CliKeyEtx = 3,
    CliKeyEot = 4,
    CliKeyBell = 7,
    CliKeyBackspace = 8,
    CliKeyTab = 9,
    CliKeyFF = 12,
    CliKeyCR = 13,
    CliKeyETB = 23,
    CliKeyEsc = 27,
    CliKeySpace = 32,
    CliKeyDEL = 127,
    CliKeyLeft = 129,
    CliKeyRight = 130,
    CliKeyUp = 131,
    CliKeyDown = 132,
    CliKeyHome = 133,
    CliKeyEnd = 134,
} CliKey;

typedef struct {
    CliModKey modifiers;
    CliKey key;
} CliKeyCombo;

typedef enum {
    CliAnsiStateInitial,
    CliAnsiStateEscape,
    CliAnsiStateEscapeBrace,
    CliAnsiStateEscapeBraceOne,
    CliAnsiStateSemicolon,
    CliAnsiStateModifiers,
} CliAnsiState;

typedef struct {
    CliAnsiState state;
    CliModKey modifiers;
} CliAnsiParser;

void cli_ansi_parser_reset(CliAnsiParser* parser);
// True when `byte` completed a key combination, stored in `combo`.
bool cli_ansi_parser_feed(CliAnsiParser* parser, uint8_t byte, CliKeyCombo* combo);
// The ESC time-out: a lone ESC becomes Esc; a half sequence is dropped.
bool cli_ansi_parser_timeout(CliAnsiParser* parser, CliKeyCombo* combo);
