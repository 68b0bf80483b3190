// The "tls_crypto_test" shell command: signs and reads certificates through the
// co-processor's key store (record "tls_crypto"). Runs on its command thread with
// the shell's pipe as stdio.
#pragma once

#include "cli/cli_registry.h"

void cli_command_tls_crypto_test(PipeSide* pipe, MivoString* args, void* context);
