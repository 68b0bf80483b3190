// The "audio" shell command: plays a sound file once, or stops playback, through
// the record "audio". Runs on its command thread with the shell's pipe as stdio.
#pragma once

#include "cli/cli_registry.h"

void cli_command_audio(PipeSide* pipe, MivoString* args, void* context);
