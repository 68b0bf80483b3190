/*
 * Runs the HTTP server loop on its own thread and routes each request through a linked list of
 * handlers matched by path prefix and by method bit set. Requests enter through on_event. The head
 * phase checks load and offers the request to the handlers' on_headers callbacks. The message
 * phase dispatches to file, directory or custom handlers. An upload replaces the message phase: it
 * installs hooks in the ConnectionContext kept in the connection's user area, and body chunks then
 * stream into a temporary file. API requests get access-log lines with secret query values masked,
 * and web_srv_start publishes the manager and listener id in atomics so web_server_replay can
 * inject loopback requests from other threads.
 */
#include "web_server/web_server.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "datetime/datetime.h"
#include "mivo/core/core.h"
#include "mivo_hal/mivo_hal_rtc.h"
#include "network/network.h"
#include "supervisor/sysctl.h"
#include "web_server/web_server_internal.h"

namespace {
// Wait passed to each net_mgr_poll call in the server's endless loop.
constexpr uint32_t kPollPeriodMs = 1000;
// An upload that receives no new data for this long is closed by upload_on_poll; every chunk
// pushes the deadline forward again.
constexpr uint32_t kUploadTimeoutMs = 3000;
// Share of the connection pool in use from which requests are refused before any work.
constexpr size_t kOverloadPercent = 85;

// http_connection_context reinterprets conn->data as a ConnectionContext, so the struct must fit
// inside that area.
static_assert(sizeof(ConnectionContext) <= NET_CONN_DATA_SIZE, "the context lives in the connection's user area");

// Pairs a request-line method token with its HttpMethod bit.
struct MethodName {
    const char* name;
    HttpMethod method;
};
// Parsing order and the order of "Allow:" lines.
const MethodName kMethods[] = {
    {"GET", HttpMethodGet},
    {"POST", HttpMethodPost},
    {"DELETE", HttpMethodDelete},
    {"PUT", HttpMethodPut},
    {"OPTIONS", HttpMethodOptions},
    {"HEAD", HttpMethodHead},
    {"CONNECT", HttpMethodConnect},
    {"PATCH", HttpMethodPatch},
    {"TRACE", HttpMethodTrace},
};

// Set once by the server thread when it serves; read by web_server_replay.
std::atomic<NetMgr*> server_mgr;
// Id of the listening connection; it stays zero until net_http_listen succeeds, and
// web_server_replay refuses while it is zero.
std::atomic<uint32_t> listener_id;
HttpHandlersList top_handlers; // server thread only

// Table order is search order, so the API root handler is tried before the catch-all "" directory
// handler. Because "" matches every path and the directory entry allows GET only, a non-GET
// request that no earlier handler takes ends there with 405.
const HttpHandler kTopHandlers[] = {
    http_api_root_handler,
    {"", HttpMethodGet, HttpHandlerDir, "/assets/www/", nullptr, HTTP_CORS_HEADERS, nullptr, nullptr, nullptr, nullptr},
};
} // namespace

// One list node: the handler table entry plus its context from ctx_alloc, which stays null for
// non-custom handlers or when ctx_alloc is absent.
struct HttpHandlerInstance {
    HttpHandlerInstance* next;
    const HttpHandler* handler;
    void* context;
};

// Pushes at the head, so the most recently added handler is searched first; calloc leaves context
// null unless ctx_alloc sets it.
void http_handler_add(HttpHandlersList* list, const HttpHandler* handler) {
    HttpHandlerInstance* instance = (HttpHandlerInstance*)mivo_calloc(1, sizeof(HttpHandlerInstance));
    instance->handler = handler;
    if(handler->type == HttpHandlerCustom && handler->ctx_alloc) instance->context = handler->ctx_alloc();
    instance->next = list->head;
    list->head = instance;
}

void http_handler_add_table(HttpHandlersList* list, const HttpHandler* table, size_t count) {
    // Walks the table backwards so that head insertion leaves table[0] first: for count 2,
    // table[1] is pushed and then table[0] goes in front of it.
    for(size_t i = count; i > 0; i--) http_handler_add(list, &table[i - 1]);
}

