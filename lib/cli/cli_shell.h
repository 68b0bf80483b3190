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

// From any thread: queues a copy of the text, which the shell prints above the
// edited line, then redraws the line. Never waits; false when the queue was full
// and the text was dropped.
bool cli_shell_notification_print(CliShell* shell, const char* text);
