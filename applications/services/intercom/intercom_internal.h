// The intercom's parts the service entry and the tests wire together: the port it
// owns, how it resets the co-processor, the handshake text and the sync budget.
#pragma once

#include "intercom/intercom.h"
#include "mivo_hal/mivo_hal_serial.h"

#define INTERCOM_BAUD_RATE 11250000U
#define INTERCOM_SYNC_TIMEOUT_MS 2000U
#define INTERCOM_TX_TIMEOUT_MS 1000U
#define INTERCOM_HEARTBEAT_INTERVAL_MS 5000U
// A co-processor from which no meta frame (its heartbeat among them) came for this
// long has restarted, died or lost bytes.
#define INTERCOM_SILENCE_LIMIT_MS (3U * INTERCOM_HEARTBEAT_INTERVAL_MS)

typedef struct {
    MivoHalSerial* serial; // owned by the intercom from here on
    void (*reset_peer)(MivoHalSerial* serial, bool to_dfu);
    const char* handshake; // this build's source revision
    uint32_t sync_timeout_ms;
} IntercomConfig;

// Allocates in the calling thread, which then runs the event loop.
Intercom* intercom_alloc(const IntercomConfig* config);
// Runs the event loop until intercom_stop.
void intercom_run(Intercom* intercom);
void intercom_stop(Intercom* intercom);
// After intercom_run returned, in the same thread; releases the port.
void intercom_free(Intercom* intercom);
