// The link contract, run against the link over the co-processor simulator and
// against the test fake: what a channel user may rely on whichever one it gets.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "intercom/intercom_link.h"
#include "intercom/intercom_link_test_fake.h"
#include "intercom/intercom_test_link.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Handed to both the simulator and the intercom, so their handshake texts match.
const char* const kHash = "a1b2c3d4";

// What the user's callbacks heard, in order.
struct Heard {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Bytes> frames;
    std::vector<IntercomStatus> statuses;

    static void frame(const uint8_t* data, size_t size, void* context) {
        auto* heard = (Heard*)context;
        std::lock_guard<std::mutex> lock(heard->mutex);
        heard->frames.emplace_back(data, data + size);
        heard->cv.notify_all();
    }
    static void status(IntercomStatus status, void* context) {
        auto* heard = (Heard*)context;
        std::lock_guard<std::mutex> lock(heard->mutex);
        heard->statuses.push_back(status);
        heard->cv.notify_all();
    }
    bool pop_frame(Bytes* out) {
        std::unique_lock<std::mutex> lock(mutex);
        // Gives up after three seconds without a frame; frames are taken oldest first.
        if(!cv.wait_for(lock, 3s, [this] { return !frames.empty(); })) return false;
        *out = frames.front();
        frames.pop_front();
        return true;
    }
    bool wait_status(IntercomStatus status) {
        std::unique_lock<std::mutex> lock(mutex);
        // Only the latest status counts: one already heard passes at once, but one later replaced
        // by another does not.
        return cv.wait_for(lock, 5s, [&] { return !statuses.empty() && statuses.back() == status; });
    }
};

// One kind of link with a peer that sends every frame on the debug channel back.
class Backend {
public:
    virtual ~Backend() = default;
    virtual IntercomLink* link() = 0;
    // The peer breaks the framing; the link is lost.
    virtual void break_link() = 0;
};

class FakeBackend final : public Backend {
public:
    FakeBackend() {
        // The peer echoes every sent frame back through receive, on the sender's thread after the
        // send is recorded. The status is Ok before anyone subscribes, so a subscriber hears Ok at
        // once.
        fake_.set_peer([this](const Bytes& frame) { fake_.receive(frame); });
        fake_.set_status(IntercomStatusOk);
    }
    IntercomLink* link() override {
        return &fake_;
    }
    void break_link() override {
        fake_.lose(IntercomStatusErrorFraming);
    }

private:
    IntercomLinkFake fake_;
};

class SimulatorBackend final : public Backend {
public:
    SimulatorBackend() {
        char pattern[] = "/tmp/intercom_link_test_XXXXXX";
        // mkdtemp rewrites pattern in place, and copying it into dir_ keeps the path past this
        // scope. The simulator's state and its control socket live in that directory.
        dir_ = mkdtemp(pattern);
        coproc::SimOptions options;
        options.state_dir = dir_;
        options.githash = kHash;
        options.boot_ms = 5;
        sim_ = std::make_unique<coproc::Simulator>(options);
        EXPECT_TRUE(sim_->start());
        thread_ = mivo_thread_alloc_ex("IntercomSrv", 4096, intercom_thread, this);
        mivo_thread_start(thread_);
        while(intercom_.load() == nullptr) std::this_thread::yield();
        mivo_record_create(RECORD_INTERCOM, intercom_.load());
        link_ = intercom_link_alloc();
    }
    ~SimulatorBackend() override {
        // The link lets go of the record before the record is destroyed, and the intercom's thread
        // is joined before the simulator it talks to is stopped.
        intercom_link_free(link_);
        EXPECT_TRUE(mivo_record_destroy(RECORD_INTERCOM));
        intercom_stop(intercom_);
        mivo_thread_join(thread_);
        mivo_thread_free(thread_);
        sim_->stop();
        std::string command = "rm -rf " + dir_;
        EXPECT_EQ(system(command.c_str()), 0);
    }
    IntercomLink* link() override {
        return link_;
    }
    void break_link() override {
        // A frame on a channel that does not exist is a framing error.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof(address.sun_path), "%s/coproc_ctl.sock", dir_.c_str());
        ASSERT_EQ(connect(fd, (sockaddr*)&address, sizeof(address)), 0);
        // Channel 12 with one byte of payload; the reply line is read to its newline before the
        // socket closes.
        std::string line = "{\"cmd\":\"frame\",\"channel\":12,\"data\":\"01\"}\n";
        ASSERT_EQ(send(fd, line.data(), line.size(), MSG_NOSIGNAL), (ssize_t)line.size());
        char c;
        while(recv(fd, &c, 1, 0) == 1 && c != '\n') {
        }
        close(fd);
    }

private:
    static int32_t intercom_thread(void* context) {
        auto* self = (SimulatorBackend*)context;
        // Allocated on this thread, which then runs the event loop until intercom_stop and frees
        // the intercom on the same thread.
        Intercom* intercom = intercom_sim::alloc_intercom(self->dir_, kHash);
        self->intercom_ = intercom;
        intercom_run(intercom);
        intercom_free(intercom);
        return 0;
    }

