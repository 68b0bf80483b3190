// The board's control socket from outside: unknown fields refused before a handler
// runs, help, whole numbers, the client cap, over-long lines, and clients that come
// and go leaving nothing behind.
#include "mivo_hal/host_control.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mivo_hal/host_config.h"
#include "test_support/temp_dir.h"

namespace {

std::atomic<int> probe_calls{0};

bool probe(const cJSON* request, cJSON* reply, void*) {
    probe_calls++;
    bool present = false;
    double count = 0;
    if(!host_control_number(request, "count", 0, 100, HostControlNumberWhole, &present, &count, reply)) return false;
    cJSON_AddNumberToObject(reply, "count", count);
    return true;
}

std::string socket_path;

int connect_board() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_path.c_str());
    if(connect(fd, (sockaddr*)&address, sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads one line, or what came before the connection closed.
std::string read_line(int fd) {
    std::string line;
    char byte;
    pollfd pfd{fd, POLLIN, 0};
    while(poll(&pfd, 1, 5000) == 1 && recv(fd, &byte, 1, 0) == 1 && byte != '\n') line.push_back(byte);
    return line;
}

std::string call(int fd, const std::string& request) {
    std::string line = request + "\n";
    if(send(fd, line.data(), line.size(), MSG_NOSIGNAL) != (ssize_t)line.size()) return "";
    return read_line(fd);
}

std::string call(const std::string& request) {
    int fd = connect_board();
    std::string reply = call(fd, request);
    close(fd);
    return reply;
}

size_t count_entries(const char* dir) {
    size_t count = 0;
    DIR* listing = opendir(dir);
    while(listing && readdir(listing)) count++;
    if(listing) closedir(listing);
    return count;
}

class HostControlTest : public testing::Test {
protected:
    // The socket starts once per process, as in the firmware.
    static void SetUpTestSuite() {
        // Lives as long as the socket, which serves until the program ends.
        static test::TempDir dir("host_control_test_");
        host_config.state_dir = dir.path().c_str();
        socket_path = dir / "board.sock";
        host_control_register("probe", "count name", "counts", probe, nullptr);
        host_control_start();
        for(int i = 0; i < 500 && access(socket_path.c_str(), F_OK) != 0; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
};

// Misspelled fields used to be ignored: the command ran and said ok.
TEST_F(HostControlTest, UnknownFieldsAreRefusedBeforeTheHandler) {
    int before = probe_calls;
    EXPECT_EQ(call(R"({"cmd":"probe","cuont":3})"),
        R"({"error":"unknown field \"cuont\" for \"probe\"; it takes count name"})");
    EXPECT_EQ(call(R"({"cmd":"help","all":true})"), R"({"error":"unknown field \"all\" for \"help\"; it takes none"})");
    EXPECT_NE(call(R"({"cmd":"prob"})").find(R"(unknown command \"prob\")"), std::string::npos);
    EXPECT_EQ(probe_calls, before);
    EXPECT_EQ(call(R"({"cmd":"probe","count":3,"name":"x"})"), R"({"count":3,"ok":true})");
    EXPECT_EQ(probe_calls, before + 1);
}

TEST_F(HostControlTest, HelpListsCommandsWithTheirFields) {
    std::string reply = call(R"({"cmd":"help"})");
    EXPECT_NE(reply.find(R"({"cmd":"probe","fields":["count","name"],"help":"counts"})"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"({"cmd":"help","fields":[],)"), std::string::npos) << reply;
}

// Numbers that must be whole used to be truncated: 2.5 acted as 2.
TEST_F(HostControlTest, NumbersAreCheckedNotTruncated) {
    struct Case {
        const char* request;
        const char* reply;
    };
    const Case cases[] = {
        {R"({"cmd":"probe","count":2.5})", R"({"error":"\"count\" must be a whole number from 0 to 100"})"},
        {R"({"cmd":"probe","count":"2"})", R"({"error":"\"count\" must be a whole number from 0 to 100"})"},
        {R"({"cmd":"probe","count":1e300})", R"({"error":"\"count\" must be a whole number from 0 to 100"})"},
        {R"({"cmd":"probe","count":-1})", R"({"error":"\"count\" must be a whole number from 0 to 100"})"},
        {R"({"cmd":"probe","count":100})", R"({"count":100,"ok":true})"},
        {R"({"cmd":"probe"})", R"({"count":0,"ok":true})"},
    };
    for(const Case& c : cases) EXPECT_EQ(call(c.request), c.reply) << c.request;
}

// A thread per client without limit let a flood of clients end the firmware.
TEST_F(HostControlTest, ClientsBeyondTheCapAreRefused) {
    std::vector<int> clients;
    for(int i = 0; i < 16; i++) {
        clients.push_back(connect_board());
        ASSERT_NE(call(clients.back(), R"({"cmd":"probe"})").find("\"ok\":true"), std::string::npos) << i;
    }
    int extra = connect_board();
    EXPECT_EQ(read_line(extra), R"({"error":"too many control clients (16); close one and retry"})");
    close(extra);
    close(clients.back());
    clients.pop_back();
    bool served = false;
    for(int attempt = 0; attempt < 100 && !served; attempt++) {
        served = call(R"({"cmd":"probe"})").find("\"ok\":true") != std::string::npos;
        if(!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(served);
    for(int fd : clients) close(fd);
}

TEST_F(HostControlTest, OverlongLineClosesTheConnection) {
    int fd = connect_board();
    std::string junk(80 * 1024, '{');
    ASSERT_EQ(send(fd, junk.data(), junk.size(), MSG_NOSIGNAL), (ssize_t)junk.size());
    EXPECT_EQ(read_line(fd), R"({"error":"line longer than 65536 bytes; closing"})");
    char byte;
    pollfd pfd{fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    // Closed with our bytes unread: an end of stream or a reset.
    EXPECT_LE(recv(fd, &byte, 1, 0), 0);
    close(fd);
}

TEST_F(HostControlTest, ClientsThatComeAndGoLeaveNoDescriptors) {
    call(R"({"cmd":"probe"})");
    // The server may not have closed the first client's end yet: an upper bound.
    size_t fds = count_entries("/proc/self/fd");
    for(int i = 0; i < 200; i++) ASSERT_NE(call(R"({"cmd":"probe"})").find("\"ok\":true"), std::string::npos) << i;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while(count_entries("/proc/self/fd") > fds && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(count_entries("/proc/self/fd"), fds);
}

} // namespace
