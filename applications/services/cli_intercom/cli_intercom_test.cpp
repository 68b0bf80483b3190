// The bridge's session against a stand-in link: message framing both ways, the
// ends of a session, one session at a time, and a stalled reader never holding up
// the link's receive thread.
#include "cli_intercom/cli_intercom_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "intercom/intercom_link_test_fake.h"
#include "test_support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 3000ms) {
    auto give_up = std::chrono::steady_clock::now() + limit;
    while(!done()) {
        if(std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

size_t count(const std::vector<Bytes>& sent, uint8_t status) {
    size_t n = 0;
    for(const Bytes& message : sent) n += message.size() == 1 && message[0] == status;
    return n;
}

// The payload of every Data message, in order.
std::string typed_text(const std::vector<Bytes>& sent) {
    std::string text;
    for(const Bytes& message : sent) {
        if(message.empty() || (message[0] >> 6) != CliIntercomMessageTypeData) continue;
        text.append(message.begin() + 1, message.end());
    }
    return text;
}

Bytes frame(CliIntercomMessageType type, const std::string& payload) {
    Bytes message(1 + payload.size());
    message[0] = cli_intercom_status_byte(type, (uint8_t)payload.size());
    std::copy(payload.begin(), payload.end(), message.begin() + 1);
    return message;
}

const uint8_t kSpawn = cli_intercom_status_byte(CliIntercomMessageTypeSpawn, 0);
const uint8_t kDisconnect = cli_intercom_status_byte(CliIntercomMessageTypeDisconnect, 0);

class CliIntercomTest : public testing::Test {
protected:
    void SetUp() override {
        thread = mivo_thread_alloc_ex("CliIntercomSrv", 4096, service, this);
        mivo_thread_start(thread);
        ASSERT_TRUE(wait_until([&] { return link.opens() == 1; }));
        ASSERT_EQ(link.channel_id(), IntercomChannelIdCli);
        pipe = pipe_alloc(1024, 1);
    }
    void TearDown() override {
        if(pipe.alices_side) pipe_free(pipe.alices_side);
        cli_intercom_stop(ci);
        mivo_thread_join(thread);
        mivo_thread_free(thread);
        if(pipe.bobs_side) pipe_free(pipe.bobs_side);
    }
    static int32_t service(void* context) {
        auto* self = (CliIntercomTest*)context;
        CliIntercom* object = cli_intercom_alloc(&self->link);
        self->ci = object;
        cli_intercom_run(object);
        cli_intercom_free(object);
        return 0;
    }
    // The co-processor's messages arrive on a receive thread of their own.
    void receive(CliIntercomMessageType type, const std::string& payload = "") {
        link.receive(frame(type, payload));
    }
    std::string read_client(size_t want, std::chrono::milliseconds limit = 3000ms) {
        std::string text;
        wait_until(
            [&] {
                char chunk[256];
                text.append(chunk, pipe_receive_timeout(pipe.alices_side, chunk, sizeof(chunk), 0));
                return text.size() >= want;
            },
            limit);
        return text;
    }
    // Spawn and join happen on a runtime thread, as the shell command does.
    CliIntercomSpawnStatus spawn() {
        CliIntercomSpawnStatus status = CliIntercomSpawnStatusTimeout;
        test::run_in_thread("Spawner", [&] {
            status = cli_intercom_spawn(ci, pipe.bobs_side, false);
            return 0;
        });
        return status;
    }
    void start_join() {
        joined = false;
        joiner = std::thread([&] {
            test::run_in_thread("Joiner", [&] {
                cli_intercom_join(ci);
                joined = true;
                return 0;
            });
        });
    }
    bool wait_joined() {
        bool done = wait_until([&] { return joined.load(); });
        if(done) joiner.join();
        return done;
    }

    IntercomLinkFake link;
    std::atomic<CliIntercom*> ci{nullptr};
    MivoThread* thread = nullptr;
    PipeSideBundle pipe;
    std::thread joiner;
    std::atomic<bool> joined{false};
};

TEST_F(CliIntercomTest, CarriesTextBothWaysInFramedPiecesUntilTheCoprocessorLeaves) {
    ASSERT_EQ(spawn(), CliIntercomSpawnStatusOk);
    start_join();
    EXPECT_EQ(count(link.sent(), kSpawn), 1u);
    EXPECT_EQ(link.sent().at(0), Bytes{0x00});

    // Typed text goes out as Data messages of at most 63 bytes.
    std::string typed;
    for(int i = 0; i < 100; i++) typed += (char)('a' + i % 26);
    pipe_send(pipe.alices_side, typed.data(), typed.size());
    ASSERT_TRUE(wait_until([&] { return typed_text(link.sent()).size() == typed.size(); }));
    EXPECT_EQ(typed_text(link.sent()), typed);
    for(const Bytes& message : link.sent()) {
        if((message[0] >> 6) != CliIntercomMessageTypeData) continue;
        EXPECT_EQ(message.size(), 1u + (message[0] & 0x3F));
        EXPECT_LE(message.size() - 1, CLI_INTERCOM_PAYLOAD_MAX);
        EXPECT_EQ(message[0] & 0xC0, 0x80);
    }

    // The co-processor's text reaches the client, in order.
    receive(CliIntercomMessageTypeData, "sl> ");
    receive(CliIntercomMessageTypeData, "hello\r\n");
    EXPECT_EQ(read_client(11), "sl> hello\r\n");

    EXPECT_FALSE(joined.load());
    receive(CliIntercomMessageTypeDisconnect);
    EXPECT_TRUE(wait_joined());
    EXPECT_TRUE(wait_until([&] { return count(link.sent(), kDisconnect) == 1; }));
    // The pipe was only detached: the client is still connected and nothing more flows.
    EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateOpen);
    receive(CliIntercomMessageTypeData, "late");
    EXPECT_EQ(read_client(1, 200ms), "");
}

TEST_F(CliIntercomTest, OneSessionAtATimeAndAFreshOneAfterIt) {
    ASSERT_EQ(spawn(), CliIntercomSpawnStatusOk);
    PipeSideBundle other = pipe_alloc(256, 1);
    CliIntercomSpawnStatus second = CliIntercomSpawnStatusOk;
    test::run_in_thread("Second", [&] {
        second = cli_intercom_spawn(ci, other.bobs_side, true);
        return 0;
    });
    EXPECT_EQ(second, CliIntercomSpawnStatusChannelTaken);
    EXPECT_EQ(count(link.sent(), kSpawn), 1u);
    // The refused pipe was left alone.
    EXPECT_EQ(pipe_state(other.alices_side), PipeStateOpen);
    pipe_free(other.alices_side);
    pipe_free(other.bobs_side);

    receive(CliIntercomMessageTypeDisconnect);
    start_join();
    ASSERT_TRUE(wait_joined());
    // Text left over from the old session does not leak into the next one.
    ASSERT_EQ(spawn(), CliIntercomSpawnStatusOk);
    EXPECT_EQ(count(link.sent(), kSpawn), 2u);
    start_join();
    EXPECT_FALSE(wait_until([&] { return joined.load(); }, 150ms));
    receive(CliIntercomMessageTypeData, "second");
    EXPECT_EQ(read_client(6), "second");
    receive(CliIntercomMessageTypeDisconnect);
    EXPECT_TRUE(wait_joined());
}

TEST_F(CliIntercomTest, SessionEndsWhenTheClientHangsUp) {
    ASSERT_EQ(spawn(), CliIntercomSpawnStatusOk);
    start_join();
    pipe_free(pipe.alices_side);
    pipe.alices_side = nullptr;
    EXPECT_TRUE(wait_joined());
    EXPECT_EQ(count(link.sent(), kDisconnect), 1u);
}

TEST_F(CliIntercomTest, SessionEndsWhenTheLinkIsLostOrSendingFails) {
    ASSERT_EQ(spawn(), CliIntercomSpawnStatusOk);
    start_join();
    link.lose();
    EXPECT_TRUE(wait_joined());

    ASSERT_EQ(spawn(), CliIntercomSpawnStatusOk);
    start_join();
    link.set_accept(0);
    pipe_send(pipe.alices_side, "x", 1);
    EXPECT_TRUE(wait_joined());

    // A co-processor that does not take the session: Timeout, and nothing stays attached.
    EXPECT_EQ(spawn(), CliIntercomSpawnStatusTimeout);
    link.set_accept(SIZE_MAX);
    EXPECT_EQ(spawn(), CliIntercomSpawnStatusOk);
    receive(CliIntercomMessageTypeDisconnect);
    start_join();
    EXPECT_TRUE(wait_joined());
}

TEST_F(CliIntercomTest, StalledClientNeverHoldsUpTheReceiveThread) {
    // Regression: the receive thread waited while the bridge's buffer was full, so
    // one client that stopped reading froze every channel of the link.
    ASSERT_EQ(spawn(), CliIntercomSpawnStatusOk);
    std::string sent;
    auto rx = std::async(std::launch::async, [&] {
        for(int i = 0; i < 400; i++) {
            std::string piece(CLI_INTERCOM_PAYLOAD_MAX, (char)('A' + i % 26));
            Bytes message = frame(CliIntercomMessageTypeData, piece);
            cli_intercom_on_rx(ci, message.data(), message.size());
            sent += piece;
        }
    });
    ASSERT_EQ(rx.wait_for(5s), std::future_status::ready);
    rx.get();
    uint32_t dropped = cli_intercom_get_dropped(ci);
    EXPECT_GT(dropped, 0u);

    // The client reads again: what arrives is the text, in order, less what was dropped.
    std::string got = read_client(sent.size() - dropped);
    EXPECT_EQ(got.size() + dropped, sent.size());
    ASSERT_GE(got.size(), 1024u);
    EXPECT_EQ(got.substr(0, 1024), sent.substr(0, 1024));

    receive(CliIntercomMessageTypeDisconnect);
    start_join();
    EXPECT_TRUE(wait_joined());
}

TEST_F(CliIntercomTest, MalformedMessagesAreDropped) {
    ASSERT_EQ(spawn(), CliIntercomSpawnStatusOk);
    const Bytes bad[] = {
        {}, {cli_intercom_status_byte(CliIntercomMessageTypeData, 10), 'a', 'b'}, // shorter than declared
        {0xC0},                                                                   // no such type
        {cli_intercom_status_byte(CliIntercomMessageTypeSpawn, 0)},               // not ours to receive
    };
    for(const Bytes& message : bad) {
        std::thread([&] { cli_intercom_on_rx(ci, message.data(), message.size()); }).join();
    }
    receive(CliIntercomMessageTypeData, "ok");
    EXPECT_EQ(read_client(2), "ok");
    start_join();
    EXPECT_FALSE(wait_until([&] { return joined.load(); }, 150ms));
    receive(CliIntercomMessageTypeDisconnect);
    EXPECT_TRUE(wait_joined());
}

} // namespace
