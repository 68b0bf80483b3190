// The socket seam on the host: the host's own TCP/IP. Each simulated interface is a
// loopback address; a listener binds one socket per interface address, so a
// connection's interface is the one whose socket accepted it. Device ports 23 and
// 80 map to the configured host ports.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "mivo/core/core.h"
#include "mivo_hal/host_config.h"
#include "mivo_hal/net/network_host.h"
#include "mivo_hal/mivo_hal_socket.h"

#define TAG "NetHost"

namespace {

std::mutex config_mutex; // guards addresses and registered threads
std::string netif_address[NetworkNetifCount] = {"127.0.0.4", "127.0.0.3"};
std::atomic<bool> wifi_connected{true};
std::set<MivoThreadId> registered_threads;

bool thread_registered() {
    std::lock_guard<std::mutex> lock(config_mutex);
    return registered_threads.count(mivo_thread_get_current_id()) != 0;
}

uint16_t host_port_for(uint16_t device_port) {
    if(device_port == 23) return host_config.shell_port;
    if(device_port == 80) return host_config.http_port;
    return device_port;
}

} // namespace

struct NetworkSocket {
    int fds[NetworkNetifCount]; // listener: one per interface, -1 when absent
    int fd;                     // connection
    NetworkNetif netif;
    bool listener;
    uint16_t local_port;
    size_t next_listener; // round robin so one busy interface cannot starve the other
};

void network_host_set_netif_address(NetworkNetif netif, const char* address) {
    mivo_check(netif < NetworkNetifCount && address != nullptr);
    std::lock_guard<std::mutex> lock(config_mutex);
    netif_address[netif] = address;
}

const char* network_host_get_netif_address(NetworkNetif netif) {
    mivo_check(netif < NetworkNetifCount);
    std::lock_guard<std::mutex> lock(config_mutex);
    return netif_address[netif].c_str();
}

void network_host_set_wifi_connected(bool connected) {
    wifi_connected = connected;
}

void network_socket_thread_register(void) {
    std::lock_guard<std::mutex> lock(config_mutex);
    registered_threads.insert(mivo_thread_get_current_id());
}

void network_socket_thread_unregister(void) {
    std::lock_guard<std::mutex> lock(config_mutex);
    registered_threads.erase(mivo_thread_get_current_id());
}

void network_socket_stack_start(void (*ready)(void* context), void* context) {
    // The host's stack is already running.
    ready(context);
}

bool network_socket_netif_is_up(NetworkNetif netif) {
    mivo_check(netif < NetworkNetifCount);
    return netif == NetworkNetifUsb || wifi_connected;
}

