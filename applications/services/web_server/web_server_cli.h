// The "webserver" shell command: replays a request over the device's own loopback,
// as the cloud and Bluetooth transports do, and prints the reply. Runs on its
// command thread with the shell's pipe as stdio.
#pragma once

#include "cli/cli_registry.h"

void cli_command_webserver(PipeSide* pipe, MivoString* args, void* context);
