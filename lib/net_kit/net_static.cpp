/*
 * Serves static files over HTTP from the file system that `opts->fs` provides. net_http_serve_dir
 * turns a request URI into a path under a root directory and falls back to index.html for
 * directories. net_http_serve_file serves a path it is given directly. Both stat the path first
 * and pass its size and modification time to serve_found. serve_found builds an ETag from those
 * two values and answers 304 when If-None-Match carries it; otherwise it opens the file, writes a
 * 200 head with the type from net_http_mime_type, and hands the open file to net_http_start_file
 * to stream the body.
 */
#include <stdio.h>
#include <string.h>

#include "net_kit/net_http.h"
#include "net_kit/net_http_internal.h"

namespace {
constexpr size_t kPathSize = 256;

// Built-in types, matched case-insensitively and consulted only after any list the caller passes.
const char* const kMimeTypes[][2] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"xml", "text/xml; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"ico", "image/x-icon"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"wasm", "application/wasm"},
    {"gz", "application/gzip"},
    {"pdf", "application/pdf"},
};

// The extension of a name (after its last '.'), empty when it has none.
NetStr extension(const char* name) {
    // Only the last path component is searched, so "v1.2/readme" has no extension while "a.tar.gz"
    // gives "gz".
    const char* slash = strrchr(name, '/');
    const char* base = slash ? slash + 1 : name;
    const char* dot = strrchr(base, '.');
    return dot ? net_str(dot + 1) : NetStr{"", 0};
}

// Looks `ext` up in a list "ext=type,ext=type" ("*" matches every extension).
bool find_in_list(const char* list, NetStr ext, NetStr* type) {
    // Keys compare case-sensitively, entries without '=' are skipped, and an empty extension
    // matches only "*". The type returned points into `list`. Example: "js=text/x,*=text/plain"
    // with ext "css" skips "js" (length 2, not 3) and answers "text/plain".
    const char* p = list;
    while(p && *p) {
        const char* comma = strchr(p, ',');
        const char* end = comma ? comma : p + strlen(p);
        const char* equal = (const char*)memchr(p, '=', (size_t)(end - p));
        if(equal) {
            NetStr key = {p, (size_t)(equal - p)};
            if(net_str_equal(key, "*") ||
                (key.len == ext.len && ext.len > 0 && strncmp(key.ptr, ext.ptr, ext.len) == 0)) {
                *type = NetStr{equal + 1, (size_t)(end - equal - 1)};
                return true;
            }
        }
        p = comma ? comma + 1 : nullptr;
    }
    return false;
}

void serve_found(NetConn* conn, const NetHttpMessage* message, const char* path, uint64_t size, uint32_t mtime,
    const NetHttpServeOpts* opts) {
    char etag[48];
    // The tag is the quoted hex mtime and size. For example, mtime 0x5f and 1024 bytes give
    // "5f.400" in quotes. At most 36 characters are needed, which fits the 48-byte buffer.
    snprintf(etag, sizeof(etag), "\"%lx.%llx\"", (unsigned long)mtime, (unsigned long long)size);
    const char* extra = opts->extra_headers ? opts->extra_headers : "";
    const NetStr* match = net_http_get_header(message, "If-None-Match");
    // The comparison is exact, so a header that lists several tags gets a full reply.
    if(match && net_str_equal(*match, etag)) {
        net_http_set_status(conn, 304);
        // `extra` goes right before Content-Length, so every header in it must end in \r\n.
        net_printf(conn, "HTTP/1.1 304 Not Modified\r\nETag: %s\r\n%sContent-Length: 0\r\n\r\n", etag, extra);
        return;
    }
    void* file = opts->fs->open(path, NetFsRead);
    if(!file) {
        net_http_reply(conn, 404, nullptr, "Not found\n");
        return;
    }
    NetStr type = net_http_mime_type(path, opts->mime_types);
    net_http_set_status(conn, 200);
    net_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: %.*s\r\nETag: %s\r\n%sContent-Length: %llu\r\n\r\n",
        (int)type.len, type.ptr, etag, extra, (unsigned long long)size);
    // The open file goes to net_http_start_file, which sends `size` body bytes after the head.
    net_http_start_file(conn, opts->fs, file, size);
}
} // namespace

NetStr net_http_mime_type(const char* name, const char* extra) {
    NetStr ext = extension(name);
    NetStr type;
    // The caller's list wins over the built-in table.
    if(extra && find_in_list(extra, ext, &type)) return type;
    for(const auto& row : kMimeTypes) {
        if(net_str_equal_nocase(ext, row[0])) return net_str(row[1]);
    }
    return net_str("application/octet-stream");
}

void net_http_serve_file(NetConn* conn, const NetHttpMessage* message, const char* path, const NetHttpServeOpts* opts) {
    uint64_t size = 0;
    uint32_t mtime = 0;
    int flags = opts->fs->stat(path, &size, &mtime);
    // Flags 0 means stat found nothing; directories are not served by this path.
    if(flags == 0 || (flags & NetFsDir)) {
        net_http_reply(conn, 404, nullptr, "Not found\n");
        return;
    }
    serve_found(conn, message, path, size, mtime, opts);
}

void net_http_serve_dir(NetConn* conn, const NetHttpMessage* message, const NetHttpServeOpts* opts) {
    char uri[kPathSize];
    int length = net_url_decode(message->uri, uri, sizeof(uri), false);
    // A decoded NUL would cut the path short of what was checked.
    if(length < 0 || strlen(uri) != (size_t)length || !net_path_normalize(uri)) {
        net_http_reply(conn, 400, nullptr, "Bad path\n");
        return;
    }
    char path[kPathSize + 64];
    size_t root_len = strlen(opts->root_dir);
    while(root_len > 0 && opts->root_dir[root_len - 1] == '/') root_len--;
    // For uri "/" (uri[1] is NUL) nothing is appended, which leaves the root itself; its stat then
    // finds a directory and falls back to index.html.
    int written = snprintf(path, sizeof(path), "%.*s%s", (int)root_len, opts->root_dir, uri[1] ? uri : "");
    // Twelve bytes stay free for "/index.html" and its NUL. With 320 bytes, at most 307 are
    // written, so the append below always fits.
    if(written < 0 || (size_t)written >= sizeof(path) - 12) {
        net_http_reply(conn, 414, nullptr, "Path too long\n");
        return;
    }
    uint64_t size = 0;
    uint32_t mtime = 0;
    int flags = opts->fs->stat(path, &size, &mtime);
    // A directory is replaced by its index.html, and the second stat decides between serving and
    // 404.
    if(flags & NetFsDir) {
        snprintf(path + written, sizeof(path) - (size_t)written, "/index.html");
        flags = opts->fs->stat(path, &size, &mtime);
    }
    if(flags == 0 || (flags & NetFsDir)) {
        net_http_reply(conn, 404, nullptr, "Not found\n");
        return;
    }
    serve_found(conn, message, path, size, mtime, opts);
}
