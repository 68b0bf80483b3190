// Host-only controls of the simulated network interfaces: which loopback address
// stands for each interface and whether Wi-Fi is connected. Set by the entry
// routine (command line) or tests before listeners open.
#pragma once

#include <stdbool.h>

#include "mivo_hal/mivo_hal_socket.h"

// Dotted IPv4 address; defaults "127.0.0.3" (EX) and "127.0.0.4" (WL).
void network_host_set_netif_address(NetworkNetif netif, const char* address);
const char* network_host_get_netif_address(NetworkNetif netif);
// Wi-Fi counts as connected until told otherwise; connections arriving on WL while
// it is not are closed at once.
void network_host_set_wifi_connected(bool connected);
