// Helpers for command callbacks: reading words off the argument text, the usage
// line, and the stop check of long-running commands. Called on the command's thread.
#pragma once

#include <stdbool.h>

#include "mivo/core/core.h"
#include "pipe/pipe.h"

// Each helper takes a word off the front of `args`, then trims spaces, tabs and line
// ends; each fails on empty input and leaves `args` unchanged when it fails.
size_t args_get_first_word_length(MivoString* args);
bool args_read_string_and_trim(MivoString* args, MivoString* word);
bool args_read_int_and_trim(MivoString* args, int32_t* value);
// A word in double quotes may hold spaces; a missing closing quote fails.
bool args_read_probably_quoted_string_and_trim(MivoString* args, MivoString* word);

// "%s: illegal option -- %s\r\nusage: %s %s" with a bad argument, else "usage: %s %s".
void cli_print_usage(const char* command, const char* usage, const char* argument);

// True when the pipe is broken or Ctrl+C waits in the input. Everything waiting is
// read, so a ^C typed after other keys still stops the command.
bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe);

// Opens a service's record for a command; prints "Service \"%s\" is not running"
// and returns null when no running service created it, since opening it would
// block the shell for ever. Close what it returned with mivo_record_close.
void* cli_open_service_record(const char* name);
