// The network stack host: its start-up hook (record "network"), the interface names
// and the per-thread registration every network user performs. Any thread.
#pragma once

#include <stdbool.h>

#include "mivo_hal/mivo_hal_socket.h"

#define NETWORK_RECORD "network"

// Start-up hook: brings the stack up, then creates the record "network" (no data).
void network_on_system_start(void);

// The two-letter name the stack gives the interface ("WL", "EX").
const char* network_netif_name(NetworkNetif netif);
// The interface with that name, once it exists and is up; false otherwise.
bool network_find_netif(NetworkNetif netif);

// Every thread calls the first before its first socket call and the second before
// it ends.
void network_init_current_thread(void);
void network_deinit_current_thread(void);
