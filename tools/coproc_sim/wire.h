// The co-processor's own frame code: the simulator checks the firmware against an
// independent implementation, so nothing here is shared with the firmware.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>

namespace coproc {

constexpr size_t kFrameSize = 1024;
constexpr size_t kMaxPayload = 1019;
constexpr uint8_t kMetaChannel = 11;
constexpr uint8_t kChannelCount = 11;
constexpr uint8_t kMetaChannelReady = 0;
constexpr uint8_t kMetaHeartbeat = 1;

using Frame = std::array<uint8_t, kFrameSize>;

// Bit by bit, polynomial 0x0007, initial 0, no reflection, no final XOR.
uint16_t crc16(const uint8_t* data, size_t size);

// Zero-padded frame; `data_size` and `check` may be forced for fault injection
// (negative: the honest value). The checksum never covers more than the frame.
Frame encode(uint8_t channel, const uint8_t* data, size_t size, int data_size = -1, int check = -1);

struct Decoded {
    bool valid;
    uint8_t channel;
    uint16_t data_size;
    const uint8_t* data;
};
Decoded decode(const Frame& frame);

const char* channel_name(uint8_t channel);

} // namespace coproc
