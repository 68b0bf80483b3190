// WebSocket over real sockets: the upgrade, an echo route with fragments and
// control frames, and what ends a connection (unmasked frames, too large
// messages, the closing handshake).
#include "net_kit/net_ws.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net_kit/net_kit_test_util.h"

namespace {

// Collects what the handler saw.
struct Echo {
    std::vector<NetWsMessage> controls;
    std::vector<std::string> messages;
    bool opened = false;
};

// Upgrades at the request head, echoes each data message with its own opcode, and records control
// frames.
void echo_handler(NetConn* conn, NetEvent event, void* ev_data, void* fn_data) {
    Echo* echo = (Echo*)fn_data;
    if(event == NetEventHttpHead) net_ws_upgrade(conn, (NetHttpMessage*)ev_data);
    if(event == NetEventWsOpen) echo->opened = true;
    if(event == NetEventWsMsg) {
        NetWsMessage* message = (NetWsMessage*)ev_data;
        echo->messages.emplace_back(message->data.ptr, message->data.len);
        net_ws_send(conn, message->opcode, message->data.ptr, message->data.len);
    }
    if(event == NetEventWsCtl) echo->controls.push_back(*(NetWsMessage*)ev_data);
}

// A client frame, masked unless told otherwise.
std::string frame(
    uint8_t opcode, const std::string& payload, bool fin = true, bool masked = true, uint64_t declared = UINT64_MAX) {
    std::string out;
    out += (char)((fin ? 0x80 : 0) | opcode);
    // `declared` lets the header announce a length other than the payload's, so a case can claim
    // NET_WS_MAX_MESSAGE + 1 bytes while sending 1000.
    uint64_t len = declared == UINT64_MAX ? payload.size() : declared;
    uint8_t mask_bit = masked ? 0x80 : 0;
    // A length under 126 fits in the second byte. Up to 65535 it is 126 followed by 16 bits
    // big-endian, and above that 127 followed by 64 bits. For example, 300 masked bytes give 0xFE,
    // then 0x01 0x2C.
    if(len < 126) {
        out += (char)(mask_bit | len);
    } else if(len < 65536) {
        out += (char)(mask_bit | 126);
        out += (char)(len >> 8);
        out += (char)len;
    } else {
        out += (char)(mask_bit | 127);
        for(int shift = 56; shift >= 0; shift -= 8) out += (char)(len >> shift);
    }
    const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
    if(masked) out.append((const char*)key, 4);
    // Each payload byte is XORed with key[i % 4].
    for(size_t i = 0; i < payload.size(); i++) out += masked ? (char)(payload[i] ^ key[i % 4]) : payload[i];
    return out;
}

struct ServerFrame {
    uint8_t opcode;
    std::string payload;
};

// Splits unmasked server frames; stops at an incomplete one.
std::vector<ServerFrame> parse_frames(const std::string& bytes) {
    std::vector<ServerFrame> frames;
    size_t at = 0;
    while(at + 2 <= bytes.size()) {
        // Only the opcode and the length are read; FIN and the mask bit are ignored.
        uint8_t opcode = (uint8_t)bytes[at] & 0x0F;
        uint64_t len = (uint8_t)bytes[at + 1] & 0x7F;
        size_t head = 2;
        if(len == 126) {
            if(at + 4 > bytes.size()) break;
            len = ((uint8_t)bytes[at + 2] << 8) | (uint8_t)bytes[at + 3];
            head = 4;
        } else if(len == 127) {
            if(at + 10 > bytes.size()) break;
            len = 0;
            for(int i = 0; i < 8; i++) len = len << 8 | (uint8_t)bytes[at + 2 + i];
            head = 10;
        }
        // A frame whose payload has not fully arrived ends the parse, so a later call with more
        // bytes picks it up.
        if(at + head + len > bytes.size()) break;
        frames.push_back({opcode, bytes.substr(at + head, len)});
        at += head + len;
    }
    return frames;
}

const char kUpgrade[] = "GET /ws HTTP/1.1\r\nHost: d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

class NetWsTest : public test::NetServerFixture {
protected:
    void SetUp() override {
        listen(echo_handler, &echo);
    }
    // An upgraded connection; the handshake reply is checked and dropped.
    int open_socket() {
        int fd = connect_client();
        send_all(fd, kUpgrade);
        // Reads until the blank line that ends the head.
        std::string reply = exchange(fd, count_of("\r\n\r\n", 1));
        EXPECT_EQ(reply.rfind("HTTP/1.1 101 ", 0), 0u) << reply;
        // The accept value for this key as the protocol's own example gives it.
        EXPECT_NE(reply.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
        return fd;
    }
    // Server frames until `count` arrived or the peer closed.
    std::vector<ServerFrame> frames(int fd, size_t count, bool* closed = nullptr) {
        // All bytes so far are re-parsed on each check, and only complete frames count.
        std::string got = exchange(
            fd, [count](const std::string& g) { return parse_frames(g).size() >= count; }, closed);
        return parse_frames(got);
    }
    Echo echo;
};

TEST_F(NetWsTest, EchoesWholeMessagesJoinedFromFragmentsAndAnswersPings) {
    int fd = open_socket();
    EXPECT_TRUE(echo.opened);
    std::string big(70000 - 10000, 'b'); // needs the 16-bit and the 64-bit length forms once echoed
    // The replies come back in order: hello, the three binary bytes, the pong, the joined
    // "fragmented", then big. The pong comes before the joined message because the ping arrived
    // between its fragments.
    send_all(fd, frame(NetWsText, "hello") + frame(NetWsBinary, std::string("\0\1\2", 3)) +
                     // A ping between the fragments of one message.
                     frame(NetWsText, "frag", false) + frame(NetWsPing, "are you there") + frame(0x0, "men", false) +
                     frame(0x0, "ted") + frame(NetWsBinary, big));
    std::vector<ServerFrame> got = frames(fd, 5);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].opcode, NetWsText);
    EXPECT_EQ(got[0].payload, "hello");
    EXPECT_EQ(got[1].opcode, NetWsBinary);
    EXPECT_EQ(got[1].payload, std::string("\0\1\2", 3));
    EXPECT_EQ(got[2].opcode, NetWsPong);
    EXPECT_EQ(got[2].payload, "are you there");
    EXPECT_EQ(got[3].payload, "fragmented");
    EXPECT_EQ(got[4].payload, big);
    ASSERT_EQ(echo.controls.size(), 1u);
    EXPECT_EQ(echo.controls[0].opcode, NetWsPing);
    // Four data messages reached the handler; the ping arrived only as a control.
    EXPECT_EQ(echo.messages.size(), 4u);
}

