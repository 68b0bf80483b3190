// What every backend of the socket seam must do, written against the seam's header
// only: sockets on both ends of each case are the seam's own.
#include "mivo_hal/mivo_hal_socket.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mivo/core/core.h"

namespace {

// Upper bound on every wait, so a missing event fails the test instead of hanging it.
constexpr uint32_t kWaitMs = 5000;

class NetworkSocketContract : public testing::Test {
protected:
    // Each test registers its thread with the seam before touching sockets and gets a poll set of
    // its own.
    void SetUp() override {
        network_socket_thread_register();
        poll = network_poll_alloc();
    }
    void TearDown() override {
        // Closes every kept socket before freeing the poll set. Tests that close a socket
        // themselves erase it from `sockets` first, so it is not closed twice.
        for(NetworkSocket* socket : sockets) network_socket_close(socket);
        network_poll_free(poll);
        network_socket_thread_unregister();
    }
    NetworkSocket* keep(NetworkSocket* socket) {
        // A null socket is not kept but is still returned, so the caller's assertion sees it.
        if(socket) sockets.push_back(socket);
        return socket;
    }
    NetworkAddress netif_address(NetworkNetif netif, uint16_t port) {
        // The interface's address with the port filled in. Connecting to it decides which
        // interface the accepted end reports.
        NetworkAddress address = {};
        EXPECT_TRUE(network_socket_get_netif_address(netif, &address));
        address.port = port;
        return address;
    }
    // Waits (bounded) until `socket` reports any of `events`; returns what it reported.
    uint32_t wait_for(NetworkSocket* socket, uint32_t events) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while(std::chrono::steady_clock::now() < give_up) {
            NetworkPollEvent happened[8];
            // Polls in 50 ms slices and drops events for other sockets in the set. Returns 0 at
            // the deadline, which callers read as false.
            size_t count = network_poll_wait(poll, happened, 8, 50);
            for(size_t i = 0; i < count; i++) {
                if(happened[i].socket == socket && (happened[i].events & events)) return happened[i].events;
            }
        }
        return 0;
    }
    // A connected pair: the client's end and the end the listener accepted.
    void connect_pair(NetworkNetif netif, NetworkSocket** client, NetworkSocket** accepted) {
        // Port 0 lets the system choose the port. The listener is kept first, so after this call
        // `sockets` holds listener, client and accepted end in that order.
        NetworkSocket* listener = keep(network_socket_listen(0, 4));
        ASSERT_NE(listener, nullptr);
        NetworkAddress address = netif_address(netif, network_socket_get_local_port(listener));
        *client = keep(network_socket_connect(&address));
        ASSERT_NE(*client, nullptr);
        // A pending connection shows as the listener being readable. The listener is removed
        // afterwards, so later waits report only the pair.
        ASSERT_TRUE(network_poll_add(poll, listener, NetworkSocketEventReadable, nullptr));
        ASSERT_TRUE(wait_for(listener, NetworkSocketEventReadable));
        *accepted = keep(network_socket_accept(listener));
        ASSERT_NE(*accepted, nullptr);
        network_poll_remove(poll, listener);
    }
    NetworkPoll* poll = nullptr;
    std::vector<NetworkSocket*> sockets;
};

