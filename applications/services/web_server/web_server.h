// The web server: the local JSON API under "/api" and the web application's static
// files, on device port 80 of every interface and on the in-process loopback. All
// connection handling, every handler callback included, runs on the "WebSrv"
// thread; other threads reach a connection only through net_wakeup on
// web_srv_get_mgr(), and replay requests through web_server_replay.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "net_kit/net_http.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WEB_SERVER_DEVICE_PORT 80U

#define WEB_SERVER_API_VERSION_MAJOR 22U
#define WEB_SERVER_API_VERSION_MINOR 0U
#define WEB_SERVER_API_VERSION_PATCH 0U

// Header block of JSON replies, and the same without the content type (static
// files, downloads, pre-flight answers).
#define HTTP_CORS_HEADERS                                                                                              \
    "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, POST, PUT, DELETE\r\n"                       \
    "Access-Control-Allow-Headers: *\r\n"
#define HTTP_JSON_HEADERS HTTP_CORS_HEADERS "Content-Type: application/json\r\n"
#define HTTP_RESULT_OK "{\"result\":\"OK\"}\n"

typedef enum {
    HttpMethodUnknown = 0,
    HttpMethodGet = 1,
    HttpMethodHead = 2,
    HttpMethodPost = 4,
    HttpMethodPut = 8,
    HttpMethodDelete = 16,
    HttpMethodConnect = 32,
    HttpMethodOptions = 64,
    HttpMethodTrace = 128,
    HttpMethodPatch = 256,
    HttpMethodWebSocket = 512,
    HttpMethodAny = 0xFFFFFFFF,
} HttpMethod;

typedef enum {
    HttpHandlerCustom = 0,
    HttpHandlerFile = 1,
    HttpHandlerDir = 2,
} HttpHandlerType;

// Both phases get the path left after the handler's prefix (and one '/'); true
// when the handler answered or took the request over.
typedef bool (*HttpHandlerCallback)(
    NetStr path, HttpMethod method, NetConn* conn, NetHttpMessage* message, void* context);

typedef struct {
    const char* uri; // prefix at its level, without a leading '/'; "" matches all
    uint32_t method; // HttpMethod set
    HttpHandlerType type;
    // File and Dir: the file served, or the root directory.
    const char* path;
    const char* mime_types_custom;
    const char* extra_headers;
    // Custom.
    void* (*ctx_alloc)(void);
    void (*ctx_free)(void* context);
    HttpHandlerCallback on_request; // the body is complete
    HttpHandlerCallback on_headers; // optional: as soon as the head is parsed
} HttpHandler;

typedef struct HttpHandlerInstance HttpHandlerInstance;
typedef struct {
    HttpHandlerInstance* head;
} HttpHandlersList;

// Links a handler at the head of the list (ctx_alloc runs now).
void http_handler_add(HttpHandlersList* list, const HttpHandler* handler);
// Adds a table so that the list is searched in table order.
void http_handler_add_table(HttpHandlersList* list, const HttpHandler* table, size_t count);

bool http_handle_request(
    NetStr path, HttpMethod method, HttpHandlersList* list, NetConn* conn, NetHttpMessage* message);
bool http_handle_headers(
    NetStr path, HttpMethod method, HttpHandlersList* list, NetConn* conn, NetHttpMessage* message);

// Whether `path` lies under `prefix`: equal, or followed by '/' ("" takes all).
bool http_path_has_prefix(NetStr path, const char* prefix);
HttpMethod http_method_from_str(const NetHttpMessage* message);

void http_reply_json_error(NetConn* conn, int status, const char* error);
void http_reply_ok(NetConn* conn);
void http_reply_405_method_not_allowed(NetConn* conn, uint32_t allowed);
// An early reply: the request's body is not read, the connection ends after it.
void http_reply_and_close(NetConn* conn, int status, const char* error);

// Turns the rest of the request into a streaming upload into `path`: written to a
// temporary file beside it and renamed over it only once complete; a stalled or
// failed upload leaves the old file as it was. Answers the request itself.
void http_upload_start(NetConn* conn, NetHttpMessage* message, const char* path);

// One access-log line for an answered API request (level from system control).
void http_api_log_access(NetConn* conn, const NetHttpMessage* message, int status);

// The connection's user area as the server's handlers use it. Upload data is the
// decoded body; null data means the body is complete.
typedef struct {
    void (*on_data)(NetConn* conn, const void* data, size_t len, void* context);
    void (*on_poll)(NetConn* conn, void* context);
    void (*on_close)(NetConn* conn, void* context);
    void* context;
} ConnectionContext;

ConnectionContext* http_connection_context(NetConn* conn);

// The file-system binding static files and downloads go through.
const NetFs* http_fs_get(void);

// Service entry (thread "WebSrv", application id "web_server").
int32_t web_srv_start(void* p);
NetMgr* web_srv_get_mgr(void);
// "22.0.0" into `out`.
void web_server_get_api_version(char* out, size_t size);

// Any thread: replays a raw HTTP request over the device's own loopback; the reply
// reaches `sink` on the server thread, ending with a call with null data. False
// when the server is not running or memory ran out.
bool web_server_replay(const void* request, size_t len, NetLoopbackSink sink, void* context);

#ifdef __cplusplus
}
#endif
