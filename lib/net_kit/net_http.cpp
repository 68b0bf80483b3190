/*
 * Handles HTTP/1.x requests for a NetConn: on_event, set up as the connection's protocol handler,
 * creates a NetHttpState on accept and frees it on close. process waits for a whole head in recv,
 * copies it into the state's own buffer and runs http_parser on it, then feeds later bytes to the
 * same parser for the body. The owner's handler gets NetEventHttpHead after the head and
 * NetEventHttpMsg after the full request, and then the state is reset for the next pipelined
 * request. From the head event the owner may stream the body, take the connection over or start a
 * file, and each of these, like a close, stops parsing. A file is sent piece by piece on each poll
 * while the send buffer is below a low-water mark.
 */
#include "net_kit/net_http.h"

#include <http_parser.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "mivo/core/core.h"
#include "net_kit/net_http_internal.h"

#define TAG "NetHttp"

namespace {

enum class Phase : uint8_t { Head, Body };

// Null on listeners, and on a connection before accept and after close.
NetHttpState* state_of(const NetConn* conn) {
    return (NetHttpState*)conn->proto;
}

// The pointer goes into the buffer being parsed, which for the head is st->head, so the URI stays
// valid after recv is consumed.
int on_url(http_parser* parser, const char* at, size_t len) {
    NetHttpState* st = (NetHttpState*)parser->data;
    st->message.uri = NetStr{at, len};
    return 0;
}

int on_header_field(http_parser* parser, const char* at, size_t len) {
    NetHttpState* st = (NetHttpState*)parser->data;
    // A nonzero return makes http_parser stop with a callback error; parse_head checks this flag
    // before the error, so the reply is 431 rather than 400.
    if(st->message.header_count == NET_HTTP_MAX_HEADERS) {
        st->too_many_headers = true;
        return 1;
    }
    st->message.headers[st->message.header_count++].name = NetStr{at, len};
    return 0;
}

int on_header_value(http_parser* parser, const char* at, size_t len) {
    NetHttpState* st = (NetHttpState*)parser->data;
    if(st->message.header_count > 0) st->message.headers[st->message.header_count - 1].value = NetStr{at, len};
    return 0;
}

// Streamed bodies go straight to the owner as NetEventHttpChunk and are not kept; other bodies
// collect in st->body.
int on_body(http_parser* parser, const char* at, size_t len) {
    NetHttpState* st = (NetHttpState*)parser->data;
    if(st->streaming) {
        NetStr chunk = {at, len};
        st->conn->fn(st->conn, NetEventHttpChunk, &chunk, st->conn->fn_data);
        // The owner may end the request from its chunk handler: stop parsing then.
        if(st->conn->is_closing || st->conn->is_draining) http_parser_pause(parser, 1);
        return 0;
    }
    // Passing the cap and failing to grow the buffer both end in 413.
    if(st->body.len + len > NET_HTTP_BODY_CAP || !net_buf_append(&st->body, at, len)) {
        st->body_too_large = true;
        http_parser_pause(parser, 1);
    }
    return 0;
}

int on_message_complete(http_parser* parser) {
    NetHttpState* st = (NetHttpState*)parser->data;
    st->message_complete = true;
    // Stops right after this message, so a pipelined one stays in the buffer.
    http_parser_pause(parser, 1);
    return 0;
}

const http_parser_settings kSettings = {nullptr, on_url, nullptr, on_header_field, on_header_value, nullptr, on_body,
    on_message_complete, nullptr, nullptr};

// Length of the head (through its blank line) in `recv`, or 0 while incomplete.
size_t head_length(const NetBuf* recv) {
    // Accepts "\n\n" or "\n\r\n" as the blank line. For "GET / HTTP/1.1\r\n\r\n" the '\n' at index
    // 15 is followed by "\r\n", so the head is 18 bytes long.
    for(size_t i = 0; i + 1 < recv->len; i++) {
        if(recv->buf[i] != '\n') continue;
        if(recv->buf[i + 1] == '\n') return i + 2;
        if(i + 2 < recv->len && recv->buf[i + 1] == '\r' && recv->buf[i + 2] == '\n') return i + 3;
    }
    return 0;
}

// A connection without a handler still gets parsed; its events are dropped.
void fire(NetConn* conn, NetEvent event, void* ev_data) {
    if(conn->fn) conn->fn(conn, event, ev_data, conn->fn_data);
}

// An error the server answers itself; the connection ends after it.
void refuse(NetConn* conn, int status) {
    net_http_reply(conn, status, "Connection: close\r\nContent-Type: application/json\r\n", "{\"error\":\"%s\"}\n",
        net_http_status_text(status));
    net_close_after_send(conn);
}

// Declared ahead because check_head_deadline uses it.
bool stopped(const NetConn* conn, const NetHttpState* st);

// Buffers keep their memory and only their lengths return to 0. A status of -1 means nothing has
// been replied yet, which the Expect check depends on, and the head deadline restarts, so time
// idle between keep-alive requests counts against it.
void reset_request(NetHttpState* st) {
    st->head.len = 0;
    st->body.len = 0;
    st->message = NetHttpMessage{};
    st->message_complete = false;
    st->streaming = false;
    st->body_too_large = false;
    st->too_many_headers = false;
    st->is_head_request = false;
    st->status = -1;
    st->phase = (uint8_t)Phase::Head;
    st->head_deadline_tick = mivo_get_tick() + NET_HTTP_HEAD_TIMEOUT_MS;
}

// A head that did not complete in time ends the connection.
void check_head_deadline(NetConn* conn, NetHttpState* st) {
    if(st->phase != (uint8_t)Phase::Head || stopped(conn, st)) return;
    // The signed difference keeps the comparison right when the tick counter wraps.
    if((int32_t)(mivo_get_tick() - st->head_deadline_tick) < 0) return;
    // A partly received head gets a 408 reply; a connection that sent nothing is closed without a
    // reply.
    if(conn->recv.len > 0) {
        refuse(conn, 408);
    } else {
        net_close(conn);
    }
}

// message.body points into st->body and the other fields point into st->head, and reset_request
// clears both afterwards, so the owner must not keep any of them past the event.
void finish_request(NetConn* conn, NetHttpState* st) {
    st->message.body = NetStr{(const char*)st->body.buf, st->body.len};
    fire(conn, NetEventHttpMsg, &st->message);
    if(!st->message.keep_alive) net_close_after_send(conn);
    reset_request(st);
}

// While a file is being sent, a pipelined request waits in recv; on_event resumes process once the
// file has ended.
bool stopped(const NetConn* conn, const NetHttpState* st) {
    return conn->is_closing || conn->is_draining || conn->is_raw || st->file != nullptr;
}

// Parses the head at the start of `recv`; false when the request was refused.
bool parse_head(NetConn* conn, NetHttpState* st, size_t length) {
    // The copy lets recv be consumed while the message keeps pointing at the head; a failed append
    // leaves head shorter than length and gets a 500.
    net_buf_append(&st->head, conn->recv.buf, length);
    if(st->head.len != length) {
        refuse(conn, 500);
        return false;
    }
    net_buf_consume(&conn->recv, length);
    // A new parser per request, over the copied head only.
    http_parser_init(&st->parser, HTTP_REQUEST);
    st->parser.data = st;
    size_t parsed = http_parser_execute(&st->parser, &kSettings, (const char*)st->head.buf, st->head.len);
    enum http_errno error = HTTP_PARSER_ERRNO(&st->parser);
    if(st->too_many_headers) {
        refuse(conn, 431);
        return false;
    }
    // The parser must take the whole head: a request without a body pauses in on_message_complete
    // with parsed equal to the head length, so PAUSED is accepted here.
    if((error != HPE_OK && error != HPE_PAUSED) || parsed != st->head.len) {
        MIVO_LOG_D(TAG, "Bad request head: %s", http_errno_name(error));
        refuse(conn, 400);
        return false;
    }
    // Unpauses so the body pass can call http_parser_execute again.
    if(error == HPE_PAUSED) http_parser_pause(&st->parser, 0);
    NetHttpMessage* message = &st->message;
    if(!message->uri.ptr) {
        refuse(conn, 400);
        return false;
    }
    message->method = net_str(http_method_str((enum http_method)st->parser.method));
    st->is_head_request = st->parser.method == HTTP_HEAD;
    // Splits at the first '?': "/a?b=1" gives uri "/a" and query "b=1".
    const char* question = (const char*)memchr(message->uri.ptr, '?', message->uri.len);
    if(question) {
        message->query = NetStr{question + 1, message->uri.len - (size_t)(question + 1 - message->uri.ptr)};
        message->uri.len = (size_t)(question - message->uri.ptr);
    }
    // Each version number is cut to one digit.
    snprintf(st->proto, sizeof(st->proto), "HTTP/%u.%u", (unsigned)(st->parser.http_major % 10U),
        (unsigned)(st->parser.http_minor % 10U));
    message->proto = net_str(st->proto);
    message->chunked = (st->parser.flags & F_CHUNKED) != 0;
    // http_parser reports a missing Content-Length as UINT64_MAX, and a chunked body has no length
    // up front; both become 0.
    message->content_length =
        message->chunked || st->parser.content_length == UINT64_MAX ? 0 : st->parser.content_length;
    message->keep_alive = http_should_keep_alive(&st->parser) != 0;
    return true;
}

// Loops to handle several pipelined requests already in recv, and returns whenever it needs more
// bytes or the request has been stopped.
void process(NetConn* conn) {
    NetHttpState* st = state_of(conn);
    while(!stopped(conn, st)) {
        if(st->phase == (uint8_t)Phase::Head) {
            size_t length = head_length(&conn->recv);
            // No blank line yet and still under the limit: wait for more bytes.
            if(length == 0 && conn->recv.len <= NET_HTTP_HEAD_LIMIT) return;
            // Either recv passed the limit without a blank line, or the head is longer than the
            // limit.
            if(length == 0 || length > NET_HTTP_HEAD_LIMIT) {
                refuse(conn, 431);
                return;
            }
            if(!parse_head(conn, st, length)) return;
            fire(conn, NetEventHttpHead, &st->message);
            if(stopped(conn, st)) return;
            // Requests without a body completed during parse_head; finish them and go on with the
            // next one in recv.
            if(st->message_complete) {
                finish_request(conn, st);
                continue;
            }
            // Streamed bodies are not buffered, so only buffered ones are held to the cap here.
            if(!st->streaming && st->message.content_length > NET_HTTP_BODY_CAP) {
                refuse(conn, 413);
                return;
            }
            const NetStr* expect = net_http_get_header(&st->message, "Expect");
            // Sent only if the head handler has not replied yet; 25 is the length of the literal.
            if(expect && net_str_equal_nocase(*expect, "100-continue") && st->status < 0) {
                net_send(conn, "HTTP/1.1 100 Continue\r\n\r\n", 25);
            }
            st->phase = (uint8_t)Phase::Body;
        }
        if(conn->recv.len == 0) return;
        size_t parsed = http_parser_execute(&st->parser, &kSettings, (const char*)conn->recv.buf, conn->recv.len);
        enum http_errno error = HTTP_PARSER_ERRNO(&st->parser);
        // After a request completes, the parser is paused, so `parsed` ends at that request and
        // the bytes of the next one stay in recv for the next loop.
        if(error == HPE_PAUSED) http_parser_pause(&st->parser, 0);
        net_buf_consume(&conn->recv, parsed);
        // The chunk handler may have ended the request.
        if(conn->is_closing || conn->is_draining) return;
        if(st->body_too_large) {
            refuse(conn, 413);
            return;
        }
        if(error != HPE_OK && error != HPE_PAUSED) {
            refuse(conn, 400);
            return;
        }
        // Part of the body is still missing: wait for more bytes.
        if(!st->message_complete) return;
        finish_request(conn, st);
    }
}

// Tops the send buffer up from the file being served; the request ends with the file.
void feed_file(NetConn* conn, NetHttpState* st) {
    // Stops adding once 16 KiB are queued, and reads at most 4 KiB at a time.
    constexpr size_t kLowWater = 16U * 1024U;
    uint8_t piece[4096];
    while(st->file && conn->send.len < kLowWater && !conn->is_closing) {
        // Takes the smaller of what is left of the file and one piece.
        size_t want = st->file_left < sizeof(piece) ? (size_t)st->file_left : sizeof(piece);
        size_t got = want ? st->fs->read(st->file, piece, want) : 0;
        if(want && got == 0) {
            // The file shrank under us: the promised length cannot be kept.
            MIVO_LOG_W(TAG, "File read failed while serving");
            net_close(conn);
        }
        net_send(conn, piece, got);
        st->file_left -= got;
        // The file is closed once all of its promised bytes are sent or the connection is closing.
        if(st->file_left == 0 || conn->is_closing) {
            st->fs->close(st->file);
            st->file = nullptr;
        }
        conn->is_producing = st->file != nullptr;
    }
}

// Called by the manager for every event on an HTTP connection or listener.
void on_event(NetConn* conn, NetEvent event, void*) {
    NetHttpState* st = state_of(conn);
    // Listeners pass this handler on to their connections and see no request.
    if(!st && event != NetEventAccept) return;
    // The WebSocket hook, when set, sees every event before the HTTP handling does.
    if(st && st->ws_fn) st->ws_fn(conn, event);
    switch(event) {
    case NetEventAccept:
        // Zeroed, so file, fs and ws_fn start out null.
        st = (NetHttpState*)mivo_calloc(1, sizeof(NetHttpState));
        st->conn = conn;
        reset_request(st);
        conn->proto = st;
        break;
    case NetEventRead:
        // A taken-over connection's bytes are left to the owner's handler.
        if(!conn->is_raw) process(conn);
        break;
    case NetEventPoll:
        if(st->file) {
            feed_file(conn, st);
            // Once the file has ended, any request that arrived meanwhile is parsed.
            if(!st->file) process(conn);
        }
        // Checked on every poll, so a head that stalls with no further reads still times out.
        check_head_deadline(conn, st);
        break;
    case NetEventClose:
        // Closes a file still being sent when the connection ends.
        if(st->file) st->fs->close(st->file);
        net_buf_free(&st->head);
        net_buf_free(&st->body);
        mivo_free(st);
        conn->proto = nullptr;
        break;
    default:
        break;
    }
}

} // namespace