TEST_F(NetworkSocketContract, PollReportsWhatIsReadyAndOnlyWhatWasAsked) {
    NetworkSocket *client, *server;
    connect_pair(NetworkNetifUsb, &client, &server);
    // Its address checks that the context given to poll_add comes back unchanged in the event.
    int tag = 0;
    ASSERT_TRUE(network_poll_add(poll, server, NetworkSocketEventReadable, &tag));
    NetworkPollEvent events[4];
    // Nothing sent yet: the wait runs out with nothing to report.
    EXPECT_EQ(network_poll_wait(poll, events, 4, 20), 0u);

    ASSERT_EQ(network_socket_send(client, "ping", 4), 4);
    ASSERT_EQ(network_poll_wait(poll, events, 4, kWaitMs), 1u);
    EXPECT_EQ(events[0].socket, server);
    EXPECT_EQ(events[0].context, &tag);
    EXPECT_EQ(events[0].events, (uint32_t)NetworkSocketEventReadable);

    // Readiness holds until the data is taken, but only while it is asked for.
    network_poll_modify(poll, server, NetworkSocketEventWritable);
    ASSERT_EQ(network_poll_wait(poll, events, 4, kWaitMs), 1u);
    EXPECT_EQ(events[0].events, (uint32_t)NetworkSocketEventWritable);
    network_poll_modify(poll, server, 0);
    EXPECT_EQ(network_poll_wait(poll, events, 4, 20), 0u);

    network_poll_modify(poll, server, NetworkSocketEventReadable);
    char data[8];
    ASSERT_EQ(network_socket_receive(server, data, sizeof(data)), 4);
    EXPECT_EQ(std::string(data, 4), "ping");
    EXPECT_EQ(network_poll_wait(poll, events, 4, 20), 0u);

    // A removed socket is not reported; a closed one leaves its poll set by itself.
    network_socket_send(client, "more", 4);
    network_poll_remove(poll, server);
    EXPECT_EQ(network_poll_wait(poll, events, 4, 20), 0u);
    ASSERT_TRUE(network_poll_add(poll, client, NetworkSocketEventWritable, nullptr));
    // Index 1 is the client, erased so teardown does not close it a second time.
    sockets.erase(sockets.begin() + 1);
    network_socket_close(client);
    // The server was removed and the closed client left the set, so "more" arriving produces no
    // event.
    EXPECT_EQ(network_poll_wait(poll, events, 4, 20), 0u);
}

TEST_F(NetworkSocketContract, WakeUpFromAnotherThreadEndsTheWait) {
    std::atomic<int> returned{0};
    std::atomic<size_t> reported{99};
    auto waiter = [&] {
        NetworkPollEvent events[2];
        // The poll set is empty, so only a wake-up can end this wait. The count it returns must be
        // 0.
        reported = network_poll_wait(poll, events, 2, MivoWaitForever);
        returned++;
    };
    auto returned_within_deadline = [&](int expected) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while(returned < expected && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return returned == expected;
    };

    // A wait under way returns once another thread wakes it.
    std::thread blocked(waiter);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    network_poll_wake(poll);
    bool woke = returned_within_deadline(1);
    // A further wake-up keeps join from blocking forever when the first one was missed.
    if(!woke) network_poll_wake(poll); // let the thread end before failing
    blocked.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(reported.load(), 0u);

    // A wake-up that comes before the wait is not lost.
    network_poll_wake(poll);
    network_poll_wake(poll);
    std::thread early(waiter);
    woke = returned_within_deadline(2);
    if(!woke) network_poll_wake(poll);
    early.join();
    EXPECT_TRUE(woke);
}

TEST_F(NetworkSocketContract, ConnectCompletesAsWritableOrReportsItsError) {
    NetworkSocket* listener = keep(network_socket_listen(0, 4));
    ASSERT_NE(listener, nullptr);
    NetworkAddress address = netif_address(NetworkNetifUsb, network_socket_get_local_port(listener));
    NetworkSocket* client = keep(network_socket_connect(&address));
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(network_poll_add(poll, client, NetworkSocketEventWritable, nullptr));
    EXPECT_EQ(
        wait_for(client, NetworkSocketEventWritable | NetworkSocketEventError), (uint32_t)NetworkSocketEventWritable);
    EXPECT_EQ(network_socket_get_error(client), NetworkErrorNone);
    NetworkAddress peer = {};
    ASSERT_TRUE(network_socket_get_peer(client, &peer));
    EXPECT_EQ(memcmp(peer.octets, address.octets, 4), 0);
    EXPECT_EQ(peer.port, address.port);

    // Nobody listens on a port just given back.
    NetworkSocket* gone = network_socket_listen(0, 1);
    ASSERT_NE(gone, nullptr);
    NetworkAddress nowhere = netif_address(NetworkNetifUsb, network_socket_get_local_port(gone));
    network_socket_close(gone);
    NetworkSocket* refused = keep(network_socket_connect(&nowhere));
    ASSERT_NE(refused, nullptr);
    ASSERT_TRUE(network_poll_add(poll, refused, NetworkSocketEventWritable, nullptr));
    // A refused connect is reported three ways: the Error event, NetworkErrorRefused, and
    // NetworkIoError from any receive.
    EXPECT_TRUE(wait_for(refused, NetworkSocketEventError) & NetworkSocketEventError);
    EXPECT_EQ(network_socket_get_error(refused), NetworkErrorRefused);
    char data[4];
    EXPECT_EQ(network_socket_receive(refused, data, sizeof(data)), NetworkIoError);
}

