// The "input" shell command: dumps key events or injects one, through the record
// "input_events". Runs on its command thread with the shell's pipe as stdio.
#pragma once

#include "cli/cli_registry.h"

void cli_command_input(PipeSide* pipe, MivoString* args, void* context);
