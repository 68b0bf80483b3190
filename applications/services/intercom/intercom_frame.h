// The intercom's wire unit: a fixed 1024-byte frame with a CRC-16 over its header
// and valid payload. Pure functions, safe from any thread.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define INTERCOM_FRAME_SIZE 1024U
#define INTERCOM_FRAME_DATA_SIZE 1019U
#define INTERCOM_FRAME_HEADER_SIZE 3U

typedef struct __attribute__((packed)) {
    uint8_t channel_id;
    uint16_t data_size;
    uint8_t data[INTERCOM_FRAME_DATA_SIZE];
    uint16_t check;
} IntercomFrame;

static_assert(sizeof(IntercomFrame) == INTERCOM_FRAME_SIZE, "a frame is exactly 1024 bytes");

typedef enum {
    IntercomMetaFrameTypeChannelReady = 0,
    IntercomMetaFrameTypeHeartbeat = 1,
} IntercomMetaFrameType;

typedef struct __attribute__((packed)) {
    uint8_t type;
    uint8_t channel_id;
} IntercomMetaFrame;

// CRC-16, polynomial 0x0007, MSB first, no reflection, no final XOR; `crc` is the
// running value (0 to start).
uint16_t intercom_crc16(uint16_t crc, const uint8_t* data, size_t size);

// The checksum over the header and min(data_size, 1019) payload bytes.
uint16_t intercom_frame_get_checksum(const IntercomFrame* frame);

// Fills the whole frame: takes at most 1019 bytes, zeroes the rest of the payload
// so no earlier frame's bytes go out, and returns the payload length taken.
size_t intercom_build_frame(IntercomFrame* frame, uint8_t channel_id, const uint8_t* data, size_t size);

// data_size below 1020 and a matching checksum.
bool intercom_frame_is_valid(const IntercomFrame* frame);

// Why a frame that passed its checksum still cannot come from a working peer, or
// null when it can: meta frames are two bytes of a known type naming a real
// channel, and channel numbers stop at the meta channel. An empty frame on a data
// channel is valid (a run of zero bytes reads as one on channel 0); its owner drops
// what it cannot use.
const char* intercom_frame_get_protocol_error(const IntercomFrame* frame);
