/*
 * Runs connections, timers and cross-thread messages for one owning thread. Connections live in a
 * singly linked list; net_mgr_poll waits on the poll set (bounded by the nearest timer), accepts
 * or reads for each socket event, then runs queued wake items, due timers and a Poll event per
 * connection, and finally settles: writes output, frees closed or drained connections and re-arms
 * poll interest. Closing only sets flags, and connections are freed in the settle step, so
 * handlers may close anything during dispatch. Other threads touch only the wake queue, through
 * post, which locks it and wakes the poll.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "mivo/core/core.h"
#include "net_kit/net_kit.h"

#define TAG "NetKit"

namespace {
// At most this many socket events are taken from one wait.
constexpr size_t kMaxEvents = 16;
constexpr size_t kReadPiece = 2048;
// A connection whose owner has not consumed its input stops being read from, which
// holds a fast sender back instead of growing the buffer without end.
constexpr size_t kRecvHighWater = 128U * 1024U;

enum class WakeKind : uint8_t { Data, Loopback };

// One message handed over from another thread; the bytes follow it.
struct WakeItem {
    WakeItem* next;
    WakeKind kind;
    uint32_t conn_id;
    NetLoopbackSink sink;
    void* sink_context;
    size_t len;
    uint8_t data[];
};
} // namespace

struct NetTimer {
    NetTimer* next;
    // Compared against mivo_get_tick through is_due, so counter wrap-around is handled.
    uint32_t due_tick;
    uint32_t period_ms;
    NetTimerMode mode;
    void (*fn)(void* arg); // null once cancelled, freed at the next sweep
    void* arg;
};

// Owned by the thread that polls it, except `wake_*`, which `wake_lock` guards.
struct NetMgr {
    // Newest first, since conn_alloc pushes at the head.
    NetConn* conns;
    NetworkPoll* poll;
    uint32_t next_id;
    NetTimer* timers;
    MivoMutex* wake_lock;
    WakeItem* wake_head;
    WakeItem* wake_tail;
};

NetStr net_str(const char* text) {
    // A null text gives an empty view whose pointer stays null.
    return NetStr{text, text ? strlen(text) : 0};
}

bool net_str_equal(NetStr a, const char* text) {
    size_t len = strlen(text);
    return a.len == len && memcmp(a.ptr, text, len) == 0;
}

bool net_str_equal_nocase(NetStr a, const char* text) {
    // Case folding covers ASCII letters only; other bytes must match exactly.
    size_t len = strlen(text);
    if(a.len != len) return false;
    for(size_t i = 0; i < len; i++) {
        char x = a.ptr[i], y = text[i];
        if(x >= 'A' && x <= 'Z') x = (char)(x - 'A' + 'a');
        if(y >= 'A' && y <= 'Z') y = (char)(y - 'A' + 'a');
        if(x != y) return false;
    }
    return true;
}

// Capacity starts at 256 and doubles until the data fits: 200 bytes held in 256, plus 100, grows
// to 512. On failure the buffer and its contents are left unchanged.
bool net_buf_append(NetBuf* buf, const void* data, size_t len) {
    if(len == 0) return true;
    if(buf->len + len > buf->size) {
        size_t size = buf->size ? buf->size : 256;
        while(size < buf->len + len) size *= 2;
        uint8_t* grown = (uint8_t*)mivo_realloc(buf->buf, size);
        if(!grown) return false;
        buf->buf = grown;
        buf->size = size;
    }
    memcpy(buf->buf + buf->len, data, len);
    buf->len += len;
    return true;
}

// Shifts the rest to the front; consuming everything or more just empties it and keeps the
// capacity.
void net_buf_consume(NetBuf* buf, size_t len) {
    if(len >= buf->len) {
        buf->len = 0;
        return;
    }
    memmove(buf->buf, buf->buf + len, buf->len - len);
    buf->len -= len;
}

void net_buf_free(NetBuf* buf) {
    mivo_free(buf->buf);
    *buf = NetBuf{};
}

namespace {

// Ids start at 1 and skip 0 when the counter wraps, as the header promises. The new connection
// goes to the list head.
NetConn* conn_alloc(NetMgr* mgr, NetHandler fn, void* fn_data) {
    NetConn* conn = (NetConn*)mivo_calloc(1, sizeof(NetConn));
    conn->mgr = mgr;
    conn->id = ++mgr->next_id;
    if(conn->id == 0) conn->id = ++mgr->next_id;
    conn->fn = fn;
    conn->fn_data = fn_data;
    conn->next = mgr->conns;
    mgr->conns = conn;
    return conn;
}

// The protocol layer sees events first, except the close, which the owner sees
// while the protocol state still exists.
void dispatch(NetConn* conn, NetEvent event, void* ev_data) {
    if(conn->proto_fn && event != NetEventClose) conn->proto_fn(conn, event, ev_data);
    if(conn->fn) conn->fn(conn, event, ev_data, conn->fn_data);
    if(conn->proto_fn && event == NetEventClose) conn->proto_fn(conn, event, ev_data);
}

// The caller must already have unlinked the connection. Close is dispatched before buffers are
// freed so handlers can still read them, and a loopback sink gets null data to learn the reply has
// ended.
void conn_free(NetConn* conn) {
    dispatch(conn, NetEventClose, nullptr);
    if(conn->sink) conn->sink(nullptr, 0, conn->sink_context);
    if(conn->socket) network_socket_close(conn->socket);
    net_buf_free(&conn->recv);
    net_buf_free(&conn->send);
    mivo_free(conn);
}

// Drains every pending accept. The limit counts listeners and pseudo connections too, and a socket
// over it is closed at once. A connection the poll set refused still sees Accept, then is freed by
// the settle step.
void accept_waiting(NetMgr* mgr, NetConn* listener) {
    NetworkSocket* socket;
    while((socket = network_socket_accept(listener->socket)) != nullptr) {
        if(net_mgr_connection_count(mgr) >= NET_MGR_MAX_CONNECTIONS) {
            MIVO_LOG_W(TAG, "Connection refused: %u connections open", (unsigned)NET_MGR_MAX_CONNECTIONS);
            network_socket_close(socket);
            continue;
        }
        NetConn* conn = conn_alloc(mgr, listener->fn, listener->fn_data);
        conn->socket = socket;
        conn->netif = network_socket_get_netif(socket);
        network_socket_get_peer(socket, &conn->peer);
        conn->is_http = listener->is_http;
        conn->proto_fn = listener->proto_fn;
        if(!network_poll_add(mgr->poll, socket, NetworkSocketEventReadable, conn)) conn->is_closing = true;
        dispatch(conn, NetEventAccept, nullptr);
    }
}

// Reads what the socket holds (up to the high-water mark); false once the peer is gone.
bool read_socket(NetConn* conn) {
    // The high-water check runs before each read, so `recv` may pass 128 KiB by less than one
    // piece: at 131071 bytes one more read can reach 133118. Zero, any error other than
    // would-block, or running out of memory ends the connection.
    uint8_t piece[kReadPiece];
    while(conn->recv.len < kRecvHighWater) {
        int32_t got = network_socket_receive(conn->socket, piece, sizeof(piece));
        if(got == NetworkIoWouldBlock) return true;
        if(got <= 0) return false;
        if(!net_buf_append(&conn->recv, piece, (size_t)got)) return false;
    }
    return true;
}

// A loopback connection hands its whole send buffer to the sink in one call; a connection without
// socket drops its output; a socket sends until it would block, consuming partial sends, and a
// send error marks it closing.
void write_out(NetConn* conn) {
    if(conn->sink) {
        if(conn->send.len > 0) conn->sink(conn->send.buf, conn->send.len, conn->sink_context);
        conn->send.len = 0;
        return;
    }
    if(!conn->socket) {
        conn->send.len = 0;
        return;
    }
    while(conn->send.len > 0) {
        int32_t sent = network_socket_send(conn->socket, conn->send.buf, conn->send.len);
        if(sent == NetworkIoWouldBlock) return;
        if(sent < 0) {
            conn->is_closing = true;
            return;
        }
        net_buf_consume(&conn->send, (size_t)sent);
    }
}

void deliver_input(NetConn* conn) {
    if(conn->recv.len > 0) dispatch(conn, NetEventRead, nullptr);
}

// Swaps out the whole queue under the lock so handlers run unlocked; items posted meanwhile wait
// for the next poll.
WakeItem* take_wake_items(NetMgr* mgr) {
    mivo_check(mivo_mutex_acquire(mgr->wake_lock, MivoWaitForever) == MivoStatusOk);
    WakeItem* items = mgr->wake_head;
    mgr->wake_head = mgr->wake_tail = nullptr;
    mivo_mutex_release(mgr->wake_lock);
    return items;
}

// A missing or non-listening target ends the request at once with a null-data sink call. Accept is
// dispatched before the request bytes are appended, so the handler sees Accept and then Read, as
// for a socket.
void open_loopback(NetMgr* mgr, WakeItem* item) {
    NetConn* listener = net_mgr_find(mgr, item->conn_id);
    if(!listener || !listener->is_listening) {
        item->sink(nullptr, 0, item->sink_context);
        return;
    }
    NetConn* conn = conn_alloc(mgr, listener->fn, listener->fn_data);
    conn->is_loopback = true;
    conn->is_http = listener->is_http;
    conn->proto_fn = listener->proto_fn;
    conn->peer = NetworkAddress{{127, 0, 0, 1}, 0};
    conn->sink = item->sink;
    conn->sink_context = item->sink_context;
    dispatch(conn, NetEventAccept, nullptr);
    if(!net_buf_append(&conn->recv, item->data, item->len)) {
        conn->is_closing = true;
        return;
    }
    deliver_input(conn);
}

// Items run in the order posted. Data for a connection that is gone or closing is dropped, and
// every item is freed.
void run_wake_items(NetMgr* mgr) {
    WakeItem* item = take_wake_items(mgr);
    while(item) {
        WakeItem* next = item->next;
        if(item->kind == WakeKind::Loopback) {
            open_loopback(mgr, item);
        } else {
            NetConn* conn = net_mgr_find(mgr, item->conn_id);
            NetStr bytes = {(const char*)item->data, item->len};
            if(conn && !conn->is_closing) dispatch(conn, NetEventWakeup, &bytes);
        }
        mivo_free(item);
        item = next;
    }
}

// Unlinks and frees cancelled or spent timers through a pointer to the previous link.
void sweep_timers(NetMgr* mgr) {
    NetTimer** link = &mgr->timers;
    while(*link) {
        NetTimer* timer = *link;
        if(timer->fn) {
            link = &timer->next;
        } else {
            *link = timer->next;
            mivo_free(timer);
        }
    }
}

// The signed difference survives wrap-around: due 5 with now 0xFFFFFFF0 gives 21, not due; due
// 0xFFFFFFF0 with now 5 gives -21, due.
bool is_due(uint32_t due_tick, uint32_t now) {
    return (int32_t)(due_tick - now) <= 0;
}

// A one-shot timer is marked spent before its call so it runs once; a repeating one is rescheduled
// from now, so a late run does not bring on a burst. Freeing waits for the sweep, keeping
// `timer->next` valid if a callback cancels timers, and timers added during a call are prepended
// ahead of the walk and first run next pass.
void run_timers(NetMgr* mgr) {
    uint32_t now = mivo_get_tick();
    for(NetTimer* timer = mgr->timers; timer; timer = timer->next) {
        if(!timer->fn || !is_due(timer->due_tick, now)) continue;
        void (*fn)(void*) = timer->fn;
        if(timer->mode == NetTimerOnce) {
            timer->fn = nullptr;
        } else {
            timer->due_tick = now + timer->period_ms;
        }
        fn(timer->arg);
    }
    sweep_timers(mgr);
}

// The smaller of the caller's timeout and the time left to the nearest live timer, 0 when one is
// due: timeout 100 with a timer due in 30 gives 30.
uint32_t wait_limit(NetMgr* mgr, uint32_t timeout_ms) {
    uint32_t now = mivo_get_tick();
    for(NetTimer* timer = mgr->timers; timer; timer = timer->next) {
        if(!timer->fn) continue;
        if(is_due(timer->due_tick, now)) return 0;
        uint32_t left = timer->due_tick - now;
        if(left < timeout_ms) timeout_ms = left;
    }
    return timeout_ms;
}

// Sends what is queued, closes what is due and asks the poll set for what each
// remaining connection waits on.
void settle_connections(NetMgr* mgr) {
    NetConn** link = &mgr->conns;
    while(*link) {
        NetConn* conn = *link;
        if(!conn->is_closing && !conn->is_listening) write_out(conn);
        // Writing first lets a draining connection that just emptied its buffer close in this same
        // pass; a closing one skips the write and loses its unsent bytes.
        bool done = conn->is_closing || (conn->is_draining && conn->send.len == 0 && !conn->is_producing);
        if(done) {
            *link = conn->next;
            conn_free(conn);
            continue;
        }
        if(conn->socket && !conn->is_listening) {
            // Reading pauses while unconsumed input sits above the high-water mark; writable is
            // asked for only while bytes are queued or more are being produced.
            uint32_t wanted = conn->recv.len < kRecvHighWater ? NetworkSocketEventReadable : 0;
            if(conn->send.len > 0 || conn->is_producing) wanted |= NetworkSocketEventWritable;
            network_poll_modify(mgr->poll, conn->socket, wanted);
        }
        link = &conn->next;
    }
}

} // namespace

NetMgr* net_mgr_alloc(void) {
    NetMgr* mgr = (NetMgr*)mivo_calloc(1, sizeof(NetMgr));
    mgr->poll = network_poll_alloc();
    mgr->wake_lock = mivo_mutex_alloc(MivoMutexTypeNormal);
    return mgr;
}

// Each connection sees Close, every timer is cancelled and freed, and pending loopback requests
// get their null-data end call; queued wake-up data is dropped.
void net_mgr_free(NetMgr* mgr) {
    while(mgr->conns) {
        NetConn* conn = mgr->conns;
        mgr->conns = conn->next;
        conn_free(conn);
    }
    for(NetTimer* timer = mgr->timers; timer; timer = timer->next) timer->fn = nullptr;
    sweep_timers(mgr);
    WakeItem* item = take_wake_items(mgr);
    while(item) {
        WakeItem* next = item->next;
        if(item->kind == WakeKind::Loopback) item->sink(nullptr, 0, item->sink_context);
        mivo_free(item);
        item = next;
    }
    network_poll_free(mgr->poll);
    mivo_mutex_free(mgr->wake_lock);
    mivo_free(mgr);
}

void net_mgr_poll(NetMgr* mgr, uint32_t timeout_ms) {
    NetworkPollEvent events[kMaxEvents];
    size_t count = network_poll_wait(mgr->poll, events, kMaxEvents, wait_limit(mgr, timeout_ms));
    for(size_t i = 0; i < count; i++) {
        NetConn* conn = (NetConn*)events[i].context;
        // Event contexts stay valid here because connections are freed only in the settle step.
        if(conn->is_closing) continue;
        if(conn->is_listening) {
            accept_waiting(mgr, conn);
            continue;
        }
        bool alive = true;
        if(events[i].events & (NetworkSocketEventReadable | NetworkSocketEventError)) alive = read_socket(conn);
        // Runs on writable events too, so input the owner left unconsumed is offered again.
        deliver_input(conn);
        // Bytes that came with the hang-up were handed over first.
        if(!alive) conn->is_closing = true;
    }
    // Wake items and timers run after socket input, and Poll then reaches every live connection,
    // including ones created in this pass.
    run_wake_items(mgr);
    run_timers(mgr);
    for(NetConn* conn = mgr->conns; conn; conn = conn->next) {
        if(!conn->is_closing) dispatch(conn, NetEventPoll, nullptr);
    }
    settle_connections(mgr);
}

size_t net_mgr_connection_count(NetMgr* mgr) {
    size_t count = 0;
    for(NetConn* conn = mgr->conns; conn; conn = conn->next) count++;
    return count;
}

NetConn* net_mgr_find(NetMgr* mgr, uint32_t id) {
    for(NetConn* conn = mgr->conns; conn; conn = conn->next) {
        if(conn->id == id) return conn;
    }
    return nullptr;
}

NetConn* net_listen(NetMgr* mgr, uint16_t device_port, NetHandler fn, void* fn_data) {
    // The backlog matches the connection limit.
    NetworkSocket* socket = network_socket_listen(device_port, NET_MGR_MAX_CONNECTIONS);
    if(!socket) return nullptr;
    NetConn* conn = conn_alloc(mgr, fn, fn_data);
    conn->socket = socket;
    conn->is_listening = true;
    if(!network_poll_add(mgr->poll, socket, NetworkSocketEventReadable, conn)) {
        // The connection was just pushed at the head, so this unlinks it; clearing `fn` keeps the
        // owner's handler from seeing Close for a listener it never received.
        mgr->conns = conn->next;
        conn->fn = nullptr;
        conn_free(conn);
        return nullptr;
    }
    return conn;
}

uint16_t net_listen_port(NetConn* listener) {
    return network_socket_get_local_port(listener->socket);
}

NetConn* net_pseudo_conn(NetMgr* mgr, NetHandler fn, void* fn_data) {
    NetConn* conn = conn_alloc(mgr, fn, fn_data);
    conn->is_pseudo = true;
    return conn;
}

// Refuses once closing; running out of memory marks the connection closing, which drops everything
// already queued.
bool net_send(NetConn* conn, const void* data, size_t len) {
    if(conn->is_closing) return false;
    if(net_buf_append(&conn->send, data, len)) return true;
    MIVO_LOG_E(TAG, "Out of memory sending on connection %lu", (unsigned long)conn->id);
    conn->is_closing = true;
    return false;
}

// Formats into 256 stack bytes first, using a copy of the arguments so the originals stay usable;
// longer output is formatted again into an exact allocation, e.g. 300 characters into 301 bytes. A
// format error or failed allocation returns false without closing the connection.
bool net_printf(NetConn* conn, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char small[256];
    va_list copy;
    va_copy(copy, args);
    int needed = vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    bool sent = false;
    if(needed < 0) {
        sent = false;
    } else if((size_t)needed < sizeof(small)) {
        sent = net_send(conn, small, (size_t)needed);
    } else {
        char* large = (char*)mivo_malloc((size_t)needed + 1);
        if(large) {
            vsnprintf(large, (size_t)needed + 1, format, args);
            sent = net_send(conn, large, (size_t)needed);
            mivo_free(large);
        }
    }
    va_end(args);
    return sent;
}

// Only a flag: the connection is freed by the settle step at the end of the current or next poll.
void net_close(NetConn* conn) {
    conn->is_closing = true;
}

void net_close_after_send(NetConn* conn) {
    conn->is_draining = true;
}

namespace {
// The item is built outside the lock and appended at the tail under it, keeping order; waking the
// poll makes a blocked wait return. Only a failed allocation returns false.
bool post(NetMgr* mgr, WakeKind kind, uint32_t conn_id, const void* data, size_t len, NetLoopbackSink sink,
    void* sink_context) {
    WakeItem* item = (WakeItem*)mivo_malloc(sizeof(WakeItem) + len);
    if(!item) return false;
    item->next = nullptr;
    item->kind = kind;
    item->conn_id = conn_id;
    item->sink = sink;
    item->sink_context = sink_context;
    item->len = len;
    if(len) memcpy(item->data, data, len);
    mivo_check(mivo_mutex_acquire(mgr->wake_lock, MivoWaitForever) == MivoStatusOk);
    if(mgr->wake_tail) {
        mgr->wake_tail->next = item;
    } else {
        mgr->wake_head = item;
    }
    mgr->wake_tail = item;
    mivo_mutex_release(mgr->wake_lock);
    network_poll_wake(mgr->poll);
    return true;
}
} // namespace

bool net_wakeup(NetMgr* mgr, uint32_t conn_id, const void* data, size_t len) {
    return post(mgr, WakeKind::Data, conn_id, data, len, nullptr, nullptr);
}

bool net_loopback_request(
    NetMgr* mgr, uint32_t listener_id, const void* request, size_t len, NetLoopbackSink sink, void* context) {
    // Every loopback request ends with a call to its sink, so one is required.
    mivo_check(sink != nullptr);
    return post(mgr, WakeKind::Loopback, listener_id, request, len, sink, context);
}

NetTimer* net_timer_add(NetMgr* mgr, uint32_t period_ms, NetTimerMode mode, void (*fn)(void* arg), void* arg) {
    mivo_check(fn != nullptr);
    NetTimer* timer = (NetTimer*)mivo_calloc(1, sizeof(NetTimer));
    // Due relative to the time of adding; the timer joins the list head.
    timer->due_tick = mivo_get_tick() + period_ms;
    timer->period_ms = period_ms;
    timer->mode = mode;
    timer->fn = fn;
    timer->arg = arg;
    timer->next = mgr->timers;
    mgr->timers = timer;
    return timer;
}

void net_timer_cancel(NetMgr* mgr, NetTimer* timer) {
    (void)mgr;
    // Freed by the next sweep, so a timer may cancel itself from its own call.
    timer->fn = nullptr;
}