TEST_F(NetWsTest, WhatEndsAConnection) {
    struct Case {
        const char* name;
        std::string sent;
        uint16_t close_status; // in the server's close frame
    } cases[] = {
        {"closing handshake", frame(NetWsClose, std::string("\x03\xe8", 2)), 1000},
        {"unmasked client frame", frame(NetWsText, "plain", true, false), 1002},
        {"message over the cap", frame(NetWsBinary, std::string(1000, 'x'), true, true, NET_WS_MAX_MESSAGE + 1), 1009},
        {"fragments over the cap",
            frame(NetWsBinary, std::string(NET_WS_MAX_MESSAGE / 2 + 1, 'y'), false) +
                frame(0x0, std::string(NET_WS_MAX_MESSAGE / 2 + 1, 'z')),
            1009},
    };
    // Each case opens a fresh connection. Clearing the messages makes the empty check cover only
    // this case.
    for(const Case& c : cases) {
        echo.messages.clear();
        int fd = open_socket();
        send_all(fd, c.sent);
        bool closed = false;
        // Waits for two frames or the peer's close, whichever comes first; the server's close
        // frame is the last one read.
        std::vector<ServerFrame> got = frames(fd, 2, &closed);
        ASSERT_FALSE(got.empty()) << c.name;
        EXPECT_EQ(got.back().opcode, NetWsClose) << c.name;
        ASSERT_GE(got.back().payload.size(), 2u) << c.name;
        // The status is the first two payload bytes, big-endian.
        uint16_t status = (uint16_t)((uint8_t)got.back().payload[0] << 8 | (uint8_t)got.back().payload[1]);
        EXPECT_EQ(status, c.close_status) << c.name;
        EXPECT_TRUE(closed) << c.name;
        // None of these inputs may reach the handler as a data message.
        EXPECT_TRUE(echo.messages.empty()) << c.name;
    }
}

TEST_F(NetWsTest, ABadUpgradeIsRefused) {
    // One request has version 8 and the other has no key.
    const char* requests[] = {
        "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: abc\r\nSec-WebSocket-Version: 8\r\n\r\n",
        "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n",
    };
    for(const char* request : requests) {
        int fd = connect_client();
        send_all(fd, request);
        bool closed = false;
        // never() keeps reading until the server closes, so the whole 400 reply and the close are
        // both seen.
        std::string got = exchange(fd, never(), &closed);
        EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << request;
        EXPECT_TRUE(closed);
        EXPECT_FALSE(echo.opened);
    }
}

} // namespace
