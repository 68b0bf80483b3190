// The simulator's control surface on its own: bad requests get an error, never a
// crash and never a change; connections that come and go leave no descriptor or
// thread behind; the frame log stays within its cap; and the link's handshake
// answers only its own revision.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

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

// Reads until `needle` has arrived or `ms` have passed.
std::string read_until(int fd, const std::string& needle, int ms) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while(out.find(needle) == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd pfd{fd, POLLIN, 0};
        if(poll(&pfd, 1, 5) <= 0) continue;
        char buffer[256];
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if(n <= 0) break;
        out.append(buffer, (size_t)n);
    }
    return out;
}

// One request on a connection and the line that answers it; empty when the
// connection ends first.
std::string call(int fd, const std::string& request) {
    std::string line = request + "\n";
    if(send(fd, line.data(), line.size(), MSG_NOSIGNAL) != (ssize_t)line.size()) return "";
    std::string reply;
    char byte;
    pollfd pfd{fd, POLLIN, 0};
    while(poll(&pfd, 1, 5000) == 1 && recv(fd, &byte, 1, 0) == 1) {
        if(byte == '\n') return reply;
        reply.push_back(byte);
    }
    return "";
}

size_t count_entries(const char* dir) {
    size_t count = 0;
    DIR* listing = opendir(dir);
    while(listing && readdir(listing)) count++;
    if(listing) closedir(listing);
    return count;
}

