// Test helpers of the shell module: the general commands in a registry, as the
// shell and network-shell tests use them.
#pragma once

#include "cli/cli_test_harness.h"
#include "shell/cli_commands.h"

namespace cli_test {

// The general commands (echo, uptime, free, free_blocks, heap, top, log), as the shell tests use them.
inline void add_general_commands(CliRegistry* registry) {
    cli_registry_add_command_ex(registry, "echo", CliCommandFlagDefault, cli_command_echo, nullptr, 2048);
    cli_registry_add_command_ex(registry, "uptime", CliCommandFlagDefault, cli_command_uptime, nullptr, 2048);
    cli_registry_add_command_ex(registry, "free", CliCommandFlagDefault, cli_command_free, nullptr, 2048);
    cli_registry_add_command_ex(registry, "free_blocks", CliCommandFlagDefault, cli_command_free_blocks, nullptr, 2048);
    cli_registry_add_command_ex(registry, "heap", CliCommandFlagDefault, cli_command_heap, nullptr, 2048);
    cli_registry_add_command_ex(registry, "top", CliCommandFlagDefault, cli_command_top, nullptr, 2048);
    cli_registry_add_command_ex(registry, "log", CliCommandFlagDefault, cli_command_log, nullptr, 2048);
}

} // namespace cli_test
