// The manager: timers on the test clock, wake-ups from other threads, the in-process
// loopback and the connection cap.
#include "net_kit/net_kit.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mivo/core/core.h"
#include "test_support/test_support.h"

namespace {

// Each test gets its own manager. It is created after the thread registers for sockets and freed
// before it unregisters, so TearDown reverses SetUp's order.
class NetMgrTest : public testing::Test {
protected:
    void SetUp() override {
        network_socket_thread_register();
        mgr = net_mgr_alloc();
    }
    void TearDown() override {
        net_mgr_free(mgr);
        network_socket_thread_unregister();
    }
    // Polls until `done` holds or a generous real-time bound passes.
    bool poll_until(const std::function<bool()>& done) {
        // This uses real time, not the test clock, so the loop ends after five seconds even if the
        // manager's clock stands still. Each pass waits at most 20 ms in net_mgr_poll, so socket
        // and cross-thread events are handled between checks of `done`.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while(!done()) {
            if(std::chrono::steady_clock::now() > give_up) return false;
            net_mgr_poll(mgr, 20);
        }
        return true;
    }
    NetMgr* mgr = nullptr;
};

// Timer callback that increments the int `arg` points at, so each counter records how often its
// timer fired.
void count_call(void* arg) {
    (*(int*)arg)++;
}

// Trace on the test clock: at 30 the repeater fires once, and the 50 ms timer is cancelled before
// it is due. The four steps reach 60, 90, 120 and 150, giving the repeater four more calls (5 in
// all) and the 100 ms timer its one call at the poll at 120.
TEST_F(NetMgrTest, TimersFireOnTheirPeriodAndCancelledOnesNever) {
    test::ManualClock manual_clock;
    int once = 0, repeat = 0, cancelled = 0;
    net_timer_add(mgr, 100, NetTimerOnce, count_call, &once);
    net_timer_add(mgr, 30, NetTimerRepeat, count_call, &repeat);
    NetTimer* doomed = net_timer_add(mgr, 50, NetTimerOnce, count_call, &cancelled);
    // Nothing is due at time 0, so this poll fires none of the three.
    net_mgr_poll(mgr, 0);
    EXPECT_EQ(once + repeat + cancelled, 0);

    port_clock_advance(30);
    net_mgr_poll(mgr, 0);
    EXPECT_EQ(repeat, 1);
    net_timer_cancel(mgr, doomed);
    for(int step = 0; step < 4; step++) {
        port_clock_advance(30);
        net_mgr_poll(mgr, 0);
    }
    EXPECT_EQ(once, 1);
    EXPECT_EQ(repeat, 5);
    EXPECT_EQ(cancelled, 0);
}

struct SelfCancel {
    NetMgr* mgr;
    NetTimer* timer;
    int calls;
};

TEST_F(NetMgrTest, ARepeatingTimerMayCancelItselfFromItsOwnCall) {
    test::ManualClock manual_clock;
    SelfCancel self = {mgr, nullptr, 0};
    // The timer is first due at time 10, so self.timer is set by the time the callback reads it.
    self.timer = net_timer_add(
        mgr, 10, NetTimerRepeat,
        [](void* arg) {
            SelfCancel* s = (SelfCancel*)arg;
            // The callback cancels its own timer on the second call, at time 20. The later steps
            // at 30, 40 and 50 must not call it again, which leaves calls at 2.
            if(++s->calls == 2) net_timer_cancel(s->mgr, s->timer);
        },
        &self);
    for(int step = 0; step < 5; step++) {
        port_clock_advance(10);
        net_mgr_poll(mgr, 0);
    }
    EXPECT_EQ(self.calls, 2);
}

struct Received {
    std::vector<std::string> wakeups;
    bool closed = false;
};

// Wake-up bytes are copied into a std::string, since the test keeps them after the callback
// returns.
void record_events(NetConn*, NetEvent event, void* ev_data, void* fn_data) {
    Received* received = (Received*)fn_data;
    if(event == NetEventWakeup) {
        NetStr* bytes = (NetStr*)ev_data;
        received->wakeups.emplace_back(bytes->ptr, bytes->len);
    }
    if(event == NetEventClose) received->closed = true;
}

