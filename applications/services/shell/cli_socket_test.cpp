// The network shell end to end: a raw TCP client (no telnet negotiation) against the
// transport on the host's loopback interfaces.
#include "shell/cli_socket.h"
#include "shell/shell_test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "mivo_hal/host_config.h"
#include "test_support/test_support.h"

namespace {

std::atomic<bool> wifi_allowed{false};
bool wifi_permission() {
    return wifi_allowed;
}

class TcpClient {
public:
    TcpClient(const char* address, uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, address, &sa.sin_addr);
        connected_ = connect(fd_, (sockaddr*)&sa, sizeof(sa)) == 0;
    }
    ~TcpClient() {
        close(fd_);
    }
    bool connected() const {
        return connected_;
    }
    void send(const std::string& bytes) {
        ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Reads at most `chunk` bytes per call, like a slow terminal would.
    std::string read_until(const std::string& needle, int timeout_ms = 5000, size_t chunk = 4096) {
        return cli_test::read_until(buffer_, needle, timeout_ms, [this, chunk] {
            if(closed_) return false;
            pump(20, chunk);
            return true;
        });
    }
    // True once the server closed the connection.
    bool wait_closed(int timeout_ms = 5000) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while(!closed_ && std::chrono::steady_clock::now() < give_up) pump(20, 4096);
        return closed_;
    }
    std::string& buffer() {
        return buffer_;
    }

private:
    void pump(int timeout_ms, size_t chunk) {
        pollfd p = {fd_, POLLIN, 0};
        if(poll(&p, 1, timeout_ms) <= 0) return;
        char data[4096];
        ssize_t got = recv(fd_, data, chunk < sizeof(data) ? chunk : sizeof(data), 0);
        if(got <= 0) {
            closed_ = true;
            return;
        }
        buffer_.append(data, (size_t)got);
    }
    int fd_;
    bool connected_ = false;
    bool closed_ = false;
    std::string buffer_;
};

void motd(void*) {
    mivo_thread_printf("Firmware version: test\r\n");
}

class CliSocketTest : public testing::Test {
protected:
    void SetUp() override {
        wifi_allowed = false;
        host_config.shell_port = 0;
        registry = cli_registry_alloc();
        cli_test::add_general_commands(registry);
        server = cli_socket_server_alloc(registry, motd, nullptr);
        cli_socket_server_set_wifi_permission(server, wifi_permission);
        ASSERT_TRUE(cli_socket_server_start(server, CLI_SOCKET_DEVICE_PORT));
        port = cli_socket_server_get_port(server);
        level_before = mivo_log_get_level();
    }
    void TearDown() override {
        cli_socket_server_stop(server);
        cli_socket_server_free(server);
        cli_registry_free(registry);
        mivo_log_set_level(level_before);
    }
    std::string run(TcpClient& client, const std::string& line) {
        client.send(line + "\r");
        return client.read_until("\r\n>: ");
    }
    CliRegistry* registry;
    CliSocketServer* server;
    uint16_t port;
    MivoLogLevel level_before;
};

TEST_F(CliSocketTest, ShellOverUsbInterface) {
    TcpClient client("127.0.0.3", port);
    ASSERT_TRUE(client.connected());
    std::string greeting = client.read_until("\r\n>: ");
    EXPECT_NE(greeting.find("Firmware version: test\r\n"), std::string::npos) << greeting;
    // No telnet negotiation: nothing but text and terminal sequences.
    EXPECT_EQ(greeting.find('\xff'), std::string::npos);

    EXPECT_NE(run(client, "echo over tcp").find("\r\nover tcp\r\n"), std::string::npos);
    // Editing: Home, Right x4, insert.
    EXPECT_NE(run(client, "ech hi\033[H\033[C\033[C\033[Co").find("\r\nhi\r\n"), std::string::npos);
    // History brings back the last command.
    std::string again = run(client, "\033[A");
    EXPECT_NE(again.find("\r\nhi\r\n"), std::string::npos) << again;
    // Completion of a unique prefix.
    std::string uptime = run(client, "upt\t");
    EXPECT_TRUE(std::regex_search(uptime, std::regex("Uptime: \\d{2}d \\d{2}h \\d{2}m \\d{2}s\r\n"))) << uptime;
    EXPECT_NE(run(client, "free").find("Free heap size: "), std::string::npos);
    EXPECT_NE(run(client, "free_blocks").find("S "), std::string::npos);
    EXPECT_NE(run(client, "top 0").find("AppID"), std::string::npos);
    // Ctrl+C drops the line.
    client.send("echo never\x03");
    EXPECT_NE(client.read_until("^C\r\n>: "), "");
    std::string after = run(client, "echo once");
    EXPECT_EQ(after.find("never"), std::string::npos);
    // "exit" ends the session and the server closes the connection.
    client.send("exit\r");
    EXPECT_TRUE(client.wait_closed());
}

