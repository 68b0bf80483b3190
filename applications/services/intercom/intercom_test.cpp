// The intercom against the co-processor simulator, in-process, over the host serial
// port's real sockets. Faults are injected through the simulator's control socket.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coproc_sim.h"
#include "intercom/intercom.h"
#include "intercom/intercom_internal.h"
#include "intercom/intercom_test_link.h"
#include "mivo/core/core.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"
#include "test_support/test_support.h"
#include "wire.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

const char* const kHash = "a1b2c3d4";

// One line of JSON to the simulator's control socket, one line back.
std::string control(const std::string& dir, const std::string& request) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s/coproc_ctl.sock", dir.c_str());
    if(connect(fd, (sockaddr*)&address, sizeof(address)) != 0) {
        close(fd);
        return "";
    }
    std::string line = request + "\n";
    EXPECT_EQ(send(fd, line.data(), line.size(), MSG_NOSIGNAL), (ssize_t)line.size());
    std::string reply;
    char c;
    while(recv(fd, &c, 1, 0) == 1 && c != '\n') reply.push_back(c);
    close(fd);
    return reply;
}

// What a channel received, in order.
struct Inbox {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Bytes> frames;

    static void callback(const uint8_t* data, size_t size, void* context) {
        Inbox* inbox = (Inbox*)context;
        std::lock_guard<std::mutex> lock(inbox->mutex);
        inbox->frames.emplace_back(data, data + size);
        inbox->cv.notify_all();
    }
    bool pop(Bytes* out, std::chrono::milliseconds wait = 3000ms) {
        std::unique_lock<std::mutex> lock(mutex);
        if(!cv.wait_for(lock, wait, [this] { return !frames.empty(); })) return false;
        *out = frames.front();
        frames.pop_front();
        return true;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.size();
    }
};

class IntercomTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = temp_.path();
    }

    void TearDown() override {
        stop_intercom();
        if(sim_) sim_->stop();
        sim_.reset();
    }

    void start_sim(uint32_t boot_ms = 5, const char* githash = kHash, bool presence = true, uint32_t withheld = 0) {
        coproc::SimOptions options;
        options.withheld_channels = withheld;
        options.state_dir = dir_;
        options.githash = githash;
        options.boot_ms = boot_ms;
        options.presence = presence;
        sim_ = std::make_unique<coproc::Simulator>(options);
        ASSERT_TRUE(sim_->start());
    }

    static int32_t intercom_thread(void* context) {
        IntercomTest* test = (IntercomTest*)context;
        Intercom* intercom = intercom_sim::alloc_intercom(test->dir_, test->handshake_);
        test->intercom_ = intercom;
        intercom_run(intercom);
        intercom_free(intercom);
        return 0;
    }

    // Starts the service thread; returns once the intercom object exists.
    void start_intercom(const char* handshake = kHash) {
        handshake_ = handshake;
        thread_ = mivo_thread_alloc_ex("IntercomSrv", 4096, intercom_thread, this);
        mivo_thread_start(thread_);
        while(intercom_.load() == nullptr) std::this_thread::yield();
    }

    void stop_intercom() {
        if(!thread_) return;
        intercom_stop(intercom_);
        mivo_thread_join(thread_);
        mivo_thread_free(thread_);
        thread_ = nullptr;
        intercom_ = nullptr;
    }

    PortTask* intercom_task() {
        return (PortTask*)mivo_thread_get_id(thread_);
    }

    uint8_t status() {
        uint8_t value = 0xFF;
        mivo_state_get(intercom_get_state(intercom_), &value);
        return value;
    }

    // Waits in real time for the link to leave `from`.
    uint8_t wait_status_change(uint8_t from, std::chrono::milliseconds limit = 5000ms) {
        auto until = std::chrono::steady_clock::now() + limit;
        while(status() == from && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        return status();
    }

    // Moves the manual clock in steps while the intercom thread sleeps until the link
    // leaves `from`. The short real pause per step lets other threads (senders, the
    // simulator) catch up with the time they were given.
    uint8_t advance_until_change(uint8_t from, uint32_t step_ms, uint32_t limit_ms) {
        for(uint32_t spent = 0; status() == from && spent < limit_ms; spent += step_ms) {
            if(!test::ManualClock::advance_when_blocked(intercom_task(), step_ms)) break;
            std::this_thread::sleep_for(2ms);
        }
        return status();
    }

    std::string ctl(const std::string& request) {
        return control(dir_, request);
    }

    void bring_up() {
        start_sim();
        start_intercom();
        ASSERT_EQ(wait_status_change(IntercomStatusUnknown), IntercomStatusOk);
    }

    // Opens the debug echo channel and waits for the simulator's announcement.
    IntercomChannel* open_echo(Inbox* inbox) {
        IntercomChannel* channel = intercom_channel_open(intercom_, IntercomChannelIdDebug, Inbox::callback, inbox);
        EXPECT_TRUE(intercom_channel_wait_until_ready(channel, 3000));
        return channel;
    }

    // Inboxes outlive the intercom, whose receive thread may still call them.
    Inbox& make_inbox() {
        inboxes_.push_back(std::make_unique<Inbox>());
        return *inboxes_.back();
    }

    test::TempDir temp_{"intercom_test_"};
    std::string dir_;
    std::unique_ptr<coproc::Simulator> sim_;
    std::vector<std::unique_ptr<Inbox>> inboxes_;
    MivoThread* thread_ = nullptr;
    std::atomic<Intercom*> intercom_{nullptr};
    const char* handshake_ = kHash;
};

