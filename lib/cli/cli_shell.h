// A shell: one thread that reads keys from a pipe, edits a line and runs commands
// from a registry (then from its built-in "help", "?" and "exit"). The owner sets it
// up, starts, joins and frees it; notifications may come from any thread while it
// runs.
#pragma once

#include <stdbool.h>

#include "cli/cli_registry.h"
#include "pipe/pipe.h"

typedef struct CliShell CliShell;

// Printed once at start, on the shell thread (stdout is the pipe).
typedef void (*CliShellMotd)(void* context);

// Commands loaded from storage; not supported yet, pass null.
typedef struct CliCommandExternalConfig CliCommandExternalConfig;

CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry,
    const CliCommandExternalConfig* external_config);
// Both only before start. The prompt is printed as "<prompt>>: ".
void cli_shell_set_prompt(CliShell* shell, const char* prompt);
void cli_shell_free_pipe_on_exit(CliShell* shell);
void cli_shell_start(CliShell* shell);
void cli_shell_join(CliShell* shell);
void cli_shell_free(CliShell* shell);

// From any thread: the shell prints the text above the edited line and redraws the
// line, or above a running command's output. Waits until it is printed, up to a
// second; false when that did not happen in time (the text may still come later).
bool cli_shell_notification_print(CliShell* shell, const char* text);
