// The "fontstat" shell command: prints the font registry's cache. Runs on its
// command thread with the shell's pipe as stdio.
#pragma once

#include "cli/cli_registry.h"

void cli_command_fontstat(PipeSide* pipe, MivoString* args, void* context);