Bytes pattern(size_t size, uint8_t seed) {
    Bytes bytes(size);
    for(size_t i = 0; i < size; i++) bytes[i] = (uint8_t)(seed + i * 13);
    return bytes;
}

TEST_F(IntercomTest, SyncsAndCarriesEchoes) {
    start_sim(200);
    start_intercom();
    Inbox& inbox = make_inbox();
    // Opening before the link is up must not wait for it.
    IntercomChannel* channel = intercom_channel_open(intercom_, IntercomChannelIdDebug, Inbox::callback, &inbox);
    EXPECT_EQ(status(), IntercomStatusUnknown);
    ASSERT_EQ(wait_status_change(IntercomStatusUnknown), IntercomStatusOk);
    ASSERT_TRUE(intercom_channel_wait_until_ready(channel, 3000));

    Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(intercom_tx(channel, hello.data(), hello.size(), 1000), hello.size());
    Bytes echoed;
    ASSERT_TRUE(inbox.pop(&echoed));
    EXPECT_EQ(echoed, hello);
    std::string reply = ctl(R"({"cmd":"status"})");
    EXPECT_NE(reply.find(R"("state":"framed")"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"("announced":["Debug"])"), std::string::npos) << reply;
}

TEST_F(IntercomTest, SplitsSendsIntoFramesOf1019) {
    bring_up();
    Inbox& inbox = make_inbox();
    IntercomChannel* channel = open_echo(&inbox);
    struct Case {
        size_t size;
        std::vector<size_t> frames;
    };
    const Case cases[] = {{1019, {1019}}, {1020, {1019, 1}}, {2500, {1019, 1019, 462}}};
    for(const Case& c : cases) {
        Bytes data = pattern(c.size, (uint8_t)c.size);
        ASSERT_EQ(intercom_tx(channel, data.data(), data.size(), 2000), c.size);
        Bytes joined;
        for(size_t expected : c.frames) {
            Bytes frame;
            ASSERT_TRUE(inbox.pop(&frame)) << c.size;
            EXPECT_EQ(frame.size(), expected) << c.size;
            joined.insert(joined.end(), frame.begin(), frame.end());
        }
        EXPECT_EQ(joined, data);
        EXPECT_EQ(inbox.count(), 0U);
    }
}

