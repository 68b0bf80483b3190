// Fuzz entry for the kit's request parsing and WebSocket framing: each input is
// replayed as one connection over the in-process loopback to a server that uses
// every path of the HTTP layer (buffered, streamed and taken-over bodies, static
// files, WebSocket echo), and fed to the text helpers.
#include <stdint.h>
#include <string.h>

#include "mivo/core/core.h"
#include "mivo/core/port.h"
#include "net_kit/net_ws.h"

namespace {

// The only file that kFs serves; its length is taken without the terminating NUL.
const char kFile[] = "<html>fuzz</html>";

// A read-only in-memory file system: "/www" is a readable directory, "/www/index.html" a readable
// file holding kFile, and every other path is missing (0). Opening that file allocates a read
// offset that the close callback deletes and the read callback advances.
const NetFs kFs = {
    [](const char* path, uint64_t* size, uint32_t* mtime) -> int {
        *mtime = 1;
        if(strcmp(path, "/www") == 0) return NetFsRead | NetFsDir;
        if(strcmp(path, "/www/index.html") != 0) return 0;
        *size = sizeof(kFile) - 1;
        return NetFsRead;
    },
    nullptr,
    [](const char* path, int) -> void* { return strcmp(path, "/www/index.html") == 0 ? new size_t(0) : nullptr; },
    [](void* fd) { delete(size_t*)fd; },
    [](void* fd, void* buf, size_t len) -> size_t {
        size_t* offset = (size_t*)fd;
        // Copies the smaller of what is left and what was asked for: with len 4096 the first read
        // returns all 17 bytes and sets the offset to 17, and the next read returns 0.
        size_t n = sizeof(kFile) - 1 - *offset < len ? sizeof(kFile) - 1 - *offset : len;
        memcpy(buf, kFile + *offset, n);
        *offset += n;
        return n;
    },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Ids of the connections accepted for the current input, kept so that the entry can close any
// still open; accepts beyond 64 are not recorded.
constexpr size_t kMaxTracked = 64;
uint32_t tracked[kMaxTracked];
size_t tracked_count;

bool starts_with(NetStr text, const char* prefix) {
    size_t len = strlen(prefix);
    return text.len >= len && memcmp(text.ptr, prefix, len) == 0;
}

// Chooses the HTTP path from the head: a Sec-WebSocket-Key header upgrades to WebSocket, "/stream"
// receives its body as chunks, "/raw" takes the connection over, and all other requests are
// buffered and answered when complete.
void handler(NetConn* conn, NetEvent event, void* ev_data, void*) {
    NetHttpMessage* message = (NetHttpMessage*)ev_data;
    switch(event) {
    case NetEventAccept:
        if(tracked_count < kMaxTracked) tracked[tracked_count++] = conn->id;
        break;
    case NetEventHttpHead:
        if(net_http_get_header(message, "Sec-WebSocket-Key")) {
            net_ws_upgrade(conn, message);
        } else if(starts_with(message->uri, "/stream")) {
            net_http_stream_body(conn);
        } else if(starts_with(message->uri, "/raw")) {
            net_http_takeover(conn);
        }
        break;
    case NetEventHttpMsg: {
        if(starts_with(message->uri, "/static")) {
            // starts_with has checked that the URI is at least 7 bytes long, so cutting "/static"
            // leaves the rest of the path to be looked up under "/www".
            static const NetHttpServeOpts opts = {&kFs, "/www", "fz=text/x-fuzz", "X-Fuzz: 1\r\n"};
            NetHttpMessage inner = *message;
            inner.uri.ptr += 7;
            inner.uri.len -= 7;
            net_http_serve_dir(conn, &inner, &opts);
            break;
        }
        char value[32];
        // Answers with JSON built from the "v" query variable, the JSON-escaped body and a glob
        // match on the URI, so every request also goes through those helpers.
        int got = net_http_get_var(message->query, "v", value, sizeof(value));
        char escaped[128];
        net_json_escape(message->body.ptr, message->body.len, escaped, sizeof(escaped));
        net_http_reply(conn, 200, "Content-Type: application/json\r\n", "{\"v\":%d,\"b\":\"%s\",\"g\":%d}\n", got,
            escaped, net_glob_match(message->uri, "/#/x*?") ? 1 : 0);
        break;
    }
    case NetEventWsMsg: {
        NetWsMessage* ws = (NetWsMessage*)ev_data;
        net_ws_send(conn, ws->opcode, ws->data.ptr, ws->data.len);
        break;
    }
    case NetEventRead:
        // A taken-over connection that is not a WebSocket echoes its raw bytes and empties recv,
        // so nothing remains to be parsed.
        if(conn->is_raw && !conn->is_websocket) {
            net_send(conn, conn->recv.buf, conn->recv.len);
            net_buf_consume(&conn->recv, conn->recv.len);
        }
        break;
    default:
        break;
    }
}

// Discards the responses; only the server side is under test.
void discard(const void*, size_t, void*) {}

NetMgr* mgr;
uint32_t listener_id;

// Runs once per process: starts the kernel, registers this thread for sockets and opens an HTTP
// listener on port 0, whose id every input connects to.
void bring_up(void) {
    mivo_init();
    port_kernel_start();
    network_socket_thread_register();
    mgr = net_mgr_alloc();
    NetConn* listener = net_http_listen(mgr, 0, handler, nullptr);
    mivo_check(listener != nullptr);
    listener_id = listener->id;
}

// Feeds the same bytes to the query, URL-decode, path and glob helpers without any connection.
void fuzz_helpers(const uint8_t* data, size_t size) {
    NetStr text = {(const char*)data, size};
    char out[64];
    net_http_get_var(text, "a", out, sizeof(out));
    net_url_decode(text, out, sizeof(out), true);
    char path[256];
    // Truncates to 255 bytes and adds a NUL, because net_path_normalize works on a C string in
    // place.
    size_t len = size < sizeof(path) - 1 ? size : sizeof(path) - 1;
    memcpy(path, data, len);
    path[len] = '\0';
    net_path_normalize(path);
    if(size > 0) {
        // The first bytes as a pattern for the rest.
        size_t split = data[0] % (size < 16 ? size : 16);
        char pattern[17];
        memcpy(pattern, data + 1, split > 0 ? split - 1 : 0);
        pattern[split > 0 ? split - 1 : 0] = '\0';
        net_glob_match(NetStr{(const char*)data + split, size - split}, pattern);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool up = false;
    if(!up) {
        bring_up();
        up = true;
    }
    fuzz_helpers(data, size);
    // Only this input's connections are tracked.
    tracked_count = 0;
    net_loopback_request(mgr, listener_id, data, size, discard, nullptr);
    // Four polls give the request, its replies and any follow-up events time to run before the
    // leftovers are closed.
    for(int pass = 0; pass < 4; pass++) net_mgr_poll(mgr, 0);
    // Whatever is left half-way (an incomplete request, an open WebSocket) ends here.
    for(size_t i = 0; i < tracked_count; i++) {
        NetConn* conn = net_mgr_find(mgr, tracked[i]);
        if(conn) net_close(conn);
    }
    net_mgr_poll(mgr, 0);
    // Apart from the listener, no connection may survive an input.
    mivo_check(net_mgr_connection_count(mgr) == 1);
    return 0;
}
