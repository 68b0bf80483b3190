// The networking kit's core: a manager that owns connections, timers and a wake-up
// channel and runs them from one owning thread through net_mgr_poll. Everything
// here is called from that thread, except net_wakeup and net_loopback_request,
// which any thread may call.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "mivo_hal/mivo_hal_socket.h"

#ifdef __cplusplus
extern "C" {
#endif

// A view of bytes that someone else owns.
typedef struct {
    const char* ptr;
    size_t len;
} NetStr;

NetStr net_str(const char* text);
bool net_str_equal(NetStr a, const char* text);
bool net_str_equal_nocase(NetStr a, const char* text);

// A growable byte buffer.
typedef struct {
    uint8_t* buf;
    size_t len;
    size_t size;
} NetBuf;

// False when memory ran out (nothing is appended then).
bool net_buf_append(NetBuf* buf, const void* data, size_t len);
void net_buf_consume(NetBuf* buf, size_t len);
void net_buf_free(NetBuf* buf);

typedef enum {
    NetEventAccept,    // a connection arrived on a listener
    NetEventRead,      // bytes arrived in `recv` (raw connections only)
    NetEventPoll,      // once per net_mgr_poll call, for every connection
    NetEventClose,     // the connection is about to be freed
    NetEventWakeup,    // ev_data: NetStr with the bytes another thread sent
    NetEventHttpHead,  // ev_data: NetHttpMessage, head parsed, body not yet read
    NetEventHttpMsg,   // ev_data: NetHttpMessage, body complete (within the cap)
    NetEventHttpChunk, // ev_data: NetStr, decoded body bytes of a streamed body
    NetEventWsOpen,    // ev_data: NetHttpMessage of the upgrade request
    NetEventWsMsg,     // ev_data: NetWsMessage, a whole data message
    NetEventWsCtl,     // ev_data: NetWsMessage, a ping, pong or close frame
} NetEvent;

typedef struct NetMgr NetMgr;
typedef struct NetConn NetConn;

typedef void (*NetHandler)(NetConn* conn, NetEvent event, void* ev_data, void* fn_data);

// The user area every connection carries, free for its owner's use.
#define NET_CONN_DATA_SIZE 32U

struct NetConn {
    NetConn* next;
    NetMgr* mgr;
    uint32_t id;           // unique within the manager, never 0
    NetworkSocket* socket; // null for pseudo and loopback connections
    NetworkNetif netif;    // the interface it arrived on (socket connections)
    NetworkAddress peer;
    NetBuf recv;
    NetBuf send;
    NetHandler fn;
    void* fn_data;
    uint8_t data[NET_CONN_DATA_SIZE];
    bool is_listening;
    bool is_loopback; // the device's own in-process loopback, peer 127.0.0.1
    bool is_pseudo;   // no transport: a target for wake-ups and timers only
    bool is_closing;  // close at the end of this poll, dropping unsent bytes
    bool is_draining; // close once everything queued has been sent
    bool is_http;
    bool is_websocket;
    bool is_raw; // the owner took the connection over: no more protocol processing
    // More output is on its way (a file being sent): the manager comes back as soon
    // as the socket takes more, even when the send buffer ran empty.
    bool is_producing;
    // Protocol state behind the HTTP and WebSocket layers.
    void* proto;
    void (*proto_fn)(NetConn* conn, NetEvent event, void* ev_data);
    // Loopback connections hand their output to this sink (null data: closed).
    void (*sink)(const void* data, size_t len, void* context);
    void* sink_context;
};

// How many connections a manager keeps at once; further ones are refused at accept.
#define NET_MGR_MAX_CONNECTIONS 32U

NetMgr* net_mgr_alloc(void);
// Closes every connection (each sees NetEventClose) and cancels every timer.
void net_mgr_free(NetMgr* mgr);
// Runs one pass: waits up to `timeout_ms` (less when a timer is due) for socket
// events or a wake-up, then dispatches reads, wake-ups, timers and polls, and
// sends and closes what is due.
void net_mgr_poll(NetMgr* mgr, uint32_t timeout_ms);
// Connections alive now (listeners and pseudo connections included).
size_t net_mgr_connection_count(NetMgr* mgr);
NetConn* net_mgr_find(NetMgr* mgr, uint32_t id);

// A TCP listener on a device port of every interface; null when it cannot listen.
NetConn* net_listen(NetMgr* mgr, uint16_t device_port, NetHandler fn, void* fn_data);
uint16_t net_listen_port(NetConn* listener);
// A connection without transport, a target for wake-ups.
NetConn* net_pseudo_conn(NetMgr* mgr, NetHandler fn, void* fn_data);

// Queues bytes for sending; false when memory ran out (the connection is closed).
bool net_send(NetConn* conn, const void* data, size_t len);
bool net_printf(NetConn* conn, const char* format, ...) __attribute__((format(printf, 2, 3)));
void net_close(NetConn* conn);
void net_close_after_send(NetConn* conn);

// Any thread: copies the bytes and delivers them as NetEventWakeup to connection
// `conn_id` on the manager's thread. False when memory ran out; bytes for a
// connection that is gone by then are dropped.
bool net_wakeup(NetMgr* mgr, uint32_t conn_id, const void* data, size_t len);

// Any thread: replays `request` to `listener_id` over the in-process loopback, as a
// connection from 127.0.0.1 that no outside process can open. The reply goes to
// `sink` on the manager's thread, ending with a call with null data when the
// connection closes.
typedef void (*NetLoopbackSink)(const void* data, size_t len, void* context);
bool net_loopback_request(
    NetMgr* mgr, uint32_t listener_id, const void* request, size_t len, NetLoopbackSink sink, void* context);

typedef struct NetTimer NetTimer;
typedef enum {
    NetTimerOnce,
    NetTimerRepeat,
} NetTimerMode;
// Calls `fn` on the manager's thread `period_ms` from now (and every period after
// when repeating). A one-shot timer is freed after its call.
NetTimer* net_timer_add(NetMgr* mgr, uint32_t period_ms, NetTimerMode mode, void (*fn)(void* arg), void* arg);
// Also from inside the timer's own call; never for a one-shot timer that has run.
void net_timer_cancel(NetMgr* mgr, NetTimer* timer);

#ifdef __cplusplus
}
#endif