TEST_F(IntercomTest, ManySendersShareTheLink) {
    bring_up();
    Inbox& inbox = make_inbox();
    IntercomChannel* channel = open_echo(&inbox);
    constexpr int kSenders = 4;
    constexpr int kEach = 25;
    std::vector<std::thread> senders;
    std::atomic<int> sent{0};
    for(int s = 0; s < kSenders; s++) {
        senders.emplace_back([&, s] {
            for(int i = 0; i < kEach; i++) {
                Bytes data = {(uint8_t)s, (uint8_t)i, 0x55};
                if(intercom_tx(channel, data.data(), data.size(), 3000) == data.size()) sent++;
            }
        });
    }
    for(auto& sender : senders) sender.join();
    EXPECT_EQ(sent.load(), kSenders * kEach);
    int next[kSenders] = {};
    for(int i = 0; i < kSenders * kEach; i++) {
        Bytes frame;
        ASSERT_TRUE(inbox.pop(&frame)) << ctl(R"({"cmd":"status"})");
        ASSERT_EQ(frame.size(), 3U);
        // Each sender's frames stay in its own order.
        EXPECT_EQ(frame[1], next[frame[0]]++);
    }
}

// The co-processor never announced this channel: nothing goes out.
TEST_F(IntercomTest, UnannouncedChannelSendsNothing) {
    start_sim(5, kHash, true, 1U << IntercomChannelIdStatusLights);
    start_intercom();
    ASSERT_EQ(wait_status_change(IntercomStatusUnknown), IntercomStatusOk);
    IntercomChannel* lights = intercom_channel_open(intercom_, IntercomChannelIdStatusLights, nullptr, nullptr);
    Bytes data = {1, 50, 0, 0, 0, 0};
    EXPECT_EQ(intercom_tx(lights, data.data(), data.size(), 50), 0U);
    EXPECT_FALSE(intercom_channel_wait_until_ready(lights, 0));
    // Only the announcement reached the other side.
    std::string reply = ctl(R"({"cmd":"lights"})");
    EXPECT_NE(reply.find(R"("commands":0,"rejected":0)"), std::string::npos) << reply;
    reply = ctl(R"({"cmd":"status"})");
    EXPECT_NE(reply.find(R"("rx_by_channel":[0,0,0,0,)"), std::string::npos) << reply;
}

