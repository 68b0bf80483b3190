// The "power" command: battery and charger state, switching off, reboots, charging
// and USB power-delivery settings, through the power service (record "power"). Runs
// on its command thread with the shell's pipe as stdio.
#pragma once

#include "cli/cli_registry.h"
#include "power/power.h"

void cli_command_power(PipeSide* pipe, MivoString* args, void* context);

// The "power info" and "power pd_info" listings, one "%-30s: %s" line per property.
void cli_command_power_print_info(const PowerInfo* info);
void cli_command_power_print_pd_info(const PowerPdInfo* info);
