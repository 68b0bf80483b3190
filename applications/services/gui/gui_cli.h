// The "display" shell command: shows an image file on one display's system layer
// until Ctrl+C or the client leaves. Runs on its command thread with the shell's
// pipe as stdio, through the records "storage" and "gui".
#pragma once

#include "cli/cli_registry.h"

void cli_command_display(PipeSide* pipe, MivoString* args, void* context);
