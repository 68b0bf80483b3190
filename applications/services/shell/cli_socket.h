// The network shell: a TCP listener on device port 23 of every interface, one shell
// per connection. Connections that arrive on the Wi-Fi interface get a shell only
// while the permission says so, checked at accept and for the whole session. One
// poll thread accepts and serves every connection; each shell runs on a thread of
// its own. Start/stop from one owner thread.
#pragma once

#include <stdbool.h>

#include "cli/cli_shell.h"

#define CLI_SOCKET_DEVICE_PORT 23U

typedef struct CliSocketServer CliSocketServer;

// Whether shells over Wi-Fi are allowed; asked at accept and again while they run.
typedef bool (*CliSocketWifiPermission)(void);

CliSocketServer* cli_socket_server_alloc(CliRegistry* registry, CliShellMotd motd, void* motd_context);
void cli_socket_server_set_wifi_permission(CliSocketServer* server, CliSocketWifiPermission permission);
// Opens the listener; false when it cannot.
bool cli_socket_server_start(CliSocketServer* server, uint16_t device_port);
// Host port the listener got (port 0 asks for any).
uint16_t cli_socket_server_get_port(CliSocketServer* server);
// Stops accepting, hangs up every session and waits for their shells to end.
void cli_socket_server_stop(CliSocketServer* server);
void cli_socket_server_free(CliSocketServer* server);
