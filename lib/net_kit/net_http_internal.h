// State the HTTP layer keeps per connection, shared by its source files only.
#pragma once

#include <http_parser.h>

#include "net_kit/net_http.h"

struct NetHttpState {
    NetConn* conn;
    http_parser parser;
    uint8_t phase;
    NetBuf head; // the current request's head; the message's views point into it
    NetBuf body; // the buffered body
    NetHttpMessage message;
    char proto[20];
    bool message_complete;
    bool streaming;
    bool body_too_large;
    bool too_many_headers;
    bool is_head_request;
    int status; // of the reply queued for the current request, -1 before one
    uint32_t head_deadline_tick;
    // The file being sent as the body of the current reply.
    const NetFs* fs;
    void* file;
    uint64_t file_left;
    // After a WebSocket upgrade: its state and the handler that takes the
    // connection's events first.
    void* ws;
    void (*ws_fn)(NetConn* conn, NetEvent event);
};

void net_http_attach(NetConn* conn);
bool net_http_is_head_request(const NetConn* conn);
void net_http_set_status(NetConn* conn, int status);
// Sends `length` bytes of the open `file` after the head already queued, then
// closes it; the next pipelined request waits until it is out.
void net_http_start_file(NetConn* conn, const NetFs* fs, void* file, uint64_t length);
