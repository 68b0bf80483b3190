// The line editor of one shell: the edited line, cursor and history. Runs only on
// the shell's thread and draws through that thread's stdout.
#pragma once

#include <stdbool.h>

#include "cli/cli_ansi.h"
#include "mivo/core/core.h"

// Stored commands, not counting the line being edited (entry 0).
#define CLI_SHELL_HISTORY_DEPTH 10U

typedef struct CliShellLine CliShellLine;

// Runs a trimmed, non-empty line; returns false when the shell is to end.
typedef bool (*CliShellLineExecuteCallback)(const char* line, void* context);

CliShellLine* cli_shell_line_alloc(CliShellLineExecuteCallback execute, void* context);
void cli_shell_line_free(CliShellLine* line);

// Prompt text without the ">: " (none: empty). Before the first prompt only.
void cli_shell_line_set_prompt(CliShellLine* line, const char* prompt);
const char* cli_shell_line_get_prompt(CliShellLine* line);
// "\r\n" + prompt text + ">: ".
void cli_shell_line_print_prompt(CliShellLine* line);
// Whole line again on the current row: prompt, text, cursor.
void cli_shell_line_redraw(CliShellLine* line);

// True when the key was one of the editor's.
bool cli_shell_line_handle_key(CliShellLine* line, CliKeyCombo combo);
bool cli_shell_line_is_exiting(CliShellLine* line);

// The text on screen and the cursor column within it.
const char* cli_shell_line_get_text(CliShellLine* line);
size_t cli_shell_line_get_cursor(CliShellLine* line);
// Replaces the text up to the first space (the command word) and puts the cursor
// after it; redraws.
void cli_shell_line_replace_first_word(CliShellLine* line, const char* word);

// History access for tests and redraws: 0 is the newest stored command.
size_t cli_shell_line_history_count(CliShellLine* line);
const char* cli_shell_line_history_at(CliShellLine* line, size_t index);