TEST_F(IntercomTest, SyncFailures) {
    struct Case {
        const char* name;
        bool simulator;
        bool presence;
        const char* sim_hash;
        const char* log_line;
    };
    const Case cases[] = {
        {"no simulator", false, true, kHash, "No presence signal from the other side"},
        {"no presence", true, false, kHash, "No presence signal from the other side"},
        {"other revision", true, true, "0badc0de", "Handshake failure, possible version mismatch"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        if(c.simulator) start_sim(5, c.sim_hash, c.presence);
        test::ManualClock clock;
        start_intercom();
        EXPECT_EQ(advance_until_change(IntercomStatusUnknown, 50, 5000), IntercomStatusErrorSync);
        EXPECT_NE(log.wait_for(c.log_line).find(c.log_line), std::string::npos);
        // The link stays down, and a send fails within its own time-out.
        IntercomChannel* channel = intercom_channel_open(intercom_, IntercomChannelIdDebug, nullptr, nullptr);
        Bytes data = {1};
        EXPECT_EQ(intercom_tx(channel, data.data(), data.size(), 0), 0U);
        EXPECT_EQ(status(), IntercomStatusErrorSync);
        stop_intercom();
        if(sim_) sim_->stop();
        sim_.reset();
    }
}

// Whatever the co-processor sends while it boots is not an answer to the handshake.
TEST_F(IntercomTest, NoiseBeforeTheHandshakeIsDiscarded) {
    start_sim(400);
    start_intercom();
    std::this_thread::sleep_for(100ms);
    // Includes the first handshake character.
    EXPECT_NE(ctl(R"({"cmd":"raw","hex":"00ff6131623263"})").find("\"ok\":true"), std::string::npos);
    EXPECT_EQ(wait_status_change(IntercomStatusUnknown), IntercomStatusOk);
    Inbox& inbox = make_inbox();
    IntercomChannel* channel = open_echo(&inbox);
    Bytes data = {9, 8, 7};
    ASSERT_EQ(intercom_tx(channel, data.data(), data.size(), 1000), 3U);
    Bytes echoed;
    ASSERT_TRUE(inbox.pop(&echoed));
    EXPECT_EQ(echoed, data);
}

TEST_F(IntercomTest, ReceivedFaultsAreFramingErrors) {
    struct Case {
        const char* name;
        std::vector<std::string> requests;
        bool then_echo; // the fault lands on the next frames the simulator sends
    };
    const Case cases[] = {
        {"bad checksum", {R"({"cmd":"corrupt"})"}, true},
        {"one lost byte", {R"({"cmd":"drop","bytes":1})"}, true},
        {"size 1020 with a matching checksum", {R"({"cmd":"frame","channel":10,"data":"0102","data_size":1020})"},
            false},
        {"meta frame of three bytes", {R"({"cmd":"frame","channel":11,"data":"000a00"})"}, false},
        {"unknown meta type", {R"({"cmd":"frame","channel":11,"data":"0200"})"}, false},
        {"announcement of channel 11", {R"({"cmd":"frame","channel":11,"data":"000b"})"}, false},
        {"announcement of channel 200", {R"({"cmd":"frame","channel":11,"data":"00c8"})"}, false},
        {"channel 12", {R"({"cmd":"frame","channel":12,"data":"01"})"}, false},
        {"channel 255", {R"({"cmd":"frame","channel":255,"data":"01"})"}, false},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bring_up();
        Inbox& input = make_inbox();
        intercom_channel_open(intercom_, IntercomChannelIdInput, Inbox::callback, &input);
        Bytes position;
        ASSERT_TRUE(input.pop(&position)); // the switch position follows the announcement
        Inbox& echo = make_inbox();
        IntercomChannel* channel = open_echo(&echo);
        for(const std::string& request : c.requests) ASSERT_NE(ctl(request).find("\"ok\":true"), std::string::npos);
        Bytes data = {0xEE};
        if(c.then_echo) {
            intercom_tx(channel, data.data(), data.size(), 1000);
            intercom_tx(channel, data.data(), data.size(), 1000);
        }
        EXPECT_EQ(wait_status_change(IntercomStatusOk), IntercomStatusErrorFraming);
        EXPECT_EQ(input.count(), 0U);
        stop_intercom();
        sim_->stop();
        sim_.reset();
    }
}

// Fault: an empty frame with a good checksum took the link down until reboot. It is
// valid; the channel's owner gets it and drops what it cannot use.
TEST_F(IntercomTest, EmptyFramesReachTheirChannel) {
    bring_up();
    Inbox& input = make_inbox();
    intercom_channel_open(intercom_, IntercomChannelIdInput, Inbox::callback, &input);
    Bytes event;
    ASSERT_TRUE(input.pop(&event)); // the switch position follows the announcement
    Inbox& echo = make_inbox();
    IntercomChannel* channel = open_echo(&echo);
    // A run of zero bytes is two empty Input frames.
    ASSERT_NE(ctl(R"({"cmd":"raw","hex":")" + std::string(4096, '0') + R"("})").find("\"ok\":true"), std::string::npos);
    for(int i = 0; i < 2; i++) {
        ASSERT_TRUE(input.pop(&event)) << i;
        EXPECT_TRUE(event.empty());
    }
    Bytes data = {4, 5, 6};
    ASSERT_EQ(intercom_tx(channel, data.data(), data.size(), 1000), 3U);
    Bytes echoed;
    ASSERT_TRUE(echo.pop(&echoed));
    EXPECT_EQ(echoed, data);
    EXPECT_EQ(status(), IntercomStatusOk);
}

// Fault: a handshake byte held back by flow control for more than 10 ms failed the
// sync at once and was logged as a version mismatch.
TEST_F(IntercomTest, HandshakeWaitsOutFlowControlWithinItsBudget) {
    struct Case {
        const char* name;
        uint32_t busy_ms;
        uint8_t outcome;
        const char* log_line; // expected, or null for none of the failure lines
    };
    const Case cases[] = {
        {"busy 300 ms", 300, IntercomStatusOk, nullptr},
        {"busy past the budget", 5000, IntercomStatusErrorSync, "the other side never took character 1"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        start_sim();
        ASSERT_NE(ctl(R"({"cmd":"config","handshake_busy_ms":)" + std::to_string(c.busy_ms) + "}").find("\"ok\":true"),
            std::string::npos);
        start_intercom();
        EXPECT_EQ(wait_status_change(IntercomStatusUnknown), c.outcome);
        if(c.log_line) {
            EXPECT_NE(log.wait_for(c.log_line).find(c.log_line), std::string::npos);
        } else {
            EXPECT_EQ(log.text().find("Handshake failure"), std::string::npos) << log.text();
        }
        stop_intercom();
        sim_->stop();
        sim_.reset();
    }
}

// Fault: the dump showed all 1019 bytes, padding included.
TEST_F(IntercomTest, FramingDumpShowsOnlyTheDeclaredPayload) {
    bring_up();
    test::LogCapture log;
    // Four declared bytes, then "SECRET" in the padding, and a wrong checksum.
    ASSERT_NE(ctl(R"({"cmd":"frame","channel":10,"data":"0a0b0c0d534543524554","data_size":4,"check":4660})")
                  .find("\"ok\":true"),
        std::string::npos);
    EXPECT_EQ(wait_status_change(IntercomStatusOk), IntercomStatusErrorFraming);
    std::string text = log.wait_for("Corrupt frame received");
    EXPECT_NE(text.find("0A 0B 0C 0D"), std::string::npos) << text;
    EXPECT_EQ(text.find("53 45"), std::string::npos) << text;
    EXPECT_NE(text.find("Corrupt frame received"), std::string::npos) << text;
}

// Frames for a channel nobody opened are dropped; the link carries on.
TEST_F(IntercomTest, UnownedChannelFramesAreDropped) {
    bring_up();
    Inbox& inbox = make_inbox();
    IntercomChannel* channel = open_echo(&inbox);
    ASSERT_NE(ctl(R"({"cmd":"frame","channel":5,"data":"01020304"})").find("\"ok\":true"), std::string::npos);
    Bytes data = {1, 2};
    ASSERT_EQ(intercom_tx(channel, data.data(), data.size(), 1000), 2U);
    Bytes echoed;
    ASSERT_TRUE(inbox.pop(&echoed));
    EXPECT_EQ(echoed, data);
    EXPECT_EQ(status(), IntercomStatusOk);
}

TEST_F(IntercomTest, StalledReceiverTimesOutAfterOneSecond) {
    bring_up();
    Inbox& inbox = make_inbox();
    IntercomChannel* channel = open_echo(&inbox);
    test::ManualClock clock;
    Bytes frame = pattern(1019, 3);

    // Frames that leave in time never trip the timer, however long the run.
    for(int i = 0; i < 20; i++) {
        ASSERT_EQ(intercom_tx(channel, frame.data(), frame.size(), MivoWaitForever), 1019U);
        ASSERT_TRUE(test::ManualClock::advance_when_blocked(intercom_task(), 300));
    }
    for(int i = 0; i < 20; i++) {
        Bytes echoed;
        ASSERT_TRUE(inbox.pop(&echoed));
    }
    EXPECT_EQ(status(), IntercomStatusOk);

    ASSERT_NE(ctl(R"({"cmd":"stall"})").find("\"ok\":true"), std::string::npos);
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for(int i = 0; i < 30; i++) {
            if(intercom_tx(channel, frame.data(), frame.size(), 3000) == 0) break;
        }
        done = true;
    });
    EXPECT_EQ(advance_until_change(IntercomStatusOk, 100, 20000), IntercomStatusErrorTimeout);
    // Senders waiting for the buffer give up on their own time-out.
    while(!done) {
        test::ManualClock::advance_when_blocked(intercom_task(), 500);
        std::this_thread::sleep_for(1ms);
    }
    sender.join();
    ctl(R"({"cmd":"resume"})");
}

