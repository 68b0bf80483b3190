// The simulator's control surface on its own: bad requests get an error, never a
// crash, and the link's handshake answers only its own revision.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "channel_handler.h"
#include "coproc_sim.h"
#include "test_support/temp_dir.h"
#include "wire.h"

namespace {

int connect_to(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if(connect(fd, (sockaddr*)&address, sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads what arrives within `ms`.
std::string read_for(int fd, int ms) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while(std::chrono::steady_clock::now() < until) {
        pollfd pfd{fd, POLLIN, 0};
        if(poll(&pfd, 1, 5) <= 0) continue;
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if(n <= 0) break;
        out.append(buffer, (size_t)n);
    }
    return out;
}

class CoprocSimTest : public testing::Test {
protected:
    void SetUp() override {
        coproc::SimOptions options;
        options.state_dir = dir_.path();
        options.githash = "cafe0123";
        options.boot_ms = 5;
        sim_ = std::make_unique<coproc::Simulator>(options);
        ASSERT_TRUE(sim_->start());
    }
    void TearDown() override {
        sim_.reset();
    }
    test::TempDir dir_{"coproc_sim_test_"};
    std::unique_ptr<coproc::Simulator> sim_;
};

TEST_F(CoprocSimTest, BadRequestsGetErrors) {
    const char* requests[] = {
        "not json",
        "[1,2]",
        R"({"cmd":42})",
        R"({"cmd":"no such command"})",
        R"({"cmd":"drop","bytes":-1})",
        R"({"cmd":"stall","ms":"long"})",
        R"({"cmd":"raw","hex":"abc"})",
        R"({"cmd":"frame","channel":300,"data":"00"})",
        R"({"cmd":"frame","channel":1,"data":"zz"})",
        R"({"cmd":"switch","position":9})",
        R"({"cmd":"key","key":"menu"})",
    };
    for(const char* request : requests) {
        std::string reply = sim_->control(request);
        EXPECT_NE(reply.find("\"error\""), std::string::npos) << request << " -> " << reply;
        EXPECT_EQ(reply.find("\"ok\""), std::string::npos) << request << " -> " << reply;
    }
    EXPECT_NE(sim_->control(R"({"cmd":"status"})").find("\"ok\":true"), std::string::npos);
}

TEST_F(CoprocSimTest, HandshakeAnswersOnlyItsOwnRevision) {
    int pins = connect_to(dir_.path() + "/coproc_pins.sock");
    int data = connect_to(dir_.path() + "/coproc.sock");
    ASSERT_GE(pins, 0);
    ASSERT_GE(data, 0);
    std::string reset = "boot 1\nreset 0\nreset 1\nrelease\n";
    ASSERT_EQ(send(pins, reset.data(), reset.size(), 0), (ssize_t)reset.size());
    std::string cts = read_for(pins, 200);
    EXPECT_NE(cts.rfind("cts 0\n"), std::string::npos) << cts;
    std::string status = sim_->control(R"({"cmd":"status"})");
    EXPECT_NE(status.find(R"("reset_pulses":1)"), std::string::npos) << status;

    // Wrong characters, and the right ones out of order, get no echo.
    ASSERT_EQ(send(data, "xa", 2, 0), 2);
    EXPECT_EQ(read_for(data, 50), "");
    std::string echoed;
    for(char c : std::string("cafe0123")) {
        ASSERT_EQ(send(data, &c, 1, 0), 1);
        pollfd pfd{data, POLLIN, 0};
        char byte = 0;
        if(poll(&pfd, 1, 500) == 1 && recv(data, &byte, 1, 0) == 1) echoed.push_back(byte);
    }
    EXPECT_EQ(echoed, "cafe0123");

    // Framed: the served channels are announced, each in a valid frame.
    std::string frames = read_for(data, 200);
    ASSERT_EQ(frames.size() % coproc::kFrameSize, 0U);
    std::vector<int> announced;
    for(size_t at = 0; at < frames.size(); at += coproc::kFrameSize) {
        coproc::Frame frame;
        memcpy(frame.data(), frames.data() + at, frame.size());
        coproc::Decoded decoded = coproc::decode(frame);
        ASSERT_TRUE(decoded.valid);
        ASSERT_EQ(decoded.channel, coproc::kMetaChannel);
        if(decoded.data[0] == coproc::kMetaChannelReady) announced.push_back(decoded.data[1]);
    }
    // Every handler's channel, in the order they are listed.
    std::vector<int> served;
    for(auto& handler : coproc::make_channel_handlers()) served.push_back(handler->channel());
    EXPECT_EQ(announced, served);

    // Nothing goes out on a channel the firmware has not announced.
    EXPECT_NE(sim_->control(R"({"cmd":"switch","position":2})").find("\"sent\":false"), std::string::npos);
    close(data);
    close(pins);
}

} // namespace
