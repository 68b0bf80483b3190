// The "status_lights" shell command: shows one colour on the status lights through
// the record "status_lights". Runs on its command thread with the shell's pipe as stdio.
#pragma once

#include "cli/cli_registry.h"

void cli_command_status_lights(PipeSide* pipe, MivoString* args, void* context);
