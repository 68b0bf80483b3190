// The socket seam: non-blocking TCP and UDP sockets and a poll set that waits over
// many of them at once, with one implementation per target (the host's runs on the
// host's own TCP/IP). A socket and a poll set are used by one thread at a time,
// which must be registered with the stack; network_poll_wake may come from any
// thread.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// The device's network interfaces.
typedef enum {
    NetworkNetifWifi = 0,
    NetworkNetifUsb = 1,
    NetworkNetifCount = 2,
} NetworkNetif;

// An IPv4 address and port; octets in network order ("10.0.0.1" is {10, 0, 0, 1}).
typedef struct {
    uint8_t octets[4];
    uint16_t port;
} NetworkAddress;

// Longest dotted address text, with its terminator.
#define NETWORK_ADDRESS_TEXT_SIZE 16U

typedef struct NetworkSocket NetworkSocket;
typedef struct NetworkPoll NetworkPoll;

typedef enum {
    NetworkSocketEventReadable = 1,
    NetworkSocketEventWritable = 2,
    // Error or hang-up; reported whether asked for or not.
    NetworkSocketEventError = 4,
} NetworkSocketEvent;

// What send and receive return instead of a byte count when they move nothing.
typedef enum {
    NetworkIoWouldBlock = -1, // try again once the poll set says so
    NetworkIoClosed = -2,     // the peer closed its side in order
    NetworkIoError = -3,      // the connection failed; network_socket_get_error says how
} NetworkIoStatus;

typedef enum {
    NetworkErrorNone = 0,
    NetworkErrorRefused,
    NetworkErrorReset,
    NetworkErrorUnreachable,
    NetworkErrorTimedOut,
    NetworkErrorOther,
} NetworkError;

// Dotted IPv4 text to an address with `port`; false when it is not one.
bool network_address_parse(const char* text, uint16_t port, NetworkAddress* address);
// Dotted text of the address (without the port) into `size` bytes.
void network_address_format(const NetworkAddress* address, char* text, size_t size);

// Listens on a device port of every interface; null when it cannot.
NetworkSocket* network_socket_listen(uint16_t device_port, uint32_t backlog);
// The next waiting connection, or null when none waits. Readable on the listener
// means one may be waiting.
NetworkSocket* network_socket_accept(NetworkSocket* listener);
// Starts a TCP connection; null only when no socket could be made. The connection
// completes when the poll set reports it writable; an error event means it failed.
NetworkSocket* network_socket_connect(const NetworkAddress* address);
// A UDP socket bound to a device port of every interface (0 picks one); null when
// it cannot.
NetworkSocket* network_socket_udp_open(uint16_t device_port);
// Also takes the socket out of its poll set.
void network_socket_close(NetworkSocket* socket);

// Bytes received, or a NetworkIoStatus.
int32_t network_socket_receive(NetworkSocket* socket, void* data, size_t size);
// Bytes queued (possibly fewer than `size`), or a NetworkIoStatus.
int32_t network_socket_send(NetworkSocket* socket, const void* data, size_t size);
// One datagram: its length (the rest of a longer one is dropped), or
// NetworkIoWouldBlock / NetworkIoError. `from` and `netif` may be null.
int32_t network_socket_receive_from(
    NetworkSocket* socket, void* data, size_t size, NetworkAddress* from, NetworkNetif* netif);
// The datagram's length once queued, or NetworkIoWouldBlock / NetworkIoError.
int32_t network_socket_send_to(NetworkSocket* socket, const void* data, size_t size, const NetworkAddress* to);
// Why the socket failed (a connect that did not complete, a reset); None while it works.
NetworkError network_socket_get_error(NetworkSocket* socket);

// The interface a connection really arrived on (not the address the peer named);
// outgoing connections report the interface they leave by.
NetworkNetif network_socket_get_netif(NetworkSocket* socket);
// The peer's address; false when there is none (not connected).
bool network_socket_get_peer(NetworkSocket* socket, NetworkAddress* address);
// Host port a listener or UDP socket got (tests ask for port 0 and read it here).
uint16_t network_socket_get_local_port(NetworkSocket* socket);

typedef struct {
    NetworkSocket* socket;
    void* context;   // as given to network_poll_add
    uint32_t events; // NetworkSocketEvent bits
} NetworkPollEvent;

NetworkPoll* network_poll_alloc(void);
// Every socket must have been removed (or closed) first.
void network_poll_free(NetworkPoll* poll);
// A socket belongs to at most one poll set; `events` are the NetworkSocketEvent bits
// wanted. False when the stack cannot watch it.
bool network_poll_add(NetworkPoll* poll, NetworkSocket* socket, uint32_t events, void* context);
void network_poll_modify(NetworkPoll* poll, NetworkSocket* socket, uint32_t events);
void network_poll_remove(NetworkPoll* poll, NetworkSocket* socket);
// Waits until a socket is ready, a wake-up comes or `timeout_ms` passes; fills at
// most `capacity` events, one per socket, and returns how many (0 on time-out or
// wake-up).
size_t network_poll_wait(NetworkPoll* poll, NetworkPollEvent* events, size_t capacity, uint32_t timeout_ms);
// Any thread, never blocks: the current wait returns at once, or the next one if
// none is under way. Wake-ups before a wait merge into one.
void network_poll_wake(NetworkPoll* poll);

// Per-thread registration behind network_init/deinit_current_thread.
void network_socket_thread_register(void);
void network_socket_thread_unregister(void);
// Stack start: calls `ready` once it can serve sockets.
void network_socket_stack_start(void (*ready)(void* context), void* context);
bool network_socket_netif_is_up(NetworkNetif netif);
// The device's own address on the interface (port 0); false while the interface is down.
bool network_socket_get_netif_address(NetworkNetif netif, NetworkAddress* address);
