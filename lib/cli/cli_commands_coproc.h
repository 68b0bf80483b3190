// Shell commands over the co-processor's devices: "input" (key events), "status_lights"
// (the lights' colour) and "tls_crypto_test" (the key store). Each runs on its
// command thread with the shell's pipe as stdio, through the services' records.
#pragma once

#include "cli/cli_registry.h"

void cli_command_input(PipeSide* pipe, MivoString* args, void* context);
void cli_command_status_lights(PipeSide* pipe, MivoString* args, void* context);
void cli_command_tls_crypto_test(PipeSide* pipe, MivoString* args, void* context);