// Matches whole path segments: prefix "api" matches "api" and "api/x" but not "apix", and the
// empty prefix matches everything.
bool http_path_has_prefix(NetStr path, const char* prefix) {
    size_t len = strlen(prefix);
    if(len == 0) return true;
    if(path.len < len || memcmp(path.ptr, prefix, len) != 0) return false;
    return path.len == len || path.ptr[len] == '/';
}

namespace {
// Strips the prefix and one following '/': "api/info" under "api" gives "info", and "x" under ""
// stays "x". Only called after http_path_has_prefix matched, so path.len is at least the prefix
// length.
NetStr remaining_path(NetStr path, const char* prefix) {
    size_t len = strlen(prefix);
    NetStr rest = {path.ptr + len, path.len - len};
    if(rest.len > 0 && rest.ptr[0] == '/') {
        rest.ptr++;
        rest.len--;
    }
    return rest;
}

// HttpMethodUnknown never fits, even against HttpMethodAny, because its value 0 carries no bit.
bool method_fits(HttpMethod method, uint32_t allowed) {
    return method != HttpMethodUnknown && (allowed & (uint32_t)method) != 0;
}
} // namespace

// The first handler whose prefix matches decides. A method mismatch ends the search with 405
// rather than trying later handlers. File and Dir handlers end the search once they serve, and
// only a Custom handler returning false lets it continue. False means no handler claimed the
// request.
bool http_handle_request(
    NetStr path, HttpMethod method, HttpHandlersList* list, NetConn* conn, NetHttpMessage* message) {
    for(HttpHandlerInstance* instance = list->head; instance; instance = instance->next) {
        const HttpHandler* handler = instance->handler;
        if(!http_path_has_prefix(path, handler->uri)) continue;
        if(!method_fits(method, handler->method)) {
            http_reply_405_method_not_allowed(conn, handler->method);
            return true;
        }
        // Passes the handler's path as root, along with its custom MIME table and extra headers,
        // to the net_http serving calls.
        NetHttpServeOpts opts = {http_fs_get(), handler->path, handler->mime_types_custom, handler->extra_headers};
        switch(handler->type) {
        case HttpHandlerFile:
            net_http_serve_file(conn, message, handler->path, &opts);
            return true;
        case HttpHandlerDir:
            net_http_serve_dir(conn, message, &opts);
            return true;
        case HttpHandlerCustom:
            // A Custom handler must provide on_request; this is checked only when such a handler
            // is reached.
            mivo_check(handler->on_request != nullptr);
            if(handler->on_request(remaining_path(path, handler->uri), method, conn, message, instance->context)) {
                return true;
            }
            break;
        }
    }
    return false;
}

// Offers the parsed head only to Custom handlers that have on_headers, in list order. A method
// mismatch answers 405 and closes after sending, since the body will not be read. True means a
// handler answered or took the request over.
bool http_handle_headers(
    NetStr path, HttpMethod method, HttpHandlersList* list, NetConn* conn, NetHttpMessage* message) {
    for(HttpHandlerInstance* instance = list->head; instance; instance = instance->next) {
        const HttpHandler* handler = instance->handler;
        if(handler->type != HttpHandlerCustom || !handler->on_headers) continue;
        if(!http_path_has_prefix(path, handler->uri)) continue;
        if(!method_fits(method, handler->method)) {
            http_reply_405_method_not_allowed(conn, handler->method);
            net_close_after_send(conn);
            return true;
        }
        if(handler->on_headers(remaining_path(path, handler->uri), method, conn, message, instance->context)) {
            return true;
        }
    }
    return false;
}