static int bind_listener(const char* address, uint16_t port, uint32_t backlog) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if(inet_pton(AF_INET, address, &sa.sin_addr) != 1 || bind(fd, (sockaddr*)&sa, sizeof(sa)) != 0 ||
        listen(fd, (int)backlog) != 0) {
        MIVO_LOG_E(TAG, "Cannot listen on %s:%u: %s", address, port, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

NetworkSocket* network_socket_listen(uint16_t device_port, uint32_t backlog) {
    mivo_check(thread_registered());
    NetworkSocket* listener = (NetworkSocket*)mivo_malloc(sizeof(NetworkSocket));
    listener->listener = true;
    listener->fd = -1;
    uint16_t port = host_port_for(device_port);
    // USB first: with port 0 it picks the port the Wi-Fi address then shares.
    const NetworkNetif order[] = {NetworkNetifUsb, NetworkNetifWifi};
    for(NetworkNetif netif : order) {
        listener->fds[netif] = bind_listener(network_host_get_netif_address(netif), port, backlog);
        if(listener->fds[netif] >= 0 && port == 0) {
            sockaddr_in sa = {};
            socklen_t length = sizeof(sa);
            getsockname(listener->fds[netif], (sockaddr*)&sa, &length);
            port = ntohs(sa.sin_port);
        }
    }
    listener->local_port = port;
    if(listener->fds[NetworkNetifUsb] < 0 && listener->fds[NetworkNetifWifi] < 0) {
        mivo_free(listener);
        return nullptr;
    }
    return listener;
}

uint16_t network_socket_get_local_port(NetworkSocket* listener) {
    mivo_check(listener != nullptr && listener->listener);
    return listener->local_port;
}

NetworkSocket* network_socket_accept(NetworkSocket* listener, uint32_t timeout_ms) {
    mivo_check(listener != nullptr && listener->listener);
    mivo_check(thread_registered());
    pollfd polls[NetworkNetifCount];
    NetworkNetif netifs[NetworkNetifCount];
    nfds_t count = 0;
    for(size_t i = 0; i < NetworkNetifCount; i++) {
        NetworkNetif netif = (NetworkNetif)((listener->next_listener + i) % NetworkNetifCount);
        if(listener->fds[netif] < 0) continue;
        polls[count] = {listener->fds[netif], POLLIN, 0};
        netifs[count++] = netif;
    }
    int waited = poll(polls, count, timeout_ms == MivoWaitForever ? -1 : (int)timeout_ms);
    if(waited <= 0) return nullptr;
    for(nfds_t i = 0; i < count; i++) {
        if(!(polls[i].revents & POLLIN)) continue;
        int fd = accept4(polls[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if(fd < 0) continue;
        listener->next_listener = (netifs[i] + 1) % NetworkNetifCount;
        if(netifs[i] == NetworkNetifWifi && !wifi_connected) {
            close(fd);
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        NetworkSocket* connection = (NetworkSocket*)mivo_malloc(sizeof(NetworkSocket));
        connection->fd = fd;
        connection->netif = netifs[i];
        connection->fds[0] = connection->fds[1] = -1;
        return connection;
    }
    return nullptr;
}

NetworkNetif network_socket_get_netif(NetworkSocket* socket) {
    mivo_check(socket != nullptr && !socket->listener);
    return socket->netif;
}

void network_socket_get_peer(NetworkSocket* socket, char* address, size_t size, uint16_t* port) {
    mivo_check(socket != nullptr && address != nullptr && size > 0);
    sockaddr_in sa = {};
    socklen_t length = sizeof(sa);
    address[0] = '\0';
    if(port) *port = 0;
    if(getpeername(socket->fd, (sockaddr*)&sa, &length) != 0) return;
    inet_ntop(AF_INET, &sa.sin_addr, address, (socklen_t)size);
    if(port) *port = ntohs(sa.sin_port);
}

uint32_t network_socket_wait(NetworkSocket* socket, uint32_t events, uint32_t timeout_ms) {
    mivo_check(socket != nullptr && !socket->listener);
    pollfd p = {socket->fd, 0, 0};
    if(events & NetworkSocketEventReadable) p.events |= POLLIN;
    if(events & NetworkSocketEventWritable) p.events |= POLLOUT;
    if(poll(&p, 1, timeout_ms == MivoWaitForever ? -1 : (int)timeout_ms) <= 0) return 0;
    uint32_t happened = 0;
    // A hang-up or error reads as readable: the next receive reports it.
    if(p.revents & (POLLIN | POLLHUP | POLLERR)) happened |= NetworkSocketEventReadable;
    if(p.revents & POLLOUT) happened |= NetworkSocketEventWritable;
    return happened & (events | NetworkSocketEventReadable);
}

int32_t network_socket_receive(NetworkSocket* socket, void* data, size_t size, uint32_t timeout_ms) {
    mivo_check(socket != nullptr && !socket->listener);
    mivo_check(thread_registered());
    if(timeout_ms && !network_socket_wait(socket, NetworkSocketEventReadable, timeout_ms)) return 0;
    ssize_t got = recv(socket->fd, data, size, 0);
    if(got > 0) return (int32_t)got;
    if(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return -1;
}

int32_t network_socket_send(NetworkSocket* socket, const void* data, size_t size, uint32_t timeout_ms) {
    mivo_check(socket != nullptr && !socket->listener);
    mivo_check(thread_registered());
    if(timeout_ms &&
        !(network_socket_wait(socket, NetworkSocketEventWritable, timeout_ms) & NetworkSocketEventWritable)) {
        return 0;
    }
    ssize_t sent = send(socket->fd, data, size, MSG_NOSIGNAL);
    if(sent >= 0) return (int32_t)sent;
    if(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return -1;
}

void network_socket_close(NetworkSocket* socket) {
    if(!socket) return;
    if(socket->listener) {
        for(int fd : socket->fds) {
            if(fd >= 0) close(fd);
        }
    } else {
        close(socket->fd);
    }
    mivo_free(socket);
}