TEST_F(IntercomTest, HeartbeatEveryFiveSeconds) {
    // Manual from the start, so the heartbeat timer runs on the test's time.
    test::ManualClock clock;
    start_sim();
    start_intercom();
    ASSERT_EQ(advance_until_change(IntercomStatusUnknown, 5, 3000), IntercomStatusOk);
    auto heartbeats = [&] {
        std::string reply = ctl(R"({"cmd":"status"})");
        size_t at = reply.find("\"heartbeats_rx\":");
        return at == std::string::npos ? -1 : atoi(reply.c_str() + at + 16);
    };
    auto wait_heartbeats = [&](int wanted) {
        for(int i = 0; i < 2000 && heartbeats() < wanted; i++) std::this_thread::sleep_for(1ms);
        return heartbeats();
    };
    EXPECT_EQ(wait_heartbeats(1), 1); // one at start
    ASSERT_TRUE(test::ManualClock::advance_when_blocked(intercom_task(), 4900));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(heartbeats(), 1);
    ASSERT_TRUE(test::ManualClock::advance_when_blocked(intercom_task(), 100));
    EXPECT_EQ(wait_heartbeats(2), 2);
    ASSERT_TRUE(test::ManualClock::advance_when_blocked(intercom_task(), 5000));
    EXPECT_EQ(wait_heartbeats(3), 3);
}