TEST_F(NetMgrTest, WakeupsFromOtherThreadsArriveInOrderAndEndABlockedPoll) {
    Received received;
    // Two pseudo connections share one sink. The second is closed at once, so its id names a
    // connection that is gone.
    NetConn* target = net_pseudo_conn(mgr, record_events, &received);
    uint32_t gone_id = net_pseudo_conn(mgr, record_events, &received)->id;
    net_close(net_mgr_find(mgr, gone_id));
    // The close event is delivered only by a poll.
    net_mgr_poll(mgr, 0);
    EXPECT_TRUE(received.closed);

    // The sender is joined before the main thread polls, so all 51 wake-ups are queued first.
    std::thread sender([&] {
        for(int i = 0; i < 50; i++) {
            std::string text = "msg" + std::to_string(i);
            ASSERT_TRUE(net_wakeup(mgr, target->id, text.data(), text.size()));
        }
        // A connection that is gone takes nothing.
        ASSERT_TRUE(net_wakeup(mgr, gone_id, "lost", 4));
    });
    sender.join();
    // A long time-out: only the wake-up can end this wait early.
    auto start = std::chrono::steady_clock::now();
    net_mgr_poll(mgr, 60000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // One poll delivers the 50 in send order, msg0 to msg49; the one for gone_id reaches no
    // handler.
    ASSERT_EQ(received.wakeups.size(), 50u);
    for(int i = 0; i < 50; i++) EXPECT_EQ(received.wakeups[(size_t)i], "msg" + std::to_string(i));
    // Closed while `received` still exists.
    net_close(target);
    net_mgr_poll(mgr, 0);
}

struct LoopbackSeen {
    bool is_loopback = false;
    NetworkAddress peer = {};
    std::string request;
    std::string reply;
    bool ended = false;
};

TEST_F(NetMgrTest, LoopbackRequestsArriveFromTheDeviceItselfAndRepliesReachTheSink) {
    LoopbackSeen seen;
    // Listens on port 0; the tests that connect by socket read the real port back with
    // net_listen_port.
    NetConn* listener = net_listen(
        mgr, 0,
        [](NetConn* conn, NetEvent event, void*, void* fn_data) {
            LoopbackSeen* s = (LoopbackSeen*)fn_data;
            if(event == NetEventAccept) {
                s->is_loopback = conn->is_loopback;
                s->peer = conn->peer;
            }
            if(event == NetEventRead) {
                s->request.assign((const char*)conn->recv.buf, conn->recv.len);
                net_buf_consume(&conn->recv, conn->recv.len);
                // The echo is queued and the close waits for it to leave, which the sink then sees
                // as a call with null data.
                net_printf(conn, "echo:%s", s->request.c_str());
                net_close_after_send(conn);
            }
        },
        &seen);
    ASSERT_NE(listener, nullptr);
    // The request is made from another thread; the accept, read and reply happen on this thread
    // inside poll_until.
    std::thread requester([&] {
        ASSERT_TRUE(net_loopback_request(
            mgr, listener->id, "hello", 5,
            [](const void* data, size_t len, void* context) {
                LoopbackSeen* s = (LoopbackSeen*)context;
                // Null data marks the end of the reply; any other call carries one more piece of
                // it.
                if(data) {
                    s->reply.append((const char*)data, len);
                } else {
                    s->ended = true;
                }
            },
            &seen));
    });
    requester.join();
    ASSERT_TRUE(poll_until([&] { return seen.ended; }));
    EXPECT_TRUE(seen.is_loopback);
    // The in-process request shows a 127.x.x.1 peer with is_loopback set.
    EXPECT_EQ(seen.peer.octets[0], 127);
    EXPECT_EQ(seen.peer.octets[3], 1);
    EXPECT_EQ(seen.request, "hello");
    EXPECT_EQ(seen.reply, "echo:hello");
}

TEST_F(NetMgrTest, HostConnectionsFromLoopbackAddressAreOrdinaryPeers) {
    LoopbackSeen seen;
    NetConn* listener = net_listen(
        mgr, 0,
        [](NetConn* conn, NetEvent event, void*, void* fn_data) {
            if(event == NetEventAccept) {
                ((LoopbackSeen*)fn_data)->is_loopback = conn->is_loopback;
                ((LoopbackSeen*)fn_data)->peer = conn->peer;
                ((LoopbackSeen*)fn_data)->ended = true;
            }
        },
        &seen);
    ASSERT_NE(listener, nullptr);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, (sockaddr*)&local, sizeof(local)), 0);
    sockaddr_in server = {};
    server.sin_family = AF_INET;
    server.sin_port = htons(net_listen_port(listener));
    inet_pton(AF_INET, "127.0.0.3", &server.sin_addr);
    ASSERT_EQ(connect(fd, (sockaddr*)&server, sizeof(server)), 0);
    ASSERT_TRUE(poll_until([&] { return seen.ended; }));
    EXPECT_EQ(seen.peer.octets[3], 1); // really from 127.0.0.1
    // A kernel connection is not the in-process loopback, even from a loopback address.
    EXPECT_FALSE(seen.is_loopback);
    close(fd);
}

TEST_F(NetMgrTest, ConnectionsBeyondTheCapAreRefusedAtAccept) {
    // With no handler, the accepted connections only count toward the cap.
    NetConn* listener = net_listen(mgr, 0, nullptr, nullptr);
    ASSERT_NE(listener, nullptr);
    std::vector<int> fds;
    sockaddr_in server = {};
    server.sin_family = AF_INET;
    server.sin_port = htons(net_listen_port(listener));
    inet_pton(AF_INET, "127.0.0.3", &server.sin_addr);
    // Three connects go beyond the cap, and each still succeeds at the kernel level. The 10 ms
    // poll after each lets the manager accept or refuse it before the next.
    for(size_t i = 0; i < NET_MGR_MAX_CONNECTIONS + 3; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(fd, (sockaddr*)&server, sizeof(server)), 0);
        fds.push_back(fd);
        net_mgr_poll(mgr, 10);
    }
    ASSERT_TRUE(poll_until([&] { return net_mgr_connection_count(mgr) == NET_MGR_MAX_CONNECTIONS; }));
    // The last ones were closed by the server: their read ends.
    char byte;
    // MSG_DONTWAIT makes recv return -1 while the socket is open and 0 once the server has closed
    // it, so this polls until the last socket sees end of stream.
    EXPECT_TRUE(poll_until([&] { return recv(fds.back(), &byte, 1, MSG_DONTWAIT) == 0; }));
    for(int fd : fds) close(fd);
}

} // namespace
