// A fixture for the kit's tests through real sockets: a manager with one listener
// that the test thread polls, and plain clients on the USB interface's address.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "net_kit/net_http.h"

namespace test {

class NetServerFixture : public testing::Test {
protected:
    void listen(NetHandler fn, void* fn_data) {
        network_socket_thread_register();
        mgr = net_mgr_alloc();
        listener = net_http_listen(mgr, 0, fn, fn_data);
        ASSERT_NE(listener, nullptr);
    }
    void TearDown() override {
        for(int fd : fds) close(fd);
        net_mgr_free(mgr);
        network_socket_thread_unregister();
    }
    int connect_client() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in server = {};
        server.sin_family = AF_INET;
        server.sin_port = htons(net_listen_port(listener));
        inet_pton(AF_INET, "127.0.0.3", &server.sin_addr);
        EXPECT_EQ(connect(fd, (sockaddr*)&server, sizeof(server)), 0);
        fds.push_back(fd);
        return fd;
    }
    void send_all(int fd, const std::string& data) {
        size_t off = 0;
        while(off < data.size()) {
            ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_DONTWAIT);
            if(n > 0) {
                off += (size_t)n;
            } else {
                net_mgr_poll(mgr, 5);
            }
        }
    }
    // Polls the server and reads what the client got until `done` holds or the peer
    // closed; the bound is only a guard against a hang.
    std::string exchange(int fd, const std::function<bool(const std::string&)>& done, bool* closed = nullptr) {
        std::string got;
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        bool peer_closed = false;
        while(!done(got) && std::chrono::steady_clock::now() < give_up) {
            net_mgr_poll(mgr, 5);
            char buf[65536];
            ssize_t n;
            while((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) got.append(buf, (size_t)n);
            if(n == 0) {
                peer_closed = true;
                break;
            }
        }
        if(closed) *closed = peer_closed;
        return got;
    }
    static std::function<bool(const std::string&)> count_of(const char* text, size_t wanted) {
        return [text, wanted](const std::string& got) {
            size_t count = 0;
            for(size_t at = got.find(text); at != std::string::npos; at = got.find(text, at + 1)) count++;
            return count >= wanted;
        };
    }
    static std::function<bool(const std::string&)> never() {
        return [](const std::string&) { return false; };
    }
    NetMgr* mgr = nullptr;
    NetConn* listener = nullptr;
    std::vector<int> fds;
};

} // namespace test
