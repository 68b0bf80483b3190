// Intercom: the link to the network co-processor. The intercom service owns the
// serial port, resets and synchronises the co-processor, then carries fixed
// 1024-byte frames on eleven channels plus a meta channel. Any thread may open
// channels and send; receive callbacks run on the intercom's receive thread and must
// only queue (put with no wait, log and drop when full): while one runs, no frame of
// any channel is received.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "mivo/core/state.h"

#define RECORD_INTERCOM "intercom"

typedef struct Intercom Intercom;
typedef struct IntercomChannel IntercomChannel;

typedef enum {
    IntercomChannelIdInput = 0,
    IntercomChannelIdWifiControl = 1,
    IntercomChannelIdWifiData = 2,
    IntercomChannelIdStatusLights = 3,
    IntercomChannelIdCli = 4,
    IntercomChannelIdBle = 5,
    IntercomChannelIdCryptoBackup = 6,
    IntercomChannelIdTlsCrypto = 7,
    IntercomChannelIdMatter = 8,
    IntercomChannelIdSlInfo = 9,
    IntercomChannelIdDebug = 10,
    IntercomChannelIdMax = 11, // the meta channel
} IntercomChannelId;

// One byte in the state cell. 2 and above: the link is lost until reboot.
// ErrorTimeout covers a transmission held back for a second and a co-processor from
// which no meta frame (its heartbeats among them) came for three heartbeat periods:
// it restarted on its own, died or lost bytes.
typedef enum {
    IntercomStatusOk = 0,
    IntercomStatusUnknown = 1,
    IntercomStatusErrorSync = 2,
    IntercomStatusErrorFraming = 3,
    IntercomStatusErrorTimeout = 4,
} IntercomStatus;

// The payload is valid only during the call.
typedef void (*IntercomRxCallback)(const uint8_t* data, size_t size, void* context);

// Stores the callback (null: received frames are dropped) and announces the channel
// to the other side. Never blocks on the link: while the link is not up the
// announcement waits and goes out among the first frames once it is.
IntercomChannel* intercom_channel_open(
    Intercom* intercom, IntercomChannelId channel_id, IntercomRxCallback callback, void* context);

// Sends `size` bytes, one frame per 1019-byte piece, within `timeout_ms` in all
// (MivoWaitForever: no limit). Returns the bytes submitted: 0 when the other side
// has not announced the channel in time, less than `size` when time ran out.
size_t intercom_tx(IntercomChannel* channel, const uint8_t* data, size_t size, uint32_t timeout_ms);

bool intercom_channel_wait_until_ready(IntercomChannel* channel, uint32_t timeout_ms);

typedef enum {
    IntercomResetModeRestart = 0,    // the co-processor's firmware starts again
    IntercomResetModeBootLoader = 1, // it starts its boot loader instead
} IntercomResetMode;

// Asks the intercom's thread to restart the co-processor; returns at once (the
// newest request wins). After a restart the link synchronises again while the state
// cell stays Ok: sends wait, within their own time-outs, until the co-processor
// announces its channels again, and channels opened here are announced again. A
// failed synchronisation is ErrorSync, as at start-up. In the boot loader the link
// pauses until the next restart. With the link lost, only the reset line moves.
void intercom_reset_coprocessor(Intercom* intercom, IntercomResetMode mode);

// The link status cell (one IntercomStatus byte).
MivoState* intercom_get_state(Intercom* intercom);

const char* intercom_channel_get_name(IntercomChannelId channel_id);

// Service entry; never returns.
int32_t intercom_srv(void* p);
