// HTTP/1.1 server side of the networking kit: request parsing (keep-alive,
// pipelining, chunked bodies, 100-continue), replies, query variables, glob
// matching and static files over a file-system table. Runs on the manager's thread.
#pragma once

#include "net_kit/net_kit.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NET_HTTP_MAX_HEADERS 40U
// A request head longer than this is answered 431.
#define NET_HTTP_HEAD_LIMIT 8192U
// A connection must complete a request head this long after it opened or its last
// request ended: a partial head is answered 408, an idle connection just closed.
// Keeps slow or idle clients from holding the connection pool.
#define NET_HTTP_HEAD_TIMEOUT_MS 10000U
// A buffered request body longer than this is answered 413; streamed bodies have
// no cap of their own.
#define NET_HTTP_BODY_CAP (64U * 1024U)

typedef struct {
    NetStr name;
    NetStr value;
} NetHttpHeader;

// Views into the connection's buffers, valid during the event that carries it.
typedef struct {
    NetStr method; // as sent
    NetStr uri;    // the path, without the query
    NetStr query;  // without the '?'
    NetStr proto;  // "HTTP/1.1"
    NetHttpHeader headers[NET_HTTP_MAX_HEADERS];
    size_t header_count;
    NetStr body;             // complete in NetEventHttpMsg of buffered bodies
    uint64_t content_length; // declared length; 0 when none
    bool chunked;
    bool keep_alive;
} NetHttpMessage;

// A listener whose connections speak HTTP: `fn` sees NetEventHttpHead and
// NetEventHttpMsg for each request, in order, also when they come pipelined.
NetConn* net_http_listen(NetMgr* mgr, uint16_t device_port, NetHandler fn, void* fn_data);

// The value of a header (any case), or null.
const NetStr* net_http_get_header(const NetHttpMessage* message, const char* name);

// From NetEventHttpHead: the body arrives as NetEventHttpChunk events (decoded when
// chunked), then NetEventHttpMsg with an empty body.
void net_http_stream_body(NetConn* conn);
// From NetEventHttpHead: no more HTTP processing; what follows the head is left in
// `recv` and arrives as NetEventRead.
void net_http_takeover(NetConn* conn);

// The status of the reply queued for the current request, or -1 while none is.
int net_http_reply_status(const NetConn* conn);

// A complete reply: status line, `headers` (each line ending "\r\n", may be null),
// Content-Length and the formatted body. Replies to HEAD requests carry no body.
void net_http_reply(NetConn* conn, int status, const char* headers, const char* body_format, ...)
    __attribute__((format(printf, 4, 5)));
const char* net_http_status_text(int status);

// Escapes `len` bytes for use inside a JSON string into `out` (always terminated);
// returns the length the whole escape needs, which may be `size` or more.
size_t net_json_escape(const char* text, size_t len, char* out, size_t size);

typedef enum {
    NetHttpVarMissing = -1,
    NetHttpVarTooLong = -2,
    NetHttpVarBadEncoding = -3,
} NetHttpVarStatus;
// URL-decodes variable `name` of a query into `out` (terminated); its length, or a
// NetHttpVarStatus. A value that does not fit counts as too long.
int net_http_get_var(NetStr query, const char* name, char* out, size_t size);
// URL-decodes `in` into `out` (terminated); its length or NetHttpVarTooLong /
// NetHttpVarBadEncoding. '+' stays '+' unless `plus_is_space`.
int net_url_decode(NetStr in, char* out, size_t size, bool plus_is_space);

// '?' one character, '*' any run without '/', '#' any run at all.
bool net_glob_match(NetStr text, const char* pattern);

// Cleans an absolute path in place: repeated and trailing '/' and "." components go;
// false (path untouched otherwise) when a ".." component or a NUL would leave the root.
bool net_path_normalize(char* path);

// The file-system table static files are served through.
typedef enum {
    NetFsRead = 1,
    NetFsWrite = 2,
    NetFsDir = 4,
} NetFsFlags;

typedef struct {
    // NetFsFlags of the entry, 0 when it does not exist.
    int (*stat)(const char* path, uint64_t* size, uint32_t* mtime);
    void (*list)(const char* path, void (*fn)(const char* name, void* arg), void* arg);
    void* (*open)(const char* path, int flags); // NetFsRead or NetFsWrite; null on failure
    void (*close)(void* fd);
    size_t (*read)(void* fd, void* buf, size_t len);
    size_t (*write)(void* fd, const void* buf, size_t len);
    bool (*seek)(void* fd, uint64_t offset);
    bool (*rename)(const char* from, const char* to);
    bool (*remove)(const char* path);
    bool (*mkdir)(const char* path);
} NetFs;

typedef struct {
    const NetFs* fs;
    const char* root_dir;      // for directories: the root the URI is resolved under
    const char* mime_types;    // extra "ext=type,ext=type"; "*=type" matches every name
    const char* extra_headers; // header lines, each ending "\r\n"; may be null
} NetHttpServeOpts;

// Serves the URI of `message` from `opts->root_dir` (index.html for directories,
// ETag and 304, 404 for what is absent, 400 for paths that leave the root).
void net_http_serve_dir(NetConn* conn, const NetHttpMessage* message, const NetHttpServeOpts* opts);
// Serves one file (404 when it is absent).
void net_http_serve_file(NetConn* conn, const NetHttpMessage* message, const char* path, const NetHttpServeOpts* opts);
// The MIME type of a file name: `extra` first, then the built-in table.
NetStr net_http_mime_type(const char* name, const char* extra);

#ifdef __cplusplus
}
#endif