TEST_F(NetworkSocketContract, AcceptedConnectionKnowsTheInterfaceItArrivedOn) {
    // USB comes again after Wi-Fi, so a right answer cannot simply be whichever interface was used
    // last.
    for(NetworkNetif netif : {NetworkNetifUsb, NetworkNetifWifi, NetworkNetifUsb}) {
        SCOPED_TRACE(netif);
        NetworkSocket *client, *server;
        connect_pair(netif, &client, &server);
        EXPECT_EQ(network_socket_get_netif(server), netif);
        NetworkAddress peer = {};
        ASSERT_TRUE(network_socket_get_peer(server, &peer));
        // The peer is the client's end, which must have been given a real port.
        EXPECT_NE(peer.port, 0);
        char text[NETWORK_ADDRESS_TEXT_SIZE];
        network_address_format(&peer, text, sizeof(text));
        NetworkAddress parsed = {};
        // Formatting and parsing the peer address must give the same four octets back.
        ASSERT_TRUE(network_address_parse(text, peer.port, &parsed));
        EXPECT_EQ(memcmp(parsed.octets, peer.octets, 4), 0) << text;
    }
    // Nothing else waits on the listener.
    NetworkSocket* listener = keep(network_socket_listen(0, 4));
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(network_socket_accept(listener), nullptr);
}

TEST_F(NetworkSocketContract, SendAndReceiveNeverBlock) {
    NetworkSocket *client, *server;
    connect_pair(NetworkNetifUsb, &client, &server);
    char data[4096];
    EXPECT_EQ(network_socket_receive(server, data, sizeof(data)), NetworkIoWouldBlock);

    // A peer that does not read: sends queue until the seam says "would block".
    std::vector<char> chunk(64 * 1024, 'x');
    size_t queued = 0;
    int32_t sent = 0;
    // Sends up to 10000 chunks of 64 KiB. The loop stops at the first non-positive result, which
    // must be would-block. Partial sends count towards `queued`.
    for(int i = 0; i < 10000 && (sent = network_socket_send(client, chunk.data(), chunk.size())) > 0; i++) {
        queued += (size_t)sent;
    }
    ASSERT_EQ(sent, NetworkIoWouldBlock);
    EXPECT_GT(queued, 0u);
    // Once the peer reads, the sender becomes writable again.
    ASSERT_TRUE(network_poll_add(poll, client, NetworkSocketEventWritable, nullptr));
    size_t drained = 0;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    // Spins past would-block results until every queued byte has arrived or the deadline passes.
    while(drained < queued && std::chrono::steady_clock::now() < give_up) {
        int32_t got = network_socket_receive(server, data, sizeof(data));
        if(got == NetworkIoWouldBlock) continue;
        ASSERT_GT(got, 0);
        drained += (size_t)got;
    }
    EXPECT_EQ(drained, queued);
    EXPECT_TRUE(wait_for(client, NetworkSocketEventWritable));
    network_poll_remove(poll, client);

    // An orderly close reads as closed, not as an error or as "nothing yet".
    sockets.erase(sockets.begin() + 1);
    network_socket_close(client);
    ASSERT_TRUE(network_poll_add(poll, server, NetworkSocketEventReadable, nullptr));
    ASSERT_TRUE(wait_for(server, NetworkSocketEventReadable));
    // After an orderly close, readiness comes as readable, and the receive returns
    // NetworkIoClosed.
    EXPECT_EQ(network_socket_receive(server, data, sizeof(data)), NetworkIoClosed);
}

