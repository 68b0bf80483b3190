// Inside the bridge: the object built over a link, so tests can stand in for the
// co-processor with the link fake. Service thread unless noted.
#pragma once

#include <stddef.h>

#include "cli_intercom/cli_intercom.h"
#include "intercom/intercom_link.h"

#define CLI_INTERCOM_RX_BUFFER_SIZE 4096U
#define CLI_INTERCOM_PIPE_PIECE 126U
#define CLI_INTERCOM_POLL_MS 100U
#define CLI_INTERCOM_DATA_TIMEOUT_MS 2000U
#define CLI_INTERCOM_CONTROL_TIMEOUT_MS 100U
// A spawn may wait for the previous session's sender to finish its last send, then
// sends its own control message; past that the service is stuck.
#define CLI_INTERCOM_SPAWN_TIMEOUT_MS (CLI_INTERCOM_DATA_TIMEOUT_MS + 2 * CLI_INTERCOM_CONTROL_TIMEOUT_MS + 1000U)

// The link outlives the bridge.
CliIntercom* cli_intercom_alloc(IntercomLink* link);
// Opens the channel and hears the link status, then runs the loop until
// cli_intercom_stop (tests only; the device never stops).
void cli_intercom_run(CliIntercom* cli_intercom);
void cli_intercom_stop(CliIntercom* cli_intercom); // any thread
void cli_intercom_free(CliIntercom* cli_intercom);

// One received message; on the link's receive thread. Never waits: text that does
// not fit the receive buffer is dropped and counted.
void cli_intercom_on_rx(CliIntercom* cli_intercom, const uint8_t* data, size_t size);
// The link is gone; any thread.
void cli_intercom_on_link_lost(CliIntercom* cli_intercom);
// Received bytes dropped so far because the session's reader was too slow.
uint32_t cli_intercom_get_dropped(CliIntercom* cli_intercom);
