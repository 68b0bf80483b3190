// Tab completion of command names for one shell: collects names from the shell's
// registries and draws the choice list under the line. Shell thread only.
#pragma once

#include "cli/cli_ansi.h"
#include "cli/cli_registry.h"
#include "cli/cli_shell_line.h"

typedef struct CliShellCompletions CliShellCompletions;

// `second` may be null.
CliShellCompletions* cli_shell_completions_alloc(CliRegistry* first, CliRegistry* second, CliShellLine* line);
void cli_shell_completions_free(CliShellCompletions* completions);
// True when the key was used by the completions (then the editor does not see it).
bool cli_shell_completions_handle_key(CliShellCompletions* completions, CliKeyCombo combo);
// Draws the open list again (after a notification moved the line).
void cli_shell_completions_redraw(CliShellCompletions* completions);
bool cli_shell_completions_is_open(CliShellCompletions* completions);
