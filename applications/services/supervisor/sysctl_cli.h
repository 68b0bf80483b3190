// The "sysctl" command: reads and changes the system-control switches (debug mode,
// shell over Wi-Fi, web-server access-log level, backup write lock). Runs on its
// command thread with the shell's pipe as stdio.
#pragma once

#include "cli/cli_registry.h"

void cli_command_sysctl(PipeSide* pipe, MivoString* args, void* context);
