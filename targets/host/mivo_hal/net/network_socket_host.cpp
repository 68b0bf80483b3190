// The socket seam on the host: the host's own TCP/IP. Each simulated interface is a
// loopback address; listeners and UDP sockets bind one host socket per interface
// address, so a connection's interface is the one whose socket accepted it. Device
// ports 23 and 80 map to the configured host ports. A poll set is an epoll instance
// with an eventfd for the cross-thread wake-up.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "mivo/core/core.h"
#include "mivo_hal/host_config.h"
#include "mivo_hal/mivo_hal_socket.h"
#include "mivo_hal/net/network_host.h"

// Maps the firmware's socket and poll calls onto non-blocking IPv4 host sockets. A NetworkSocket
// wraps one host socket, or one per interface that bound, and every epoll entry for those host
// sockets points back at the NetworkSocket, so a wait reports the socket rather than the host
// descriptor. Calls that create sockets or poll sets must run on a thread that called
// network_socket_thread_register first. Traffic that arrives on the Wi-Fi socket while the Wi-Fi
// flag is off is discarded by accept and receive_from, not by the kernel.
#define TAG "NetHost"

namespace {

std::mutex config_mutex; // guards netif_address and registered_threads
// Default address per interface, indexed by NetworkNetif. network_host_get_netif_address returns a
// pointer into this string, so that pointer stays valid only until the same interface's address is
// set again.
std::string netif_address[NetworkNetifCount] = {"127.0.0.4", "127.0.0.3"};
// Atomic because netif_accepts and network_socket_netif_is_up read it without taking config_mutex.
std::atomic<bool> wifi_connected{true};
// Threads allowed to create sockets and poll sets; the set is keyed by mivo_thread_get_current_id.
std::set<MivoThreadId> registered_threads;

// Bounds one epoll_wait; more ready sockets are reported by the next wait.
constexpr size_t kMaxRawEvents = 64;

// Takes config_mutex, so it must not be called while that lock is held.
bool thread_registered() {
    std::lock_guard<std::mutex> lock(config_mutex);
    return registered_threads.count(mivo_thread_get_current_id()) != 0;
}

// Only the shell and HTTP device ports are remapped; any other port, 0 included, is used
// unchanged. For example, with shell_port 2323, listening on device port 23 binds host port 2323
// on each interface.
uint16_t host_port_for(uint16_t device_port) {
    if(device_port == 23) return host_config.shell_port;
    if(device_port == 80) return host_config.http_port;
    return device_port;
}

// A Listener or Datagram socket holds one host socket per interface that bound; a Stream holds
// exactly one.
enum class Kind : uint8_t { Listener, Stream, Datagram };

} // namespace

struct NetworkSocket {
    Kind kind;
    // Listeners and UDP sockets hold one host socket per interface, USB first;
    // a connection holds one.
    int fds[NetworkNetifCount];
    // Parallel to fds: fd_netifs[i] is the interface whose address fds[i] was bound to or accepted
    // on.
    NetworkNetif fd_netifs[NetworkNetifCount];
    // At most NetworkNetifCount, and 1 for a Stream; fds beyond it are unset.
    size_t fd_count;
    size_t next_fd; // round robin so one busy interface cannot starve the other
    // Host port after mapping, and after the kernel chose one when the requested port was 0; stays
    // 0 for a Stream.
    uint16_t local_port;
    // Sticky: once set, send and get_error report it rather than the kernel's later state.
    NetworkError error; // the failure a send or receive saw
    // Non-null exactly while the socket is in a poll set; network_poll_add sets it,
    // network_poll_remove clears it, and network_socket_close removes the socket through it.
    NetworkPoll* poll;
    // Handed back in every event network_poll_wait reports for this socket.
    void* poll_context;
};

// The eventfd is registered with data.ptr pointing at this struct, which is how network_poll_wait
// tells a wake-up from a socket entry.
struct NetworkPoll {
    int epoll_fd;
    int wake_fd;
};

