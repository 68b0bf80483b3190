// Command registries: name -> command, shared by every shell that searches them.
// Any thread; each registry is guarded by its own recursive mutex, which callers may
// also hold (cli_registry_lock) to walk the entries.
#pragma once

#include <stdbool.h>

#include "mivo/core/core.h"
#include "pipe/pipe.h"

typedef enum {
    CliCommandFlagDefault = 0,
    CliCommandFlagParallelSafe = (1 << 0),
    CliCommandFlagInsomniaSafe = (1 << 1),
    CliCommandFlagDontAttachStdio = (1 << 2),
    CliCommandFlagUseShellThread = (1 << 3),
    CliCommandFlagExternal = (1 << 4),
    CliCommandFlagExclusive = (1 << 5),
} CliCommandFlag;

#define CLI_COMMAND_DEFAULT_STACK_SIZE 4096U

typedef void (*CliRegistryCallback)(PipeSide* pipe, MivoString* args, void* context);

typedef struct {
    void* context;
    CliRegistryCallback execute_callback;
    CliCommandFlag flags;
    size_t stack_depth;
    // Exclusive commands only: given while no instance runs. Lives as long as the
    // registry, even after the command is replaced or deleted.
    MivoSemaphore* run_semaphore;
} CliRegistryCommand;

typedef struct {
    const char* name;
    CliRegistryCommand command;
} CliRegistryEntry;

typedef struct CliRegistry CliRegistry;

CliRegistry* cli_registry_alloc(void);
void cli_registry_free(CliRegistry* registry);

// The name must not contain a space; the same name again replaces the command.
void cli_registry_add_command(
    CliRegistry* registry, const char* name, CliCommandFlag flags, CliRegistryCallback callback, void* context);
void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
    CliRegistryCallback callback, void* context, size_t stack_depth);
// Trims the name and turns inner spaces into "_" first. False when not found.
bool cli_registry_delete_command(CliRegistry* registry, const char* name);
// Copies the command out; false when the name is unknown.
bool cli_registry_get_command(CliRegistry* registry, const char* name, CliRegistryCommand* command);

void cli_registry_lock(CliRegistry* registry);
void cli_registry_unlock(CliRegistry* registry);
// While locked: the entries sorted by name, valid until the unlock.
size_t cli_registry_get_commands(CliRegistry* registry, const CliRegistryEntry** entries);