// Compares the method token case-insensitively. A GET carrying Sec-WebSocket-Key becomes
// HttpMethodWebSocket, so a handler must allow that bit to accept upgrades. Unrecognised tokens
// give HttpMethodUnknown, which no handler accepts.
HttpMethod http_method_from_str(const NetHttpMessage* message) {
    for(const MethodName& entry : kMethods) {
        if(!net_str_equal_nocase(message->method, entry.name)) continue;
        if(entry.method == HttpMethodGet && net_http_get_header(message, "Sec-WebSocket-Key")) {
            return HttpMethodWebSocket;
        }
        return entry.method;
    }
    return HttpMethodUnknown;
}

void http_reply_json_error(NetConn* conn, int status, const char* error) {
    // The body is {"error":"<text>"} sent with the JSON and CORS headers.
    net_http_reply(conn, status, HTTP_JSON_HEADERS, "{\"error\":\"%s\"}\n", error);
}

void http_reply_ok(NetConn* conn) {
    net_http_reply(conn, 200, HTTP_JSON_HEADERS, HTTP_RESULT_OK);
}

// Lists the allowed methods in kMethods order, starting from the JSON header block. WebSocket has
// no token of its own, so it is listed as GET. For example, allowed GET|POST gives "Allow: GET,
// POST".
void http_reply_405_method_not_allowed(NetConn* conn, uint32_t allowed) {
    char headers[256] = HTTP_JSON_HEADERS "Allow: ";
    bool first = true;
    if(allowed & HttpMethodWebSocket) allowed |= HttpMethodGet;
    for(const MethodName& entry : kMethods) {
        if(!(allowed & (uint32_t)entry.method)) continue;
        if(!first) strcat(headers, ", ");
        strcat(headers, entry.name);
        first = false;
    }
    strcat(headers, "\r\n");
    net_http_reply(conn, 405, headers, "{\"error\":\"Method Not Allowed\"}\n");
}

void http_reply_and_close(NetConn* conn, int status, const char* error) {
    http_reply_json_error(conn, status, error);
    net_close_after_send(conn);
}

ConnectionContext* http_connection_context(NetConn* conn) {
    return (ConnectionContext*)conn->data;
}

namespace {

// Query with the values of secret variables replaced, for the log.
void masked_query(NetStr query, char* out, size_t size) {
    // Names are compared case-insensitively; a matching pair keeps its name and its value becomes
    // "***".
    static const char* const kSecret[] = {"x-api-token", "key"};
    size_t used = 0;
    size_t start = 0;
    out[0] = '\0';
    // Splits the query on '&' and copies each pair, so "a=1&key=9" becomes "a=1&key=***". A pair
    // without '=' counts its whole text as the name.
    while(start < query.len) {
        const char* amp = (const char*)memchr(query.ptr + start, '&', query.len - start);
        size_t end = amp ? (size_t)(amp - query.ptr) : query.len;
        NetStr pair = {query.ptr + start, end - start};
        const char* equal = (const char*)memchr(pair.ptr, '=', pair.len);
        NetStr name = {pair.ptr, equal ? (size_t)(equal - pair.ptr) : pair.len};
        bool secret = false;
        for(const char* s : kSecret) secret = secret || net_str_equal_nocase(name, s);
        // A separating '&' is written before every pair except the first, judged by start being
        // nonzero.
        int n = secret ? snprintf(out + used, size - used, "%s%.*s=***", start ? "&" : "", (int)name.len, name.ptr)
                       : snprintf(out + used, size - used, "%s%.*s", start ? "&" : "", (int)pair.len, pair.ptr);
        // Stops at the first truncated write. The pair that did not fit may appear cut short,
        // later pairs are dropped, and out stays terminated.
        if(n < 0 || (size_t)n >= size - used) return;
        used += (size_t)n;
        // Skips past the '&'. When end is query.len, start passes the length and the loop ends.
        start = end + 1;
    }
}

// Prefers x-request-id and falls back to x-trace-id; returns null when neither header is present.
const NetStr* request_id(const NetHttpMessage* message) {
    const NetStr* id = net_http_get_header(message, "x-request-id");
    return id ? id : net_http_get_header(message, "x-trace-id");
}

} // namespace