namespace {

// An errno of 0 maps to NetworkErrorNone, so a clean SO_ERROR leaves get_error with nothing to
// report; any errno not listed becomes NetworkErrorOther.
NetworkError error_from_errno(int error) {
    switch(error) {
    case 0:
        return NetworkErrorNone;
    case ECONNREFUSED:
        return NetworkErrorRefused;
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
        return NetworkErrorReset;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
        return NetworkErrorUnreachable;
    case ETIMEDOUT:
        return NetworkErrorTimedOut;
    default:
        return NetworkErrorOther;
    }
}

// EINTR is treated like EAGAIN, so an interrupted call is reported as "try again" instead of as an
// error.
bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// The octets are copied as they are, since they are already in network order; only the port needs
// htons.
sockaddr_in to_sockaddr(const NetworkAddress* address) {
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(address->port);
    memcpy(&sa.sin_addr.s_addr, address->octets, sizeof(address->octets));
    return sa;
}

void from_sockaddr(const sockaddr_in& sa, NetworkAddress* address) {
    memcpy(address->octets, &sa.sin_addr.s_addr, sizeof(address->octets));
    address->port = ntohs(sa.sin_port);
}

// Zero-filled, so fd_count and next_fd start at 0 and poll is null.
NetworkSocket* socket_alloc(Kind kind) {
    NetworkSocket* socket = (NetworkSocket*)mivo_calloc(1, sizeof(NetworkSocket));
    socket->kind = kind;
    return socket;
}

// Callers must add at most NetworkNetifCount host sockets: one per interface when binding, one for
// a connection.
void socket_add_fd(NetworkSocket* socket, int fd, NetworkNetif netif) {
    socket->fds[socket->fd_count] = fd;
    socket->fd_netifs[socket->fd_count] = netif;
    socket->fd_count++;
}

// Returns -1 with the descriptor closed on any failure; the backlog is only used for SOCK_STREAM.
int bind_socket(int type, const char* address, uint16_t port, uint32_t backlog) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if(fd < 0) return -1;
    if(type == SOCK_STREAM) {
        // A restarted firmware gets its listening port back at once. Not for UDP,
        // where it would let two sockets share a port.
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    }
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // Address text that is not dotted IPv4 fails here and is logged the same way as a port that is
    // already in use.
    if(inet_pton(AF_INET, address, &sa.sin_addr) != 1 || bind(fd, (sockaddr*)&sa, sizeof(sa)) != 0 ||
        (type == SOCK_STREAM && listen(fd, (int)backlog) != 0)) {
        MIVO_LOG_E(TAG, "Cannot bind %s:%u: %s", address, port, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// One host socket per interface address, all on the same port.
NetworkSocket* bind_every_netif(Kind kind, uint16_t device_port, uint32_t backlog) {
    // Must run on a registered thread.
    mivo_check(thread_registered());
    NetworkSocket* socket = socket_alloc(kind);
    uint16_t port = host_port_for(device_port);
    // USB first: with port 0 it picks the port the Wi-Fi address then shares.
    const NetworkNetif order[] = {NetworkNetifUsb, NetworkNetifWifi};
    for(NetworkNetif netif : order) {
        int fd = bind_socket(
            kind == Kind::Listener ? SOCK_STREAM : SOCK_DGRAM, network_host_get_netif_address(netif), port, backlog);
        // An interface whose bind fails is skipped; the socket still serves the interfaces that
        // bound.
        if(fd < 0) continue;
        // Only the first successful bind sees port 0. For example, a request for port 0 makes USB
        // bind, say, 41000, and the Wi-Fi address is then bound to 41000 as well.
        if(port == 0) {
            sockaddr_in sa = {};
            socklen_t length = sizeof(sa);
            getsockname(fd, (sockaddr*)&sa, &length);
            port = ntohs(sa.sin_port);
        }
        socket_add_fd(socket, fd, netif);
    }
    socket->local_port = port;
    // When no interface bound, the caller gets null rather than an empty socket.
    if(socket->fd_count == 0) {
        mivo_free(socket);
        return nullptr;
    }
    return socket;
}

// Wi-Fi traffic counts only while Wi-Fi is connected.
bool netif_accepts(NetworkNetif netif) {
    return netif != NetworkNetifWifi || wifi_connected;
}

// Error events are not requested: epoll reports EPOLLERR and EPOLLHUP whether or not they are
// asked for.
uint32_t epoll_events_for(uint32_t events) {
    uint32_t wanted = 0;
    if(events & NetworkSocketEventReadable) wanted |= EPOLLIN;
    if(events & NetworkSocketEventWritable) wanted |= EPOLLOUT;
    return wanted;
}

} // namespace

// Only sockets bound after the change use the new address; existing host sockets keep the one they
// were bound to.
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

// Takes effect on the next accept or receive_from; connections that are already open are not
// closed.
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

// ready runs synchronously, before this call returns.
void network_socket_stack_start(void (*ready)(void* context), void* context) {
    // The host's stack is already running.
    ready(context);
}

// USB always counts as up; Wi-Fi follows the connected flag.
bool network_socket_netif_is_up(NetworkNetif netif) {
    mivo_check(netif < NetworkNetifCount);
    return netif == NetworkNetifUsb || wifi_connected;
}

// The address comes back with port 0; the result is false when the interface is down or its
// configured text does not parse.
bool network_socket_get_netif_address(NetworkNetif netif, NetworkAddress* address) {
    mivo_check(address != nullptr);
    if(!network_socket_netif_is_up(netif)) return false;
    return network_address_parse(network_host_get_netif_address(netif), 0, address);
}

// Accepts only dotted IPv4 text; on failure the address is left untouched.
bool network_address_parse(const char* text, uint16_t port, NetworkAddress* address) {
    mivo_check(text != nullptr && address != nullptr);
    in_addr parsed = {};
    if(inet_pton(AF_INET, text, &parsed) != 1) return false;
    memcpy(address->octets, &parsed.s_addr, sizeof(address->octets));
    address->port = port;
    return true;
}

void network_address_format(const NetworkAddress* address, char* text, size_t size) {
    mivo_check(address != nullptr && text != nullptr && size > 0);
    in_addr raw = {};
    memcpy(&raw.s_addr, address->octets, sizeof(address->octets));
    if(!inet_ntop(AF_INET, &raw, text, (socklen_t)size)) text[0] = '\0';
}

NetworkSocket* network_socket_listen(uint16_t device_port, uint32_t backlog) {
    return bind_every_netif(Kind::Listener, device_port, backlog);
}

NetworkSocket* network_socket_udp_open(uint16_t device_port) {
    return bind_every_netif(Kind::Datagram, device_port, 0);
}

uint16_t network_socket_get_local_port(NetworkSocket* socket) {
    // A Stream never stores a local port, so asking one for it is refused.
    mivo_check(socket != nullptr && socket->kind != Kind::Stream);
    return socket->local_port;
}

// Tries the interfaces round-robin from next_fd, and tried counts only interfaces that had nothing
// to accept. A connection that arrives on Wi-Fi while Wi-Fi is down is closed without counting, so
// pending ones are drained. Example: with two fds and next_fd 0, USB is empty (tried 1, next_fd
// 1), then Wi-Fi returns a connection and next_fd goes back to 0. An accept4 error other than
// EAGAIN is also treated as "nothing here".
NetworkSocket* network_socket_accept(NetworkSocket* listener) {
    mivo_check(listener != nullptr && listener->kind == Kind::Listener);
    mivo_check(thread_registered());
    for(size_t tried = 0; tried < listener->fd_count;) {
        size_t index = listener->next_fd;
        int fd = accept4(listener->fds[index], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if(fd < 0) {
            // Nothing (more) on this interface: move on to the next one.
            listener->next_fd = (index + 1) % listener->fd_count;
            tried++;
            continue;
        }
        // Advancing on success as well means the next call starts at the other interface.
        listener->next_fd = (index + 1) % listener->fd_count;
        NetworkNetif netif = listener->fd_netifs[index];
        if(!netif_accepts(netif)) {
            close(fd);
            continue;
        }
        int one = 1;
        // Disables Nagle, so small shell and HTTP writes are sent at once rather than held back.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        NetworkSocket* connection = socket_alloc(Kind::Stream);
        socket_add_fd(connection, fd, netif);
        return connection;
    }
    return nullptr;
}

// Returns before the connection is made: completion shows up as writable in a poll set, and
// failure shows through get_error or a receive.
NetworkSocket* network_socket_connect(const NetworkAddress* address) {
    mivo_check(address != nullptr);
    mivo_check(thread_registered());
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if(fd < 0) return nullptr;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    NetworkSocket* connection = socket_alloc(Kind::Stream);
    // Outgoing traffic leaves by the host's own route, which stands for USB.
    socket_add_fd(connection, fd, NetworkNetifUsb);
    sockaddr_in sa = to_sockaddr(address);
    // EINPROGRESS is the normal result of a non-blocking connect.
    if(connect(fd, (sockaddr*)&sa, sizeof(sa)) != 0 && errno != EINPROGRESS) {
        // Reported like a late failure: the poll set sees the error at once.
        connection->error = error_from_errno(errno);
        // Shutting the descriptor down makes it read as hung up, so a poll wait wakes for it
        // straight away.
        shutdown(fd, SHUT_RDWR);
    }
    return connection;
}

// Accepts null. The socket is taken out of its poll set before its descriptors are closed, and the
// pointer is invalid afterwards.
void network_socket_close(NetworkSocket* socket) {
    if(!socket) return;
    if(socket->poll) network_poll_remove(socket->poll, socket);
    for(size_t i = 0; i < socket->fd_count; i++) close(socket->fds[i]);
    mivo_free(socket);
}

// Returns 0 only for a zero size. Otherwise the result is the byte count, WouldBlock, Closed or
// Error.
int32_t network_socket_receive(NetworkSocket* socket, void* data, size_t size) {
    mivo_check(socket != nullptr && socket->kind == Kind::Stream);
    if(size == 0) return 0;
    ssize_t got = recv(socket->fds[0], data, size, 0);
    if(got > 0) return (int32_t)got;
    // End of stream is an Error when a failure was already recorded, for example a connect that
    // failed at once and was then shut down, and a plain Closed otherwise.
    if(got == 0) return socket->error != NetworkErrorNone ? NetworkIoError : NetworkIoClosed;
    if(would_block(errno)) return NetworkIoWouldBlock;
    socket->error = error_from_errno(errno);
    return NetworkIoError;
}

// MSG_NOSIGNAL makes a write to a closed peer return EPIPE instead of raising SIGPIPE.
int32_t network_socket_send(NetworkSocket* socket, const void* data, size_t size) {
    mivo_check(socket != nullptr && socket->kind == Kind::Stream);
    if(size == 0) return 0;
    ssize_t sent = send(socket->fds[0], data, size, MSG_NOSIGNAL);
    if(sent >= 0) return (int32_t)sent;
    // ENOTCONN is what send returns while a non-blocking connect is still in progress.
    if(would_block(errno) || errno == ENOTCONN) return NetworkIoWouldBlock; // still connecting
    // EPIPE with nothing recorded means the peer closed in an orderly way, so it is reported as
    // Closed rather than Error.
    if(errno == EPIPE && socket->error == NetworkErrorNone) return NetworkIoClosed;
    // Keeps the first error that was recorded.
    if(socket->error == NetworkErrorNone) socket->error = error_from_errno(errno);
    return NetworkIoError;
}

// Tries the interfaces round-robin like accept. A datagram read from the Wi-Fi socket while Wi-Fi
// is down is dropped without counting as a try, and any error other than would-block ends the call
// at once.
int32_t network_socket_receive_from(
    NetworkSocket* socket, void* data, size_t size, NetworkAddress* from, NetworkNetif* netif) {
    mivo_check(socket != nullptr && socket->kind == Kind::Datagram);
    for(size_t tried = 0; tried < socket->fd_count;) {
        size_t index = socket->next_fd;
        sockaddr_in sa = {};
        socklen_t length = sizeof(sa);
        ssize_t got = recvfrom(socket->fds[index], data, size, MSG_TRUNC, (sockaddr*)&sa, &length);
        // next_fd moves on before the result is checked, so every outcome passes the next call to
        // the other interface.
        socket->next_fd = (index + 1) % socket->fd_count;
        if(got < 0) {
            if(!would_block(errno)) {
                socket->error = error_from_errno(errno);
                return NetworkIoError;
            }
            tried++;
            continue;
        }
        if(!netif_accepts(socket->fd_netifs[index])) continue;
        if(from) from_sockaddr(sa, from);
        // For example, a 1500-byte datagram read into a 512-byte buffer makes recvfrom return
        // 1500; 512 bytes are returned and the rest is lost.
        if(netif) *netif = socket->fd_netifs[index];
        // MSG_TRUNC reports the whole datagram's length; the caller got what fit.
        return (int32_t)((size_t)got < size ? (size_t)got : size);
    }
    return NetworkIoWouldBlock;
}

int32_t network_socket_send_to(NetworkSocket* socket, const void* data, size_t size, const NetworkAddress* to) {
    mivo_check(socket != nullptr && socket->kind == Kind::Datagram && to != nullptr);
    sockaddr_in sa = to_sockaddr(to);
    // The first host socket is USB's when it exists, the interface outgoing traffic uses.
    ssize_t sent = sendto(socket->fds[0], data, size, 0, (sockaddr*)&sa, sizeof(sa));
    if(sent >= 0) return (int32_t)sent;
    if(would_block(errno)) return NetworkIoWouldBlock;
    socket->error = error_from_errno(errno);
    return NetworkIoError;
}

// Listener and Datagram sockets only report what was recorded. A Stream with nothing recorded asks
// the kernel through SO_ERROR.
NetworkError network_socket_get_error(NetworkSocket* socket) {
    mivo_check(socket != nullptr);
    if(socket->error != NetworkErrorNone) return socket->error;
    int error = 0;
    socklen_t length = sizeof(error);
    if(socket->kind == Kind::Stream && getsockopt(socket->fds[0], SOL_SOCKET, SO_ERROR, &error, &length) == 0) {
        // SO_ERROR reads once; keep what it said.
        socket->error = error_from_errno(error);
    }
    return socket->error;
}

// For an outgoing connection this is always USB, as network_socket_connect records it.
NetworkNetif network_socket_get_netif(NetworkSocket* socket) {
    mivo_check(socket != nullptr && socket->kind == Kind::Stream);
    return socket->fd_netifs[0];
}

// Returns false while the peer is unknown, for example before a non-blocking connect completes.
bool network_socket_get_peer(NetworkSocket* socket, NetworkAddress* address) {
    mivo_check(socket != nullptr && socket->kind == Kind::Stream && address != nullptr);
    sockaddr_in sa = {};
    socklen_t length = sizeof(sa);
    if(getpeername(socket->fds[0], (sockaddr*)&sa, &length) != 0) return false;
    from_sockaddr(sa, address);
    return true;
}

NetworkPoll* network_poll_alloc(void) {
    mivo_check(thread_registered());
    // A failure to allocate the poll set stops the program.
    NetworkPoll* poll = (NetworkPoll*)mivo_malloc(sizeof(NetworkPoll));
    poll->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    poll->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without them the program cannot run at all: this is the host failing, not input.
    mivo_check(poll->epoll_fd >= 0 && poll->wake_fd >= 0);
    epoll_event event = {};
    event.events = EPOLLIN;
    event.data.ptr = poll;
    mivo_check(epoll_ctl(poll->epoll_fd, EPOLL_CTL_ADD, poll->wake_fd, &event) == 0);
    return poll;
}

// Sockets should be removed or closed first: network_socket_close goes through the poll pointer
// they hold.
void network_poll_free(NetworkPoll* poll) {
    if(!poll) return;
    close(poll->wake_fd);
    close(poll->epoll_fd);
    mivo_free(poll);
}

// Every host socket of the socket is registered with the same mask and the same data.ptr. If one
// registration fails, the ones already made are undone and the socket stays out of the set; a
// socket can be in only one set at a time.
bool network_poll_add(NetworkPoll* poll, NetworkSocket* socket, uint32_t events, void* context) {
    mivo_check(poll != nullptr && socket != nullptr && socket->poll == nullptr);
    epoll_event event = {};
    event.events = epoll_events_for(events);
    event.data.ptr = socket;
    for(size_t i = 0; i < socket->fd_count; i++) {
        if(epoll_ctl(poll->epoll_fd, EPOLL_CTL_ADD, socket->fds[i], &event) != 0) {
            MIVO_LOG_E(TAG, "Cannot watch a socket: %s", strerror(errno));
            while(i-- > 0) epoll_ctl(poll->epoll_fd, EPOLL_CTL_DEL, socket->fds[i], nullptr);
            return false;
        }
    }
    socket->poll = poll;
    socket->poll_context = context;
    return true;
}

// epoll_ctl results are not checked here.
void network_poll_modify(NetworkPoll* poll, NetworkSocket* socket, uint32_t events) {
    mivo_check(poll != nullptr && socket != nullptr && socket->poll == poll);
    epoll_event event = {};
    event.events = epoll_events_for(events);
    event.data.ptr = socket;
    for(size_t i = 0; i < socket->fd_count; i++) epoll_ctl(poll->epoll_fd, EPOLL_CTL_MOD, socket->fds[i], &event);
}

void network_poll_remove(NetworkPoll* poll, NetworkSocket* socket) {
    mivo_check(poll != nullptr && socket != nullptr && socket->poll == poll);
    for(size_t i = 0; i < socket->fd_count; i++) epoll_ctl(poll->epoll_fd, EPOLL_CTL_DEL, socket->fds[i], nullptr);
    socket->poll = nullptr;
    socket->poll_context = nullptr;
}

// Merges the events for each socket into one entry, so capacity bounds the number of distinct
// sockets reported. With epoll's default level triggering, anything left out is reported again by
// the next wait. If epoll_wait fails, for example on EINTR, got is -1 and the result is 0 events.
size_t network_poll_wait(NetworkPoll* poll, NetworkPollEvent* events, size_t capacity, uint32_t timeout_ms) {
    mivo_check(poll != nullptr && events != nullptr && capacity > 0);
    epoll_event raw[kMaxRawEvents];
    // One more than asked for: the wake-up takes a slot of its own.
    size_t wanted = capacity + 1 < kMaxRawEvents ? capacity + 1 : kMaxRawEvents;
    // MivoWaitForever is passed to epoll_wait as -1, which blocks until an event arrives.
    int got = epoll_wait(poll->epoll_fd, raw, (int)wanted, timeout_ms == MivoWaitForever ? -1 : (int)timeout_ms);
    size_t count = 0;
    for(int i = 0; i < got; i++) {
        // An eventfd read returns and clears the whole counter, so one read takes every wake-up;
        // the loop ends on EAGAIN from the non-blocking descriptor.
        if(raw[i].data.ptr == poll) {
            uint64_t value;
            while(read(poll->wake_fd, &value, sizeof(value)) > 0) {
            }
            continue;
        }
        NetworkSocket* socket = (NetworkSocket*)raw[i].data.ptr;
        uint32_t happened = 0;
        if(raw[i].events & EPOLLIN) happened |= NetworkSocketEventReadable;
        if(raw[i].events & EPOLLOUT) happened |= NetworkSocketEventWritable;
        // An error or hang-up is reported beside any readable or writable bits, so callers can
        // check it in the same event.
        if(raw[i].events & (EPOLLERR | EPOLLHUP)) happened |= NetworkSocketEventError;
        // A listener or UDP socket may be ready on two interfaces: one event each.
        size_t slot = 0;
        while(slot < count && events[slot].socket != socket) slot++;
        if(slot == count) {
            if(count == capacity) continue; // the next wait reports it again
            events[count++] = {socket, socket->poll_context, 0};
        }
        events[slot].events |= happened;
    }
    return count;
}

// Each call adds 1 to the eventfd counter, so several wakes before a wait are seen as one wake-up.
void network_poll_wake(NetworkPoll* poll) {
    mivo_check(poll != nullptr);
    uint64_t one = 1;
    // A full counter already means "wake"; nothing to do then.
    ssize_t written = write(poll->wake_fd, &one, sizeof(one));
    (void)written;
}
