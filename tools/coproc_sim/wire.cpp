/*
 * Builds and checks 1024-byte link frames. Byte 0 holds the channel, bytes 1 and 2 the
 * little-endian declared size, the payload starts at byte 3, and bytes 1022 and 1023 hold a
 * little-endian CRC over the header and the declared payload.
 */
#include "wire.h"

#include <string.h>

namespace coproc {

uint16_t crc16(const uint8_t* data, size_t size) {
    // With an initial value of 0, empty input returns 0.
    uint16_t crc = 0;
    for(size_t i = 0; i < size; i++) {
        crc ^= (uint16_t)(data[i] << 8);
        for(int bit = 0; bit < 8; bit++) {
            crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x0007) : (uint16_t)(crc << 1);
        }
    }
    return crc;
}

static size_t covered(size_t data_size) {
    // The 3 header bytes plus the capped size: size 10 covers 13 bytes, and a forced size of 5000
    // covers 1022, ending just before the checksum field.
    return 3 + (data_size > kMaxPayload ? kMaxPayload : data_size);
}

Frame encode(uint8_t channel, const uint8_t* data, size_t size, int data_size, int check) {
    Frame frame{};
    if(size > kMaxPayload) size = kMaxPayload;
    uint16_t declared = data_size >= 0 ? (uint16_t)data_size : (uint16_t)size;
    frame[0] = channel;
    frame[1] = (uint8_t)(declared & 0xFF);
    frame[2] = (uint8_t)(declared >> 8);
    if(size) memcpy(&frame[3], data, size);
    uint16_t sum = check >= 0 ? (uint16_t)check : crc16(frame.data(), covered(declared));
    frame[1022] = (uint8_t)(sum & 0xFF);
    frame[1023] = (uint8_t)(sum >> 8);
    return frame;
}

Decoded decode(const Frame& frame) {
    Decoded decoded{};
    decoded.channel = frame[0];
    decoded.data_size = (uint16_t)(frame[1] | (frame[2] << 8));
    decoded.data = &frame[3];
    uint16_t check = (uint16_t)(frame[1022] | (frame[1023] << 8));
    // A declared size above 1019 is invalid even when the checksum matches.
    decoded.valid = decoded.data_size <= kMaxPayload && crc16(frame.data(), covered(decoded.data_size)) == check;
    return decoded;
}

const char* channel_name(uint8_t channel) {
    static const char* const names[] = {
        "Input",
        "Wifi",
        "WifiData",
        "StatusLights",
        "Cli",
        "Ble",
        "CryptoBackup",
        "TlsCrypto",
        "Matter",
        "SlInfo",
        "Debug",
        "Meta",
    };
    // Channels 0 through 11 index the twelve names; any higher channel gives "Unknown".
    return channel <= kMetaChannel ? names[channel] : "Unknown";
}

} // namespace coproc
