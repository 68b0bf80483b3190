// The bridge to the network co-processor's own shell: one session at a time joins a
// pipe (a shell's, through the "sl_cli" command) to the co-processor's shell over the
// intercom's shell channel. The service thread "CliIntercomSrv" owns the session;
// any other thread may spawn (Timeout when the service stays silent past a bound)
// and join. Record "cli_intercom".
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "cli/cli_registry.h"
#include "pipe/pipe.h"

#define RECORD_CLI_INTERCOM "cli_intercom"

// Every message starts with a status byte: the type in the top two bits, the
// payload length (0..63) in the low six. Spawn and Disconnect carry no payload.
typedef enum {
    CliIntercomMessageTypeSpawn = 0,
    CliIntercomMessageTypeDisconnect = 1,
    CliIntercomMessageTypeData = 2,
} CliIntercomMessageType;

#define CLI_INTERCOM_PAYLOAD_MAX 63U

static inline uint8_t cli_intercom_status_byte(CliIntercomMessageType type, uint8_t length) {
    return (uint8_t)(((unsigned)type << 6) | (length & CLI_INTERCOM_PAYLOAD_MAX));
}

typedef enum {
    CliIntercomSpawnStatusOk = 0,
    CliIntercomSpawnStatusChannelTaken = 1,
    CliIntercomSpawnStatusTimeout = 2,
} CliIntercomSpawnStatus;

typedef struct CliIntercom CliIntercom;

// Service entry; never returns. Also adds "sl_cli" to the main registry.
int32_t cli_intercom_srv(void* p);

// Attaches the pipe and opens the co-processor's shell on it. Received text goes
// into the pipe; what the pipe's peer types goes to the co-processor. The session
// ends when the co-processor disconnects, the link is lost, sending fails or the
// pipe breaks; `close_pipe_on_detach` then also closes the pipe.
CliIntercomSpawnStatus cli_intercom_spawn(CliIntercom* cli_intercom, PipeSide* pipe, bool close_pipe_on_detach);
// Waits until the session spawned last has ended.
void cli_intercom_join(CliIntercom* cli_intercom);

// The "sl_cli" command: the co-processor's shell on the caller's pipe until it ends.
void cli_command_sl_cli(PipeSide* pipe, MivoString* args, void* context);