// Fault: a co-processor that went silent or restarted on its own was never noticed;
// the link read Ok for good and requests over it were taken as answered. Lost bytes
// end up here too when the shifted frames read as valid empty ones.
TEST_F(IntercomTest, SilenceOfThreeHeartbeatPeriodsEndsTheLink) {
    struct Case {
        const char* fault;
        bool then_echo; // the fault lands on the next frame the simulator sends
    };
    const Case cases[] = {
        {R"({"cmd":"silence"})", false},
        {R"({"cmd":"reset"})", false},
        {R"({"cmd":"drop","bytes":8})", true},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        test::LogCapture log;
        // Manual from the start, so the heartbeat timer runs on the test's time.
        test::ManualClock clock;
        start_sim();
        start_intercom();
        ASSERT_EQ(advance_until_change(IntercomStatusUnknown, 5, 3000), IntercomStatusOk);
        Inbox& inbox = make_inbox();
        IntercomChannel* channel = open_echo(&inbox);
        ASSERT_NE(ctl(c.fault).find("\"ok\":true"), std::string::npos);
        if(c.then_echo) {
            Bytes data = {5};
            ASSERT_EQ(intercom_tx(channel, data.data(), data.size(), 1000), 1U);
            // Real time for the frame to leave and its echo to come back.
            std::this_thread::sleep_for(100ms);
        }
        // Small steps: this side's own heartbeats take real time to leave, and a
        // transmission outlasting a second of test time would be a fault of its own.
        // Two periods are not enough: a late heartbeat is no fault.
        EXPECT_EQ(advance_until_change(IntercomStatusOk, 50, 10000), IntercomStatusOk);
        // Noticed at the first heartbeat tick after three silent periods.
        EXPECT_EQ(advance_until_change(IntercomStatusOk, 50, 10000), IntercomStatusErrorTimeout);
        EXPECT_NE(log.wait_for("Nothing from the other side").find("Nothing from the other side"), std::string::npos);
        stop_intercom();
        sim_->stop();
        sim_.reset();
    }
}

// A co-processor reset holds the line while it boots; the next send stalls a whole
// second.
TEST_F(IntercomTest, BootingCoprocessorHoldsTheLineIntoATimeout) {
    bring_up();
    Inbox& inbox = make_inbox();
    IntercomChannel* channel = open_echo(&inbox);
    ASSERT_NE(ctl(R"({"cmd":"config","boot_ms":60000})").find("\"ok\":true"), std::string::npos);
    ASSERT_NE(ctl(R"({"cmd":"reset"})").find("\"ok\":true"), std::string::npos);
    test::ManualClock clock;
    std::atomic<bool> done{false};
    std::thread sender([&] {
        Bytes frame = pattern(1019, 1);
        for(int i = 0; i < 10; i++) intercom_tx(channel, frame.data(), frame.size(), 2000);
        done = true;
    });
    EXPECT_EQ(advance_until_change(IntercomStatusOk, 100, 20000), IntercomStatusErrorTimeout);
    // The remaining sends give up on their own time-outs.
    while(!done) {
        test::ManualClock::advance_when_blocked(intercom_task(), 500);
        std::this_thread::sleep_for(1ms);
    }
    sender.join();
}