// A level of zero or below logs only statuses of 400 and above. Level 1 adds the request id, level
// 2 the User-Agent, and level 3 a UTC timestamp.
void http_api_log_access(NetConn* conn, const NetHttpMessage* message, int status) {
    int32_t level = sysctl_get_websrv_accesslog_level();
    if(level <= 0 && status < 400) return;
    char line[640];
    size_t used = 0;
    // Appends with snprintf and clamps used to sizeof(line) - 1 on truncation, so later calls
    // write only a terminator and the line never runs past its end.
    auto put = [&](const char* format, auto... args) {
        int n = snprintf(line + used, sizeof(line) - used, format, args...);
        if(n > 0) used = used + (size_t)n < sizeof(line) ? used + (size_t)n : sizeof(line) - 1;
    };
    const uint8_t* ip = conn->peer.octets;
    put("%u.%u.%u.%u - - ", ip[0], ip[1], ip[2], ip[3]);
    if(level >= 3) {
        // No time zone yet: the RTC's time is UTC.
        DateTime now;
        datetime_timestamp_ms_to_datetime((uint64_t)mivo_hal_rtc_get_timestamp_ms(), &now);
        char stamp[DATETIME_TIMESTAMP_TEXT_SIZE];
        datetime_format_timestamp(&now, 0, stamp, sizeof(stamp));
        put("[%s] ", stamp);
    }
    char query[256];
    masked_query(message->query, query, sizeof(query));
    // An empty method or URI prints as "-". The masked query follows a '?' only when it is
    // non-empty.
    put("\"%.*s %.*s%s%s\"", message->method.len ? (int)message->method.len : 1,
        message->method.len ? message->method.ptr : "-", message->uri.len ? (int)message->uri.len : 1,
        message->uri.len ? message->uri.ptr : "-", query[0] ? "?" : "", query);
    // A status of zero or below prints as "-".
    if(status > 0) {
        put(" %d", status);
    } else {
        put(" -");
    }
    if(level >= 2) {
        const NetStr* agent = net_http_get_header(message, "User-Agent");
        put(" \"%.*s\"", agent ? (int)agent->len : 1, agent ? agent->ptr : "-");
    }
    const NetStr* id = request_id(message);
    if(level >= 1 && id) put(" \"request-id: %.*s\"", (int)id->len, id->ptr);
    MIVO_LOG_I(HTTP_API_TAG, "%s", line);
}