    std::string dir_;
    std::unique_ptr<coproc::Simulator> sim_;
    MivoThread* thread_ = nullptr;
    std::atomic<Intercom*> intercom_{nullptr};
    IntercomLink* link_ = nullptr;
};

enum class Kind { Fake, Simulator };

class IntercomLinkContract : public testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if(GetParam() == Kind::Fake) {
            backend_ = std::make_unique<FakeBackend>();
        } else {
            backend_ = std::make_unique<SimulatorBackend>();
        }
    }
    void TearDown() override {
        // The backend goes first, so heard_ still exists while a receive or status callback may
        // run.
        backend_.reset();
    }
    IntercomLink* link() {
        return backend_->link();
    }

    // Outlives the backend: the receive thread may still call it.
    Heard heard_;
    std::unique_ptr<Backend> backend_;
};

TEST_P(IntercomLinkContract, SendsNothingBeforeTheChannelIsOpen) {
    Bytes data = {1, 2, 3};
    // Both backends start with no channel, so send returns 0 rather than waiting out its 100 ms.
    EXPECT_EQ(link()->send(data.data(), data.size(), 100), 0U);
}

TEST_P(IntercomLinkContract, OpenedChannelCarriesFramesBothWays) {
    ASSERT_TRUE(link()->open(IntercomChannelIdDebug, Heard::frame, &heard_));
    // Two bytes and 1019 bytes, the largest payload one frame carries, so each send comes back as
    // exactly one echoed frame.
    for(const Bytes& data : {Bytes{'h', 'i'}, Bytes(1019, 0x5A)}) {
        EXPECT_EQ(link()->send(data.data(), data.size(), 3000), data.size());
        Bytes echoed;
        ASSERT_TRUE(heard_.pop_frame(&echoed));
        EXPECT_EQ(echoed, data);
    }
}

TEST_P(IntercomLinkContract, SubscriberHearsTheStatusAtOnceAndTheLoss) {
    ASSERT_TRUE(link()->open(IntercomChannelIdDebug, Heard::frame, &heard_));
    // The status arrives inside subscribe_status, so statuses is filled before the call returns;
    // the simulator's link may still read Unknown then.
    link()->subscribe_status(Heard::status, &heard_);
    {
        std::lock_guard<std::mutex> lock(heard_.mutex);
        ASSERT_FALSE(heard_.statuses.empty());
    }
    // The simulator's link may still be coming up.
    EXPECT_TRUE(heard_.wait_status(IntercomStatusOk));
    // Both backends report the break as a framing error rather than a time-out.
    backend_->break_link();
    EXPECT_TRUE(heard_.wait_status(IntercomStatusErrorFraming));
}

INSTANTIATE_TEST_SUITE_P(Backends, IntercomLinkContract, testing::Values(Kind::Fake, Kind::Simulator),
    [](const testing::TestParamInfo<Kind>& param_info) {
        // Names the two instances Fake and Simulator in test output.
        return param_info.param == Kind::Fake ? "Fake" : "Simulator";
    });

// The fake is shared by many modules' tests: a reset must leave nothing behind.
TEST(IntercomLinkFake, ResetForgetsEverything) {
    IntercomLinkFake fake;
    Heard heard;
    // Sends take one byte at most, and the first open fails though it still counts in opens.
    fake.set_accept(1);
    fake.set_open_result(false);
    EXPECT_FALSE(fake.open(IntercomChannelIdCli, Heard::frame, &heard));
    fake.set_open_result(true);
    ASSERT_TRUE(fake.open(IntercomChannelIdCli, Heard::frame, &heard));
    fake.subscribe_status(Heard::status, &heard);
    fake.lose();
    Bytes data = {1, 2};
    // set_accept(1) cuts the two-byte send to one byte.
    EXPECT_EQ(fake.send(data.data(), data.size(), 7), 1U);

    fake.reset();
    EXPECT_TRUE(fake.sent().empty());
    EXPECT_TRUE(fake.send_timeouts().empty());
    EXPECT_EQ(fake.opens(), 0);
    EXPECT_EQ(fake.send(data.data(), data.size(), 7), 0U); // no channel open any more
    fake.set_status(IntercomStatusOk);                     // nobody subscribed: nothing heard
    // Unknown was heard at the subscription and ErrorTimeout came from lose(); the Ok set after
    // reset reached nobody.
    EXPECT_EQ(heard.statuses, (std::vector<IntercomStatus>{IntercomStatusUnknown, IntercomStatusErrorTimeout}));
    // Opening with a null callback is allowed, and reset put accept_ back to SIZE_MAX.
    ASSERT_TRUE(fake.open(IntercomChannelIdCli, nullptr, nullptr));
    EXPECT_EQ(fake.send(data.data(), data.size(), 7), 2U); // whole sends again
}

} // namespace