// Every value the state cell takes after the subscription.
struct StatusLog {
    std::mutex mutex;
    std::vector<uint8_t> seen;
    static void callback(const void* value, void* context) {
        StatusLog* log = (StatusLog*)context;
        std::lock_guard<std::mutex> lock(log->mutex);
        log->seen.push_back(*(const uint8_t*)value);
    }
    std::vector<uint8_t> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
};

TEST_F(IntercomTest, RequestedRestartsResynchroniseTheLink) {
    bring_up();
    Inbox& inbox = make_inbox();
    IntercomChannel* channel = open_echo(&inbox);
    StatusLog status_log;
    MivoStateSub* sub = mivo_state_subscribe(intercom_get_state(intercom_), StatusLog::callback, &status_log);
    auto reset_pulses = [&] {
        std::string reply = ctl(R"({"cmd":"status"})");
        size_t at = reply.find("\"reset_pulses\":");
        return at == std::string::npos ? -1 : atoi(reply.c_str() + at + 15);
    };
    auto wait_state = [&](const char* state) {
        std::string reply;
        for(int i = 0; i < 3000; i++) {
            reply = ctl(R"({"cmd":"status"})");
            if(reply.find(state) != std::string::npos) break;
            std::this_thread::sleep_for(1ms);
        }
        return reply;
    };
    auto echo = [&](uint8_t seed) {
        Bytes data = pattern(40, seed);
        // The send may start while the link is still coming back.
        if(intercom_tx(channel, data.data(), data.size(), 3000) != data.size()) return false;
        // Echoes of frames sent before a restart may still come first.
        Bytes echoed;
        while(inbox.pop(&echoed)) {
            if(echoed == data) return true;
        }
        return false;
    };
    auto wait_pulses = [&](int wanted) {
        for(int i = 0; i < 3000 && reset_pulses() < wanted; i++) std::this_thread::sleep_for(1ms);
        return reset_pulses();
    };
    int pulses = reset_pulses();
    ASSERT_GE(pulses, 1) << "the start-up resets the co-processor";

    // A frame sent just before the pulse may die with the co-processor's state; one
    // sent after it waits for the link to come back.
    intercom_reset_coprocessor(intercom_, IntercomResetModeRestart);
    ASSERT_EQ(wait_pulses(pulses + 1), pulses + 1);
    EXPECT_TRUE(echo(1)) << ctl(R"({"cmd":"status"})");
    // The channel was announced to the restarted co-processor again.
    std::string reply = wait_state(R"("announced":["Debug"])");
    EXPECT_NE(reply.find(R"("state":"framed","githash":"a1b2c3d4")"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"("announced":["Debug"])"), std::string::npos) << reply;

    // In the boot loader nothing is carried; the next restart brings the link back.
    intercom_reset_coprocessor(intercom_, IntercomResetModeBootLoader);
    reply = wait_state(R"("state":"bootloader")");
    EXPECT_NE(reply.find(R"("state":"bootloader")"), std::string::npos) << reply;
    Bytes data = {7};
    EXPECT_EQ(intercom_tx(channel, data.data(), data.size(), 100), 0U);
    intercom_reset_coprocessor(intercom_, IntercomResetModeRestart);
    ASSERT_EQ(wait_pulses(pulses + 3), pulses + 3);
    EXPECT_TRUE(echo(2)) << ctl(R"({"cmd":"status"})");

    EXPECT_EQ(status(), IntercomStatusOk);
    // Subscribing delivers the value at hand; after that the cell never moved.
    for(uint8_t seen : status_log.get()) EXPECT_EQ(seen, IntercomStatusOk);
    mivo_state_unsubscribe(sub);
}

