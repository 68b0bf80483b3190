// The "light_sensor" shell command: reads both photodiodes and the lux straight
// from the chip. Runs on its command thread with the shell's pipe as stdio.
#pragma once

#include "cli/cli_registry.h"

void cli_command_light_sensor(PipeSide* pipe, MivoString* args, void* context);