// Attached to a listener too, which passes the handler on to the connections it accepts.
void net_http_attach(NetConn* conn) {
    conn->is_http = true;
    conn->proto_fn = on_event;
}

// For a HEAD request or an empty file no body is sent, so the file is closed at once; otherwise
// the first pieces go out now and the rest on later polls, while parsing waits.
void net_http_start_file(NetConn* conn, const NetFs* fs, void* file, uint64_t length) {
    NetHttpState* st = state_of(conn);
    if(st->is_head_request || length == 0) {
        fs->close(file);
        return;
    }
    st->fs = fs;
    st->file = file;
    st->file_left = length;
    feed_file(conn, st);
}

bool net_http_is_head_request(const NetConn* conn) {
    return state_of(conn)->is_head_request;
}

// Recorded so that net_http_reply_status and the Expect check can tell a reply has been sent.
void net_http_set_status(NetConn* conn, int status) {
    state_of(conn)->status = status;
}

NetConn* net_http_listen(NetMgr* mgr, uint16_t device_port, NetHandler fn, void* fn_data) {
    NetConn* listener = net_listen(mgr, device_port, fn, fn_data);
    if(listener) net_http_attach(listener);
    return listener;
}

// Compares names without regard to case and returns the value of the first match, pointing into
// the message.
const NetStr* net_http_get_header(const NetHttpMessage* message, const char* name) {
    for(size_t i = 0; i < message->header_count; i++) {
        if(net_str_equal_nocase(message->headers[i].name, name)) return &message->headers[i].value;
    }
    return nullptr;
}