// Polls until this process is back to `fds` descriptors and `threads` threads, for
// up to five seconds: connection threads end a moment after their peers close.
bool back_to(size_t fds, size_t threads) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while(std::chrono::steady_clock::now() < until) {
        if(count_entries("/proc/self/fd") == fds && count_entries("/proc/self/task") == threads) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

off_t file_size(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

class CoprocSimTest : public testing::Test {
protected:
    void SetUp() override {
        start(options());
    }
    coproc::SimOptions options() const {
        coproc::SimOptions options;
        options.state_dir = dir_.path();
        options.githash = "cafe0123";
        options.boot_ms = 5;
        return options;
    }
    void start(const coproc::SimOptions& options) {
        sim_.reset();
        sim_ = std::make_unique<coproc::Simulator>(options);
        ASSERT_TRUE(sim_->start());
    }
    std::string control_path() const {
        return dir_ / "coproc_ctl.sock";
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

// A bad field used to be acted on in part: a "stall" with a bad "ms" answered an
// error but stalled the link anyway. Every case must answer an error and change
// nothing that "status" shows.
TEST_F(CoprocSimTest, RefusedRequestsChangeNothing) {
    const std::string before = sim_->control(R"({"cmd":"status"})");
    const char* requests[] = {
        R"({"cmd":"stall","ms":"long"})",
        R"({"cmd":"stall","ms":-5})",
        R"({"cmd":"stall","ms":2.5})",
        R"({"cmd":"stall","ms":1e300})",
        R"({"cmd":"silence","on":"yes"})",
        R"({"cmd":"config","githash":"beef0000","pace":"yes"})",
        R"({"cmd":"config","githash":"beef0000","boot_ms":10.5})",
        R"({"cmd":"config","githash":7})",
        R"({"cmd":"switch","position":1.5})",
        R"({"cmd":"key","key":"ok","action":7})",
        R"({"cmd":"identity","fault":3})",
        R"({"cmd":"keystore","mode":true})",
    };
    for(const char* request : requests) {
        std::string reply = sim_->control(request);
        EXPECT_NE(reply.find("\"error\""), std::string::npos) << request << " -> " << reply;
    }
    EXPECT_EQ(sim_->control(R"({"cmd":"status"})"), before);
    EXPECT_NE(sim_->control(R"({"cmd":"stall","ms":60000})").find("\"ok\":true"), std::string::npos);
    EXPECT_NE(sim_->control(R"({"cmd":"status"})").find("\"stalled\":true"), std::string::npos);
}

// Misspelled fields used to be ignored, so {"cmd":"drop","byte":5} did nothing and
// said ok. The error names the known fields.
TEST_F(CoprocSimTest, UnknownFieldsAreRefusedWithTheKnownOnes) {
    struct Case {
        const char* request;
        const char* error;
    };
    const Case cases[] = {
        {R"({"cmd":"drop","byte":5})", R"(unknown field \"byte\" for \"drop\"; it takes bytes)"},
        {R"({"cmd":"corrupt","now":true})", R"(unknown field \"now\" for \"corrupt\"; it takes none)"},
        {R"({"cmd":"key","key":"ok","acton":"press"})",
            R"(unknown field \"acton\" for \"key\"; it takes key action type)"},
        {R"({"cmd":"frame","channel":1,"data":"00","size":3})",
            R"(unknown field \"size\" for \"frame\"; it takes channel data data_size check)"},
        {R"({"cmd":"swich","position":"apps"})", R"(unknown command \"swich\")"},
    };
    for(const Case& c : cases) {
        std::string reply = sim_->control(c.request);
        EXPECT_NE(reply.find(c.error), std::string::npos) << c.request << " -> " << reply;
    }
}

// "help" lists every command with its fields; each listed command is answered, and
// each listed field gets past the field check.
TEST_F(CoprocSimTest, HelpListsEveryCommandItAnswers) {
    cJSON* help = cJSON_Parse(sim_->control(R"({"cmd":"help"})").c_str());
    ASSERT_NE(help, nullptr);
    const cJSON* commands = cJSON_GetObjectItemCaseSensitive(help, "commands");
    ASSERT_GE(cJSON_GetArraySize(commands), 15);
    std::vector<std::string> names;
    const cJSON* entry;
    cJSON_ArrayForEach(entry, commands) {
        std::string name = cJSON_GetObjectItemCaseSensitive(entry, "cmd")->valuestring;
        names.push_back(name);
        EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItemCaseSensitive(entry, "help"))) << name;
        const cJSON* field;
        cJSON_ArrayForEach(field, cJSON_GetObjectItemCaseSensitive(entry, "fields")) {
            std::string request = R"({"cmd":")" + name + R"(",")" + field->valuestring + R"(":null})";
            std::string reply = sim_->control(request);
            EXPECT_EQ(reply.find("unknown"), std::string::npos) << request << " -> " << reply;
        }
    }
    cJSON_Delete(help);
    for(const char* expected : {"status", "key", "switch", "encoder", "stall", "raw", "frame", "config", "keystore"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    }
}

// Each control connection used to keep its descriptor and thread, so about a
// thousand `echo | socat` calls exhausted the descriptors and the accept loop spun.
TEST_F(CoprocSimTest, ControlConnectionsLeaveNothingBehind) {
    const size_t fds = count_entries("/proc/self/fd");
    const size_t threads = count_entries("/proc/self/task");
    for(int i = 0; i < 300; i++) {
        int fd = connect_to(control_path());
        ASSERT_GE(fd, 0) << i;
        ASSERT_NE(call(fd, R"({"cmd":"status"})").find("\"ok\":true"), std::string::npos) << i;
        close(fd);
    }
    EXPECT_TRUE(back_to(fds, threads)) << count_entries("/proc/self/fd") << " descriptors, "
                                       << count_entries("/proc/self/task") << " threads";
}

// Every firmware run opens a data and a pin connection; the closed ones used to stay.
TEST_F(CoprocSimTest, FirmwareReconnectsLeaveNothingBehind) {
    const size_t fds = count_entries("/proc/self/fd");
    const size_t threads = count_entries("/proc/self/task");
    for(int run = 0; run < 20; run++) {
        int pins = connect_to(dir_ / "coproc_pins.sock");
        int data = connect_to(dir_ / "coproc.sock");
        ASSERT_GE(pins, 0);
        ASSERT_GE(data, 0);
        EXPECT_NE(read_until(pins, "cts", 2000).find("cts"), std::string::npos);
        close(data);
        close(pins);
    }
    EXPECT_TRUE(back_to(fds, threads)) << count_entries("/proc/self/fd") << " descriptors, "
                                       << count_entries("/proc/self/task") << " threads";
    EXPECT_NE(sim_->control(R"({"cmd":"status"})").find("\"firmware_connected\":false"), std::string::npos);
}

// A line without an end must not grow a buffer without limit: it gets an error and
// the connection closes, as on the board socket.
TEST_F(CoprocSimTest, OverlongControlLineClosesTheConnection) {
    int fd = connect_to(control_path());
    ASSERT_GE(fd, 0);
    std::string junk(80 * 1024, 'x');
    ASSERT_EQ(send(fd, junk.data(), junk.size(), MSG_NOSIGNAL), (ssize_t)junk.size());
    std::string reply = read_for(fd, 1000);
    EXPECT_NE(reply.find("line longer than"), std::string::npos) << reply;
    char byte;
    pollfd pfd{fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    // Closed with our bytes unread: an end of stream or a reset.
    EXPECT_LE(recv(fd, &byte, 1, 0), 0);
    close(fd);
}

// Clients beyond the cap are told so and closed; a freed place is usable again.
TEST_F(CoprocSimTest, ControlClientsAreCapped) {
    std::vector<int> clients;
    for(int i = 0; i < 16; i++) {
        clients.push_back(connect_to(control_path()));
        ASSERT_NE(call(clients.back(), R"({"cmd":"status"})").find("\"ok\":true"), std::string::npos) << i;
    }
    int extra = connect_to(control_path());
    EXPECT_NE(read_for(extra, 500).find("too many control clients"), std::string::npos);
    close(extra);
    close(clients.back());
    clients.pop_back();
    bool served = false;
    for(int attempt = 0; attempt < 100 && !served; attempt++) {
        int again = connect_to(control_path());
        served = call(again, R"({"cmd":"status"})").find("\"ok\":true") != std::string::npos;
        close(again);
        if(!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(served);
    for(int fd : clients) close(fd);
}

// The frame log used to grow by about a megabyte a second while signing.
TEST_F(CoprocSimTest, FrameLogStaysWithinItsCap) {
    coproc::SimOptions capped = options();
    capped.frame_log_max_bytes = 4096;
    start(capped);
    for(int i = 0; i < 200; i++) {
        ASSERT_NE(sim_->control(R"({"cmd":"frame","channel":10,"data":"0102030405060708"})").find("\"ok\":true"),
            std::string::npos);
    }
    std::string log = dir_ / "coproc_frames.log";
    EXPECT_GT(file_size(log), 0);
    EXPECT_LT(file_size(log), 4096);
    EXPECT_GE(file_size(log + ".1"), 4096);
    EXPECT_LT(file_size(log + ".1"), 4096 + 512);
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

// Fault: a chip held in reset kept sending the rest of the frame it was writing
// once this side read again, so the tail of an old frame came ahead of the first
// frame after the next handshake and the link read it as corrupt.
TEST_F(CoprocSimTest, NothingOfTheOldSessionLeavesAfterTheResetIsShown) {
    int pins = connect_to(dir_.path() + "/coproc_pins.sock");
    int data = connect_to(dir_.path() + "/coproc.sock");
    ASSERT_GE(pins, 0);
    ASSERT_GE(data, 0);
    std::string reset = "boot 1\nreset 0\nreset 1\nrelease\n";
    ASSERT_EQ(send(pins, reset.data(), reset.size(), 0), (ssize_t)reset.size());
    ASSERT_NE(read_for(pins, 200).rfind("cts 0\n"), std::string::npos);
    for(char c : std::string("cafe0123")) {
        ASSERT_EQ(send(data, &c, 1, 0), 1);
        pollfd pfd{data, POLLIN, 0};
        char byte = 0;
        ASSERT_TRUE(poll(&pfd, 1, 500) == 1 && recv(data, &byte, 1, 0) == 1);
    }
    // More frames than the socket buffers hold: unread, the writer stops mid-frame.
    for(int i = 0; i < 16; i++) {
        ASSERT_NE(sim_->control(R"({"cmd":"raw","hex":")" + std::string(2048, 'a') + R"("})").find("\"ok\":true"),
            std::string::npos);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    ASSERT_EQ(send(pins, "reset 0\n", 8, 0), 8);
    std::string cts = read_for(pins, 200);
    ASSERT_NE(cts.find("cts 1\n"), std::string::npos) << cts;
    // CTS shows the reset: what is on the line now is all there is. One read takes it
    // (a transmitter still running would fill the space it leaves), and nothing may
    // follow.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<char> buffer(64 * 1024);
    EXPECT_GT(recv(data, buffer.data(), buffer.size(), MSG_DONTWAIT), 0);
    EXPECT_EQ(read_for(data, 300).size(), 0U);
    close(data);
    close(pins);
}

} // namespace
