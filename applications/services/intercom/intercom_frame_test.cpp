#include "intercom/intercom_frame.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <vector>

#include "intercom/intercom.h"
#include "wire.h"

namespace {

TEST(IntercomFrame, ChecksumGoldenVectors) {
    struct Case {
        std::vector<uint8_t> bytes;
        uint16_t crc;
    };
    const Case cases[] = {
        {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xEF6F}, {{0x00, 0x00, 0x00}, 0x0000},
        {{0x0B, 0x02, 0x00, 0x01, 0x00}, 0x2EE5}, // heartbeat
        {{0x0B, 0x02, 0x00, 0x00, 0x09}, 0x29DA}, // ChannelReady(SlInfo)
    };
    for(const Case& c : cases) {
        EXPECT_EQ(intercom_crc16(0, c.bytes.data(), c.bytes.size()), c.crc);
        EXPECT_EQ(coproc::crc16(c.bytes.data(), c.bytes.size()), c.crc);
    }
}

// The firmware's byte-wise form against the simulator's bit-wise one.
TEST(IntercomFrame, ByteWiseChecksumMatchesBitWise) {
    std::mt19937 random(7);
    for(int round = 0; round < 2000; round++) {
        std::vector<uint8_t> bytes(random() % 1100);
        for(auto& byte : bytes) byte = (uint8_t)random();
        ASSERT_EQ(intercom_crc16(0, bytes.data(), bytes.size()), coproc::crc16(bytes.data(), bytes.size()));
    }
}

TEST(IntercomFrame, BuildTakesAtMostOnePayloadAndWireBytesMatch) {
    std::vector<uint8_t> data(1020);
    for(size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 7 + 1);
    IntercomFrame frame;
    for(size_t size : {size_t(1), size_t(1019), size_t(1020)}) {
        size_t taken = intercom_build_frame(&frame, IntercomChannelIdDebug, data.data(), size);
        size_t expected = size > 1019 ? 1019 : size;
        EXPECT_EQ(taken, expected);
        EXPECT_TRUE(intercom_frame_is_valid(&frame));
        // Byte for byte what the independent encoder puts on the wire.
        coproc::Frame wire = coproc::encode(10, data.data(), expected);
        EXPECT_EQ(memcmp(&frame, wire.data(), sizeof(frame)), 0) << "size " << size;
    }
}

// Fault: the unused tail kept the previous frame's bytes (an earlier passphrase
// went out again as padding).
TEST(IntercomFrame, TailOfAShortFrameIsZeroed) {
    IntercomFrame frame;
    std::vector<uint8_t> secret(1019, 0xA5);
    intercom_build_frame(&frame, IntercomChannelIdWifiControl, secret.data(), secret.size());
    const uint8_t shorter[2] = {1, 2};
    intercom_build_frame(&frame, IntercomChannelIdDebug, shorter, sizeof(shorter));
    for(size_t i = 2; i < INTERCOM_FRAME_DATA_SIZE; i++) ASSERT_EQ(frame.data[i], 0) << "offset " << i;
}

TEST(IntercomFrame, ValidityFollowsSizeAndChecksum) {
    IntercomFrame frame;
    const uint8_t payload[4] = {1, 0, 2, 0};
    intercom_build_frame(&frame, IntercomChannelIdInput, payload, sizeof(payload));
    EXPECT_TRUE(intercom_frame_is_valid(&frame));
    frame.data[3] ^= 1;
    EXPECT_FALSE(intercom_frame_is_valid(&frame)) << "payload bit flip";
    frame.data[3] ^= 1;
    frame.data[100] ^= 1;
    EXPECT_TRUE(intercom_frame_is_valid(&frame)) << "padding is outside the checksum";

    // An empty frame passes the checksum (three header bytes only).
    intercom_build_frame(&frame, IntercomChannelIdInput, payload, 0);
    EXPECT_TRUE(intercom_frame_is_valid(&frame));

    // Sizes past the payload are invalid even with a checksum that matches.
    coproc::Frame oversized = coproc::encode(10, payload, sizeof(payload), 1020);
    memcpy(&frame, oversized.data(), sizeof(frame));
    EXPECT_EQ(intercom_frame_get_checksum(&frame), frame.check);
    EXPECT_FALSE(intercom_frame_is_valid(&frame));
    frame.data_size = 0xFFFF;
    EXPECT_FALSE(intercom_frame_is_valid(&frame));
}

TEST(IntercomFrame, ProtocolErrors) {
    struct Case {
        uint8_t channel;
        std::vector<uint8_t> payload;
        bool error;
    };
    const Case cases[] = {
        {0, {1, 0, 2, 0}, false},
        {10, {0xFF}, false},
        {11, {0, 10}, false}, // ChannelReady(Debug)
        {11, {1, 0}, false},  // heartbeat
        // Fault: empty frames took the link down, though a peer may send them. A run
        // of zero bytes reads as the first.
        {0, {}, false},
        {5, {}, false},
        {11, {}, true},
        {11, {0, 11}, true}, // announcement of the meta channel
        {11, {0, 200}, true},
        {11, {2, 0}, true},    // unknown meta type
        {11, {0, 1, 0}, true}, // meta frame of three bytes
        {11, {1}, true},
        {12, {1}, true},
        {255, {1}, true},
    };
    for(const Case& c : cases) {
        IntercomFrame frame;
        intercom_build_frame(&frame, c.channel, c.payload.data(), c.payload.size());
        ASSERT_TRUE(intercom_frame_is_valid(&frame));
        EXPECT_EQ(intercom_frame_get_protocol_error(&frame) != nullptr, c.error)
            << "channel " << (int)c.channel << " size " << c.payload.size();
    }
}

} // namespace