TEST_F(CliSocketTest, WifiSessionsNeedPermissionForTheirWholeLife) {
    {
        TcpClient refused("127.0.0.4", port);
        ASSERT_TRUE(refused.connected());
        EXPECT_TRUE(refused.wait_closed());
        EXPECT_EQ(refused.buffer(), "");
    }
    wifi_allowed = true;
    TcpClient wifi("127.0.0.4", port);
    EXPECT_NE(wifi.read_until("\r\n>: "), "");
    EXPECT_NE(run(wifi, "echo via wifi").find("via wifi"), std::string::npos);
    TcpClient usb("127.0.0.3", port);
    usb.read_until("\r\n>: ");
    // Withdrawing the permission ends the running Wi-Fi session, not the USB one.
    wifi_allowed = false;
    EXPECT_TRUE(wifi.wait_closed());
    EXPECT_NE(wifi.buffer().find("CLI over Wi-Fi was disabled"), std::string::npos);
    EXPECT_NE(run(usb, "echo still here").find("still here"), std::string::npos);
}

TEST_F(CliSocketTest, LogFollowsABusyLogWhileTheClientReadsSlowly) {
    mivo_log_set_level(MivoLogLevelInfo);
    TcpClient follower("127.0.0.3", port);
    follower.read_until("\r\n>: ");
    follower.send("log\r");
    ASSERT_NE(follower.read_until("Press CTRL+C to stop...\r\n"), "");

    std::atomic<bool> logger_done{false};
    std::atomic<int> logged{0};
    std::thread logger([&] {
        test::run_in_thread("BusyLogger", [&] {
            for(int i = 0; i < 20000; i++) {
                MIVO_LOG_I("Busy", "busy line %05d padded to make the log heavy enough", i);
                logged++;
            }
            return 0;
        });
        logger_done = true;
    });
    // The follower reads in small sips; meanwhile another session must answer.
    TcpClient other("127.0.0.3", port);
    EXPECT_NE(other.read_until("\r\n>: "), "");
    for(int i = 0; i < 3; i++) {
        std::string reply = run(other, "echo responsive " + std::to_string(i));
        EXPECT_NE(reply.find("responsive " + std::to_string(i) + "\r\n"), std::string::npos);
        follower.read_until("busy line", 2000, 64);
    }
    logger.join();
    EXPECT_TRUE(logger_done.load());
    EXPECT_EQ(logged.load(), 20000);
    // Lines still arrive whole after the slow patch.
    EXPECT_NE(follower.read_until("\r\n", 5000, 64), "");
    follower.send("\x03");
    EXPECT_NE(follower.read_until("\r\n>: ", 10000), "");
    EXPECT_NE(run(follower, "echo back").find("back\r\n"), std::string::npos);
}

size_t count_threads() {
    MivoThreadList* list = mivo_thread_list_alloc();
    mivo_thread_enumerate(list);
    size_t count = mivo_thread_list_size(list);
    mivo_thread_list_free(list);
    return count;
}

TEST_F(CliSocketTest, ManyClientsAreServedByOneThreadBesidesTheirShells) {
    // Fault caught: a transport thread (or two) per connection, which runs a small
    // device out of threads long before it runs out of sockets.
    constexpr size_t kClients = 64;
    size_t threads_before = count_threads();
    std::vector<std::unique_ptr<TcpClient>> clients;
    for(size_t i = 0; i < kClients; i++) {
        clients.push_back(std::make_unique<TcpClient>("127.0.0.3", port));
        ASSERT_TRUE(clients.back()->connected()) << i;
    }
    for(size_t i = 0; i < kClients; i++) {
        ASSERT_NE(clients[i]->read_until("\r\n>: ", 10000), "") << i;
    }
    // Every session has its shell; nothing else grew per connection.
    EXPECT_EQ(count_threads(), threads_before + kClients);

    // All ask at once; each answer still comes back.
    for(size_t i = 0; i < kClients; i++) clients[i]->send("echo client " + std::to_string(i) + "\r");
    for(size_t i = 0; i < kClients; i++) {
        std::string expected = "\r\nclient " + std::to_string(i) + "\r\n";
        EXPECT_NE(clients[i]->read_until("\r\n>: ", 10000).find(expected), std::string::npos) << i;
    }
    EXPECT_EQ(count_threads(), threads_before + kClients);

    // Hanging up ends each shell; the server is back to where it started.
    clients.clear();
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while(count_threads() > threads_before && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(count_threads(), threads_before);
}

} // namespace