namespace {

// State of one streaming upload, owned through the connection's ConnectionContext from
// http_upload_start until upload_on_close frees it. temp_path has room for path plus ".part". file
// becomes null once the upload has finished or been discarded, which turns later data and polls
// into no-ops.
struct Upload {
    File* file;
    char path[128];
    char temp_path[136];
    uint32_t deadline_tick;
    bool failed;
};

// Does nothing once the file is closed, so both the write-failure path and upload_on_close can
// call it.
void upload_discard(Upload* upload) {
    if(upload->file) {
        storage_file_close(upload->file);
        storage_file_free(upload->file);
        upload->file = nullptr;
        // The temporary file goes; the old target stays as it was.
        storage_common_remove(web_server_storage(), upload->temp_path);
    }
}

// Non-null data is a body chunk appended to the temporary file. Null data marks a complete body:
// the file is closed, renamed over the target, and the request is answered.
void upload_on_data(NetConn* conn, const void* data, size_t len, void* context) {
    Upload* upload = (Upload*)context;
    if(!upload->file) return;
    // Every chunk pushes the stall deadline forward, including one whose write then fails.
    upload->deadline_tick = mivo_get_tick() + kUploadTimeoutMs;
    if(data) {
        if(storage_file_write(upload->file, data, len) != len) {
            MIVO_LOG_E(HTTP_SRV_TAG, "Failed to write file chunk");
            upload_discard(upload);
            http_reply_and_close(conn, 500, "Failed to write file chunk");
            return;
        }
        MIVO_LOG_T(HTTP_SRV_TAG, "Wrote %zu bytes to file", len);
        return;
    }
    MIVO_LOG_D(HTTP_SRV_TAG, "Closing file after write data");
    bool closed = storage_file_close(upload->file);
    storage_file_free(upload->file);
    upload->file = nullptr;
    FS_Error renamed =
        closed ? storage_common_rename(web_server_storage(), upload->temp_path, upload->path) : FSE_INTERNAL;
    if(renamed != FSE_OK) {
        storage_common_remove(web_server_storage(), upload->temp_path);
        http_reply_and_close(conn, 500, "Failed to write file chunk");
        return;
    }
    net_http_reply(conn, 200, HTTP_JSON_HEADERS, HTTP_RESULT_OK);
    net_close_after_send(conn);
}

void upload_on_poll(NetConn* conn, void* context) {
    Upload* upload = (Upload*)context;
    // The signed difference keeps the test correct across tick wraparound: the deadline has passed
    // once now minus deadline is zero or positive.
    if(upload->file && (int32_t)(mivo_get_tick() - upload->deadline_tick) >= 0) {
        MIVO_LOG_E(HTTP_SRV_TAG, "Connection data timeout (%lu)", (unsigned long)conn->id);
        net_close(conn);
    }
}

// Runs on every close, whether after success, failure or timeout. Discarding removes the temporary
// file only if it was still open. The hooks are then cleared so the connection's area holds no
// pointer to the freed upload.
void upload_on_close(NetConn* conn, void* context) {
    Upload* upload = (Upload*)context;
    upload_discard(upload);
    mivo_free(upload);
    *http_connection_context(conn) = ConnectionContext{};
}

// The parent directory of `path` (one level), created when missing.
void ensure_parent(const char* path) {
    char parent[128];
    const char* slash = strrchr(path, '/');
    // A path with no '/', or whose last '/' is its first character, has no parent to create; a
    // parent of 128 bytes or more is skipped.
    if(!slash || slash == path) return;
    size_t len = (size_t)(slash - path);
    if(len >= sizeof(parent)) return;
    memcpy(parent, path, len);
    parent[len] = '\0';
    if(!storage_dir_exists(web_server_storage(), parent)) storage_common_mkdir(web_server_storage(), parent);
}

} // namespace

// Create-always truncates any old ".part" file left behind. Once the hooks are installed,
// net_http_stream_body makes the body arrive as chunk events that on_event routes to
// upload_on_data. If the file cannot be opened, the request is answered with 500 and closed.
void http_upload_start(NetConn* conn, NetHttpMessage* message, const char* path) {
    (void)message;
    Upload* upload = (Upload*)mivo_calloc(1, sizeof(Upload));
    snprintf(upload->path, sizeof(upload->path), "%s", path);
    snprintf(upload->temp_path, sizeof(upload->temp_path), "%s.part", path);
    ensure_parent(path);
    upload->file = storage_file_alloc(web_server_storage());
    if(!storage_file_open(
           upload->file, upload->temp_path, FSAM_WRITE, (FS_OpenMode)(FSOM_CREATE_ALWAYS | FSOM_NONBLOCKING))) {
        storage_file_free(upload->file);
        mivo_free(upload);
        http_reply_and_close(conn, 500, "Failed to open file for writing");
        return;
    }
    upload->deadline_tick = mivo_get_tick() + kUploadTimeoutMs;
    ConnectionContext* cc = http_connection_context(conn);
    cc->on_data = upload_on_data;
    cc->on_poll = upload_on_poll;
    cc->on_close = upload_on_close;
    cc->context = upload;
    net_http_stream_body(conn);
}

