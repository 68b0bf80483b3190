// The "matter" shell command: a nested shell over the record "matter". Runs on its
// command thread with the shell's pipe; the nested shell owns the pipe until `exit`.
#pragma once

#include "cli/cli_registry.h"

void cli_command_matter(PipeSide* pipe, MivoString* args, void* context);
