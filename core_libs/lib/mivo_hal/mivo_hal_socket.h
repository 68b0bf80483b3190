// The socket seam: the few TCP calls the firmware makes, with one implementation
// per target (the host's runs on the host's own TCP/IP). Each socket is used by one
// thread at a time; the calling thread must be registered with the stack.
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

typedef struct NetworkSocket NetworkSocket;

typedef enum {
    NetworkSocketEventReadable = 1,
    NetworkSocketEventWritable = 2,
} NetworkSocketEvent;

// Listens on a device port of every interface; null when it cannot.
NetworkSocket* network_socket_listen(uint16_t device_port, uint32_t backlog);
// The next connection, or null after `timeout_ms`.
NetworkSocket* network_socket_accept(NetworkSocket* listener, uint32_t timeout_ms);
// The interface a connection really arrived on (not the address the peer named).
NetworkNetif network_socket_get_netif(NetworkSocket* socket);
// Peer address as text and its port.
void network_socket_get_peer(NetworkSocket* socket, char* address, size_t size, uint16_t* port);
// Bytes received; 0 when nothing came within the time-out; -1 once the peer closed
// or the connection failed.
int32_t network_socket_receive(NetworkSocket* socket, void* data, size_t size, uint32_t timeout_ms);
// Bytes queued (possibly fewer, 0 when the peer does not read); -1 on failure.
int32_t network_socket_send(NetworkSocket* socket, const void* data, size_t size, uint32_t timeout_ms);
// Waits for any of the wanted events; returns those that happened (0 on time-out).
uint32_t network_socket_wait(NetworkSocket* socket, uint32_t events, uint32_t timeout_ms);
void network_socket_close(NetworkSocket* socket);

// Host port a listener got (tests listen on port 0 and ask).
uint16_t network_socket_get_local_port(NetworkSocket* listener);

// Per-thread registration behind network_init/deinit_current_thread.
void network_socket_thread_register(void);
void network_socket_thread_unregister(void);
// Stack start: calls `ready` once it can serve sockets.
void network_socket_stack_start(void (*ready)(void* context), void* context);
bool network_socket_netif_is_up(NetworkNetif netif);
