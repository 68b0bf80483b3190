// The main shell of the firmware: the registry published as record "cli", the
// built-in command table, the message of the day and the network shell. The two
// start-up hooks run once each, on their own throw-away threads.
#pragma once

#include "cli/cli_registry.h"

#define CLI_RECORD "cli"

// One row of the built-in command table kept with the other boot tables.
typedef struct {
    CliRegistryCallback callback;
    const char* name;
    size_t stack_size;
    CliCommandFlag flags;
} ZentariInternalCommandApplication;

extern const ZentariInternalCommandApplication ZENTARI_CLI_COMMANDS[];
extern const size_t ZENTARI_CLI_COMMANDS_COUNT;

void cli_registry_add_table(CliRegistry* registry, const ZentariInternalCommandApplication* rows, size_t count);

// Builds the main registry from the table and creates the record "cli".
void cli_on_system_start(void);
// Opens "network" and "cli" and starts the listener on device port 23.
void cli_socket_on_system_start(void);

// Banner and firmware version, printed by every network shell at its start.
void cli_main_motd(void* context);
