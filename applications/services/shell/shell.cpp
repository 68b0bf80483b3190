/*
 * Builds the main command registry from the built-in table and publishes it as record "cli", then
 * starts the network shell on device port 23 using that registry. Each network session prints the
 * banner and firmware version as its message of the day. Wi-Fi sessions follow the sysctl setting.
 * If the listener cannot start, everything acquired is released again.
 */
#include "shell/shell.h"

#include "network/network.h"
#include "shell/cli_socket.h"
#include "supervisor/sysctl.h"
#include "version/version.h"

#define TAG "CliMain"

// Each row is added with a null context; a count of zero adds nothing.
void cli_registry_add_table(CliRegistry* registry, const ZentariInternalCommandApplication* rows, size_t count) {
    for(size_t i = 0; i < count; i++) {
        cli_registry_add_command_ex(
            registry, rows[i].name, rows[i].flags, rows[i].callback, nullptr, rows[i].stack_size);
    }
}

void cli_on_system_start(void) {
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_table(registry, ZENTARI_CLI_COMMANDS, ZENTARI_CLI_COMMANDS_COUNT);
    // The record is created only after the table is loaded, so anyone opening "cli" sees every
    // built-in command.
    mivo_record_create(CLI_RECORD, registry);
}

void cli_main_motd(void* context) {
    (void)context;
    mivo_thread_printf("\r\n"
                       "\033[36m  _____          _             _ \r\n"
                       " |__  /___ _ __ | |_ __ _ _ __(_)\r\n"
                       "   / // _ \\ '_ \\| __/ _` | '__| |\r\n"
                       "  / /|  __/ | | | || (_| | |  | |\r\n"
                       " /____\\___|_| |_|\\__\\__,_|_|  |_|\033[0m\r\n\r\n");
    mivo_thread_printf("Firmware version: %s %s (%s%s built on %s)\r\n", version_get_gitbranch(nullptr),
        version_get_version(nullptr), version_get_githash(nullptr), version_get_dirty_flag(nullptr) ? "-dirty" : "",
        version_get_builddate(nullptr));
}

void cli_socket_on_system_start(void) {
    mivo_record_open("network");
    CliRegistry* registry = (CliRegistry*)mivo_record_open(CLI_RECORD);
    CliSocketServer* server = cli_socket_server_alloc(registry, cli_main_motd, nullptr);
    // The server asks this at accept and on every poll pass, at least every 100 ms, so turning it
    // off also closes running Wi-Fi sessions.
    cli_socket_server_set_wifi_permission(server, sysctl_get_cli_wifi_enabled);
    // The server lives as long as the firmware: the records stay open.
    if(!cli_socket_server_start(server, CLI_SOCKET_DEVICE_PORT)) {
        MIVO_LOG_E(TAG, "Network shell not available");
        // Safe to free here because a failed start leaves no thread. The records are then closed
        // in the reverse order of opening.
        cli_socket_server_free(server);
        mivo_record_close(CLI_RECORD);
        mivo_record_close("network");
    }
}
