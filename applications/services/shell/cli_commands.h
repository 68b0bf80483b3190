// General commands of the main registry: log, uptime, free, free_blocks, heap, top,
// echo.
// Each runs on its own command thread with the shell's pipe as stdio.
#pragma once

#include "cli/cli_registry.h"

void cli_command_log(PipeSide* pipe, MivoString* args, void* context);
void cli_command_uptime(PipeSide* pipe, MivoString* args, void* context);
void cli_command_free(PipeSide* pipe, MivoString* args, void* context);
void cli_command_free_blocks(PipeSide* pipe, MivoString* args, void* context);
// The watermark, the largest free block and how split up the free space is.
void cli_command_heap(PipeSide* pipe, MivoString* args, void* context);
void cli_command_top(PipeSide* pipe, MivoString* args, void* context);
void cli_command_echo(PipeSide* pipe, MivoString* args, void* context);

// Log lines a "log" session could not pass on because its client reads too slowly.
uint32_t cli_command_log_dropped_total(void);