TEST_F(NetworkSocketContract, ConnectionDroppedWithUnreadDataReadsAsReset) {
    NetworkSocket *client, *server;
    connect_pair(NetworkNetifUsb, &client, &server);
    ASSERT_EQ(network_socket_send(client, "unread", 6), 6);
    // Give the bytes time to land before the close, so the close resets.
    ASSERT_TRUE(network_poll_add(poll, server, NetworkSocketEventReadable, nullptr));
    ASSERT_TRUE(wait_for(server, NetworkSocketEventReadable));
    // The accepted end was kept last, so pop_back drops it from teardown.
    sockets.pop_back();
    network_socket_close(server);

    ASSERT_TRUE(network_poll_add(poll, client, NetworkSocketEventReadable, nullptr));
    EXPECT_TRUE(wait_for(client, NetworkSocketEventReadable | NetworkSocketEventError));
    char data[8];
    // The client sees a reset, not an orderly close: the receive fails, and the error says reset.
    EXPECT_EQ(network_socket_receive(client, data, sizeof(data)), NetworkIoError);
    EXPECT_EQ(network_socket_get_error(client), NetworkErrorReset);
}

TEST_F(NetworkSocketContract, UdpRoundTrip) {
    NetworkSocket* a = keep(network_socket_udp_open(0));
    NetworkSocket* b = keep(network_socket_udp_open(0));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Both sockets were opened on port 0, so each got its own nonzero port from the system.
    uint16_t a_port = network_socket_get_local_port(a);
    uint16_t b_port = network_socket_get_local_port(b);
    EXPECT_NE(a_port, 0);
    EXPECT_NE(a_port, b_port);
    // A port in use stays with its owner.
    EXPECT_EQ(network_socket_udp_open(a_port), nullptr);
    char data[16];
    EXPECT_EQ(network_socket_receive_from(b, data, sizeof(data), nullptr, nullptr), NetworkIoWouldBlock);

    // Sending to the Wi-Fi address makes b report NetworkNetifWifi as the arrival interface.
    NetworkAddress to_b = netif_address(NetworkNetifWifi, b_port);
    ASSERT_EQ(network_socket_send_to(a, "question", 8, &to_b), 8);
    ASSERT_TRUE(network_poll_add(poll, b, NetworkSocketEventReadable, nullptr));
    ASSERT_TRUE(wait_for(b, NetworkSocketEventReadable));
    NetworkAddress from = {};
    // Starts at NetworkNetifCount, so an unwritten output cannot pass as Wi-Fi.
    NetworkNetif netif = NetworkNetifCount;
    ASSERT_EQ(network_socket_receive_from(b, data, sizeof(data), &from, &netif), 8);
    EXPECT_EQ(std::string(data, 8), "question");
    EXPECT_EQ(from.port, a_port);
    EXPECT_EQ(netif, NetworkNetifWifi);

    // The answer goes back to where the question came from; a short buffer takes
    // the start of the datagram and the rest is gone.
    ASSERT_EQ(network_socket_send_to(b, "a long answer", 13, &from), 13);
    ASSERT_TRUE(network_poll_add(poll, a, NetworkSocketEventReadable, nullptr));
    ASSERT_TRUE(wait_for(a, NetworkSocketEventReadable));
    // A 6-byte buffer keeps "a long". The other 7 bytes are discarded, so the next receive finds
    // nothing.
    ASSERT_EQ(network_socket_receive_from(a, data, 6, nullptr, nullptr), 6);
    EXPECT_EQ(std::string(data, 6), "a long");
    EXPECT_EQ(network_socket_receive_from(a, data, sizeof(data), nullptr, nullptr), NetworkIoWouldBlock);
}

} // namespace