// Fault: a restart while the co-processor was sending could leave the tail of a frame
// from before the reset ahead of the first frame after the new handshake; the link
// then read a corrupt frame and went down until reboot.
TEST_F(IntercomTest, RestartWithFramesInFlightKeepsTheLink) {
    bring_up();
    Inbox& inbox = make_inbox();
    IntercomChannel* channel = open_echo(&inbox);
    std::atomic<int> delivered{0};
    std::thread sender([&] {
        for(int i = 0; i < 20; i++) {
            Bytes frame = pattern(1019, (uint8_t)i);
            if(intercom_tx(channel, frame.data(), frame.size(), 3000) == frame.size()) delivered++;
        }
    });
    std::this_thread::sleep_for(2ms);
    intercom_reset_coprocessor(intercom_, IntercomResetModeRestart);
    sender.join();
    // Every send either went out before the restart or comes through after it.
    EXPECT_EQ(delivered.load(), 20);
    Bytes data = pattern(40, 3);
    ASSERT_EQ(intercom_tx(channel, data.data(), data.size(), 3000), data.size());
    bool echoed = false;
    Bytes seen;
    while(!echoed && inbox.pop(&seen)) echoed = seen == data;
    EXPECT_TRUE(echoed);
    EXPECT_EQ(status(), IntercomStatusOk);
}

// A restart after the link was lost moves only the reset line.
TEST_F(IntercomTest, RestartAfterALostLinkOnlyPulsesTheResetLine) {
    test::LogCapture log;
    start_sim(5, "0badc0de");
    test::ManualClock clock;
    start_intercom();
    ASSERT_EQ(advance_until_change(IntercomStatusUnknown, 50, 5000), IntercomStatusErrorSync);
    log.wait_for("link down until reboot");
    intercom_reset_coprocessor(intercom_, IntercomResetModeRestart);
    std::string reply;
    for(int i = 0; i < 1000; i++) {
        reply = ctl(R"({"cmd":"status"})");
        if(reply.find(R"("reset_pulses":2)") != std::string::npos) break;
        // The pulse is timed by the test clock.
        test::ManualClock::advance_when_blocked(intercom_task(), 5);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_NE(reply.find(R"("reset_pulses":2)"), std::string::npos) << reply;
    EXPECT_EQ(status(), IntercomStatusErrorSync);
}

TEST_F(IntercomTest, InputAndStatusLightsDuties) {
    bring_up();
    Inbox& input = make_inbox();
    intercom_channel_open(intercom_, IntercomChannelIdInput, Inbox::callback, &input);
    Bytes event;
    ASSERT_TRUE(input.pop(&event));
    EXPECT_EQ(event, (Bytes{1, 0, 0, 0})) << "switch position right after the announcement";

    ASSERT_NE(ctl(R"({"cmd":"switch","position":3})").find("\"sent\":true"), std::string::npos);
    ASSERT_NE(ctl(R"({"cmd":"key","key":"back","action":"click"})").find("\"sent\":true"), std::string::npos);
    ASSERT_NE(ctl(R"({"cmd":"encoder","step":-2})").find("\"sent\":true"), std::string::npos);
    const Bytes expected[] = {{1, 0, 3, 0}, {0, 0, 1, 0}, {0, 0, 1, 1}, {2, 0, 0xFE, 0xFF}};
    for(const Bytes& want : expected) {
        ASSERT_TRUE(input.pop(&event));
        EXPECT_EQ(event, want);
    }
    EXPECT_NE(ctl(R"({"cmd":"switch","position":5})").find("error"), std::string::npos);

    IntercomChannel* lights = intercom_channel_open(intercom_, IntercomChannelIdStatusLights, nullptr, nullptr);
    ASSERT_TRUE(intercom_channel_wait_until_ready(lights, 3000));
    Bytes preset = {0, 2, 10, 20, 30, 255};
    Bytes brightness = {1, 40, 0, 0, 0, 0};
    ASSERT_EQ(intercom_tx(lights, preset.data(), preset.size(), 1000), 6U);
    ASSERT_EQ(intercom_tx(lights, brightness.data(), brightness.size(), 1000), 6U);
    std::string reply;
    for(int i = 0; i < 2000; i++) {
        reply = ctl(R"({"cmd":"lights"})");
        if(reply.find("\"commands\":2") != std::string::npos) break;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_NE(reply.find(R"("preset":2,"red":30,"green":20,"blue":10,"alpha":255,"brightness":40)"), std::string::npos)
        << reply;
}

} // namespace