void net_http_stream_body(NetConn* conn) {
    state_of(conn)->streaming = true;
}

void net_http_takeover(NetConn* conn) {
    conn->is_raw = true;
}

int net_http_reply_status(const NetConn* conn) {
    return state_of(conn)->status;
}

// The body is measured on a va_copy, since a va_list can be used once, and then formatted into a
// buffer of that size; if the allocation fails the connection is closed. For HEAD requests the
// headers, Content-Length included, are sent without the body, and a connection without HTTP state
// gets the full response and no recorded status.
void net_http_reply(NetConn* conn, int status, const char* headers, const char* body_format, ...) {
    va_list args;
    va_start(args, body_format);
    va_list copy;
    va_copy(copy, args);
    int needed = vsnprintf(nullptr, 0, body_format, copy);
    va_end(copy);
    // A formatting error (negative result) gives an empty body.
    size_t length = needed > 0 ? (size_t)needed : 0;
    char* body = (char*)mivo_malloc(length + 1);
    if(body) vsnprintf(body, length + 1, body_format, args);
    va_end(args);
    if(!body) {
        net_close(conn);
        return;
    }
    if(conn->proto) net_http_set_status(conn, status);
    net_printf(conn, "HTTP/1.1 %d %s\r\n%sContent-Length: %lu\r\n\r\n", status, net_http_status_text(status),
        headers ? headers : "", (unsigned long)length);
    if(!conn->proto || !net_http_is_head_request(conn)) net_send(conn, body, length);
    mivo_free(body);
}

const char* net_http_status_text(int status) {
    switch(status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 508:
        return "Resource Limit Reached";
    // Any code not listed is described as "OK".
    default:
        return "OK";
    }
}
