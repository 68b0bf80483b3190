/*
 * Runs the server side of WebSocket on an HTTP connection through wslay's event API.
 * net_ws_upgrade checks the handshake headers, answers 101 and hangs a WsState (the wslay context
 * plus its connection) on the HTTP state, so the HTTP layer forwards later events to on_event.
 * wslay pulls bytes through on_recv from the connection's receive buffer and writes frames through
 * on_send. Whole messages reach the user's handler via on_message. pump flushes what wslay queued
 * and ends the connection once wslay wants neither to read nor to write.
 */
#include "net_kit/net_ws.h"

#include <mbedtls/base64.h>
#include <mbedtls/sha1.h>
#include <string.h>
#include <wslay/wslay.h>

#include "mivo/core/core.h"
#include "net_kit/net_http_internal.h"

#define TAG "NetWs"

namespace {
// Fixed GUID that the handshake appends to the client's key before hashing.
const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

struct WsState {
    wslay_event_context_ptr ctx;
    NetConn* conn;
};

ssize_t on_recv(wslay_event_context_ptr ctx, uint8_t* buf, size_t len, int, void* user_data) {
    NetConn* conn = ((WsState*)user_data)->conn;
    // An empty buffer reports WOULDBLOCK, so wslay stops reading until the next Read event instead
    // of failing.
    if(conn->recv.len == 0) {
        wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
        return -1;
    }
    size_t n = len < conn->recv.len ? len : conn->recv.len;
    memcpy(buf, conn->recv.buf, n);
    net_buf_consume(&conn->recv, n);
    return (ssize_t)n;
}

ssize_t on_send(wslay_event_context_ptr ctx, const uint8_t* data, size_t len, int, void* user_data) {
    NetConn* conn = ((WsState*)user_data)->conn;
    if(!net_send(conn, data, len)) {
        wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
        return -1;
    }
    return (ssize_t)len;
}

void on_message(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* arg, void* user_data) {
    NetConn* conn = ((WsState*)user_data)->conn;
    NetWsMessage message = {(NetWsOpcode)arg->opcode, {(const char*)arg->msg, arg->msg_length}, arg->status_code};
    // Opcodes 0x8 and above are control frames and reach the handler as NetEventWsCtl.
    bool control = arg->opcode >= NetWsClose;
    if(conn->fn) conn->fn(conn, control ? NetEventWsCtl : NetEventWsMsg, &message, conn->fn_data);
}

const wslay_event_callbacks kCallbacks = {on_recv, on_send, nullptr, nullptr, nullptr, nullptr, on_message};

// Moves what wslay has to send; ends the connection once neither side has more.
void pump(NetConn* conn, WsState* ws) {
    // A send failure closes at once. When wslay wants neither to read nor to write, for example
    // after the closing handshake, the connection closes once queued bytes have left.
    if(wslay_event_send(ws->ctx) != 0) net_close(conn);
    if(!wslay_event_want_read(ws->ctx) && !wslay_event_want_write(ws->ctx)) net_close_after_send(conn);
}

void on_event(NetConn* conn, NetEvent event) {
    NetHttpState* st = (NetHttpState*)conn->proto;
    WsState* ws = (WsState*)st->ws;
    switch(event) {
    case NetEventRead:
        // A receive error closes at once; otherwise pump sends what receiving queued, such as
        // pongs or a close reply.
        if(wslay_event_recv(ws->ctx) != 0) {
            net_close(conn);
            return;
        }
        pump(conn, ws);
        break;
    case NetEventPoll:
        pump(conn, ws);
        break;
    case NetEventClose:
        // The state is freed and cleared on the HTTP state, so a later net_ws_send or net_ws_close
        // finds none and does nothing.
        wslay_event_context_free(ws->ctx);
        mivo_free(ws);
        st->ws = nullptr;
        st->ws_fn = nullptr;
        break;
    default:
        break;
    }
}

bool accept_key(const NetStr* key, char* out, size_t size) {
    // Keys over 64 bytes are refused, so the key plus the 36 GUID characters fit in `input`.
    if(!key || key->len == 0 || key->len > 64) return false;
    uint8_t input[64 + sizeof(kGuid)];
    memcpy(input, key->ptr, key->len);
    memcpy(input + key->len, kGuid, sizeof(kGuid) - 1);
    uint8_t hash[20];
    if(mbedtls_sha1_ret(input, key->len + sizeof(kGuid) - 1, hash) != 0) return false;
    size_t written = 0;
    // The 20-byte SHA-1 digest encodes to 28 base64 characters plus NUL, which fits the caller's
    // 32-byte buffer.
    return mbedtls_base64_encode((unsigned char*)out, size, &written, hash, sizeof(hash)) == 0;
}

} // namespace

bool net_ws_upgrade(NetConn* conn, const NetHttpMessage* message) {
    char accept[32];
    const NetStr* version = net_http_get_header(message, "Sec-WebSocket-Version");
    if(!accept_key(net_http_get_header(message, "Sec-WebSocket-Key"), accept, sizeof(accept)) || !version ||
        !net_str_equal(*version, "13")) {
        net_http_reply(conn, 400, nullptr, "Bad WebSocket upgrade\n");
        net_close_after_send(conn);
        return false;
    }
    WsState* ws = (WsState*)mivo_calloc(1, sizeof(WsState));
    ws->conn = conn;
    if(wslay_event_context_server_init(&ws->ctx, &kCallbacks, ws) != 0) {
        mivo_free(ws);
        net_close(conn);
        return false;
    }
    wslay_event_config_set_max_recv_msg_length(ws->ctx, NET_WS_MAX_MESSAGE);
    net_http_set_status(conn, 101);
    net_printf(conn,
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: %s\r\n\r\n",
        accept);
    conn->is_websocket = true;
    conn->is_raw = true;
    NetHttpState* st = (NetHttpState*)conn->proto;
    st->ws = ws;
    st->ws_fn = on_event;
    // The handler sees the open before any frame is processed.
    if(conn->fn) conn->fn(conn, NetEventWsOpen, (void*)message, conn->fn_data);
    // Frames that came right behind the head.
    if(conn->recv.len > 0) on_event(conn, NetEventRead);
    return true;
}

bool net_ws_send(NetConn* conn, NetWsOpcode opcode, const void* data, size_t len) {
    // Null when the connection was never upgraded or its WebSocket state is already freed.
    WsState* ws = conn->proto ? (WsState*)((NetHttpState*)conn->proto)->ws : nullptr;
    if(!ws) return false;
    wslay_event_msg message = {(uint8_t)opcode, (const uint8_t*)data, len};
    if(wslay_event_queue_msg(ws->ctx, &message) != 0) return false;
    pump(conn, ws);
    return true;
}

void net_ws_close(NetConn* conn, uint16_t status) {
    WsState* ws = conn->proto ? (WsState*)((NetHttpState*)conn->proto)->ws : nullptr;
    if(!ws) return;
    wslay_event_queue_close(ws->ctx, status, nullptr, 0);
    pump(conn, ws);
}