namespace {

// Compares percentages without division: with a pool of 20 connections, 17 in use gives 1700 >=
// 1700, and the request is refused.
bool overloaded(NetMgr* mgr) {
    return net_mgr_connection_count(mgr) * 100U >= NET_MGR_MAX_CONNECTIONS * kOverloadPercent;
}

// Drops one leading '/' so that handler prefixes are written without it.
NetStr request_path(const NetHttpMessage* message) {
    NetStr path = message->uri;
    if(path.len > 0 && path.ptr[0] == '/') {
        path.ptr++;
        path.len--;
    }
    return path;
}

// Routes connection events. Once an upload has installed hooks in the connection context, chunks,
// the end of the message, polls and the close go to those hooks instead of the handler list.
void on_event(NetConn* conn, NetEvent event, void* ev_data, void*) {
    ConnectionContext* cc = http_connection_context(conn);
    NetHttpMessage* message = (NetHttpMessage*)ev_data;
    switch(event) {
    case NetEventHttpHead:
        // Checked at the head, so an overloaded server refuses before the body is read; the
        // refusal is always logged.
        if(overloaded(conn->mgr)) {
            http_api_log_access(conn, message, 508);
            http_reply_and_close(conn, 508, "Resource Limit Reached");
            return;
        }
        // The result is ignored: a head that no handler claims just waits for the complete
        // message.
        http_handle_headers(request_path(message), http_method_from_str(message), &top_handlers, conn, message);
        break;
    case NetEventHttpChunk:
        if(cc->on_data) {
            // For chunk events ev_data is the chunk rather than a message.
            NetStr* chunk = (NetStr*)ev_data;
            cc->on_data(conn, chunk->ptr, chunk->len, cc->context);
        }
        break;
    case NetEventHttpMsg:
        if(cc->on_data) {
            // Null data tells the upload hook to finalize, and the request is not routed through
            // the handlers again.
            cc->on_data(conn, nullptr, 0, cc->context);
            break;
        }
        if(!http_handle_request(request_path(message), http_method_from_str(message), &top_handlers, conn, message)) {
            http_reply_json_error(conn, 400, "Bad Request");
        }
        // Only paths under "api" are logged, with whatever status the connection has sent.
        if(http_path_has_prefix(request_path(message), "api")) {
            http_api_log_access(conn, message, net_http_reply_status(conn));
        }
        break;
    case NetEventPoll:
        if(cc->on_poll) cc->on_poll(conn, cc->context);
        break;
    case NetEventClose:
        if(cc->on_close) cc->on_close(conn, cc->context);
        break;
    default:
        break;
    }
}

} // namespace

int32_t web_srv_start(void* p) {
    (void)p;
    mivo_record_open(NETWORK_RECORD);
    network_init_current_thread();
    web_server_storage();
    NetMgr* mgr = net_mgr_alloc();
    // Handlers are registered before listening, so no request can arrive while the list is empty.
    http_handler_add_table(&top_handlers, kTopHandlers, MIVO_COUNT_OF(kTopHandlers));
    NetConn* listener = net_http_listen(mgr, WEB_SERVER_DEVICE_PORT, on_event, nullptr);
    if(!listener) {
        MIVO_LOG_E(WEB_SERVER_TAG, "Cannot listen on port %u", WEB_SERVER_DEVICE_PORT);
    } else {
        listener_id = listener->id;
        MIVO_LOG_I(WEB_SERVER_TAG, "Listening on port %u", WEB_SERVER_DEVICE_PORT);
    }
    // Published even when listening failed; listener_id then stays zero and replay is refused.
    server_mgr = mgr;
    while(true) net_mgr_poll(mgr, kPollPeriodMs);
    return 0;
}

NetMgr* web_srv_get_mgr(void) {
    return server_mgr;
}

void web_server_get_api_version(char* out, size_t size) {
    snprintf(out, size, "%u.%u.%u", WEB_SERVER_API_VERSION_MAJOR, WEB_SERVER_API_VERSION_MINOR,
        WEB_SERVER_API_VERSION_PATCH);
}

// Reads each atomic once and returns false before the manager is published or when listening
// failed.
bool web_server_replay(const void* request, size_t len, NetLoopbackSink sink, void* context) {
    NetMgr* mgr = server_mgr;
    if(!mgr || listener_id == 0) return false;
    return net_loopback_request(mgr, listener_id, request, len, sink, context);
}
