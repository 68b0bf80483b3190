// The storage group of the API and the file-system binding static files and
// downloads go through, both over the storage service.
#include <stdio.h>
#include <string.h>

#include "mivo/core/core.h"
#include "web_server/web_server_internal.h"

#define TAG "HttpStorage"

namespace {
constexpr size_t kPathVarSize = 64; // 63 characters and the terminator
// Directory entry names are read into buffers of this size.
constexpr size_t kNameSize = 256;

// A shorthand for the storage record that web_server_storage opens once.
Storage* storage() {
    return web_server_storage();
}

// Binding.

int fs_stat(const char* path, uint64_t* size, uint32_t* mtime) {
    // Returns 0 when the path cannot be stat'ed. Otherwise every entry is reported as both
    // readable and writable, with NetFsDir added for directories. The mtime stays 0 if the
    // timestamp cannot be read.
    FileInfo info = {};
    if(storage_common_stat(storage(), path, &info) != FSE_OK) return 0;
    *size = info.size;
    *mtime = 0;
    storage_common_timestamp(storage(), path, mtime);
    return NetFsRead | NetFsWrite | ((info.flags & FSF_DIRECTORY) ? NetFsDir : 0);
}

// Each name is passed to `fn` from the same buffer, which the next read overwrites. The directory
// handle is closed and freed even when opening fails.
void fs_list(const char* path, void (*fn)(const char* name, void* arg), void* arg) {
    File* dir = storage_file_alloc(storage());
    if(storage_dir_open(dir, path)) {
        FileInfo info;
        char name[kNameSize];
        while(storage_dir_read(dir, &info, name, sizeof(name) - 1)) fn(name, arg);
    }
    storage_dir_close(dir);
    storage_file_free(dir);
}

// Writing opens read-write in append mode without blocking, while reading requires an existing
// file. On failure the handle is closed and freed, and null is returned.
void* fs_open(const char* path, int flags) {
    File* file = storage_file_alloc(storage());
    bool opened = (flags & NetFsWrite) ? storage_file_open(file, path, FSAM_READ_WRITE,
                                             (FS_OpenMode)(FSOM_OPEN_APPEND | FSOM_NONBLOCKING))
                                       : storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING);
    if(opened) return file;
    storage_file_close(file);
    storage_file_free(file);
    return nullptr;
}

void fs_close(void* fd) {
    storage_file_close((File*)fd);
    storage_file_free((File*)fd);
}

size_t fs_read(void* fd, void* buf, size_t len) {
    return storage_file_read((File*)fd, buf, len);
}

size_t fs_write(void* fd, const void* buf, size_t len) {
    return storage_file_write((File*)fd, buf, len);
}

bool fs_seek(void* fd, uint64_t offset) {
    // Offsets above UINT32_MAX fail here, because the storage seek takes a 32-bit position.
    return offset <= UINT32_MAX && storage_file_seek((File*)fd, (uint32_t)offset, true);
}

bool fs_rename(const char* from, const char* to) {
    MIVO_LOG_D(TAG, "fs_rename: %s -> %s", from, to);
    return storage_common_rename(storage(), from, to) == FSE_OK;
}

bool fs_remove(const char* path) {
    MIVO_LOG_D(TAG, "fs_remove: %s", path);
    return storage_common_remove(storage(), path) == FSE_OK;
}

bool fs_mkdir(const char* path) {
    MIVO_LOG_D(TAG, "fs_mkdir: %s", path);
    return storage_common_mkdir(storage(), path) == FSE_OK;
}

// The members are given in the positional order of NetFs.
const NetFs kFs = {fs_stat, fs_list, fs_open, fs_close, fs_read, fs_write, fs_seek, fs_rename, fs_remove, fs_mkdir};

} // namespace

const NetFs* http_fs_get(void) {
    return &kFs;
}

// Rejects empty paths and paths of 64 or more characters (or ones that do not fit `size`) with
// 400. It copies the path, drops one trailing slash except on "/", normalizes it, and then
// requires "ext" as the first whole segment. For example, "/ext//a/./b" becomes "/ext/a/b", while
// "/extX" gets 400. Paths under "/ext/apps_data" get 403 instead.
int http_storage_check_path(const char* raw, char* out, size_t size) {
    size_t len = strlen(raw);
    if(len == 0 || len >= kPathVarSize || len >= size) return 400;
    memcpy(out, raw, len + 1);
    if(len > 1 && out[len - 1] == '/') out[--len] = '\0';
    if(!net_path_normalize(out)) return 400;
    // out + 1 skips the leading slash. The length was checked to be at least one, so this stays
    // inside the string.
    if(!http_path_has_prefix(net_str(out + 1), "ext")) return 400;
    // Every service's settings and secrets live here; the API does not reach them.
    if(http_path_has_prefix(net_str(out + 1), "ext/apps_data")) return 403;
    return 0;
}

namespace {

// The checked "path" (or another) variable; false after answering the error.
bool path_var(NetConn* conn, NetHttpMessage* message, const char* name, char* out, bool close_on_error) {
    char raw[kPathVarSize];
    int status = 400;
    if(net_http_get_var(message->query, name, raw, sizeof(raw)) > 0) {
        status = http_storage_check_path(raw, out, kPathVarSize);
    }
    if(status == 0) return true;
    const char* error = status == 403 ? "Forbidden" : "Bad Request";
    if(close_on_error) {
        http_reply_and_close(conn, status, error);
    } else {
        http_reply_json_error(conn, status, error);
    }
    return false;
}

bool status_on_request(NetStr path, HttpMethod, NetConn* conn, NetHttpMessage*, void*) {
    if(path.len != 0) return false;
    uint64_t total = 0, free_bytes = 0;
    // Usage is total minus free on the external partition. A failed query answers 400.
    if(storage_common_fs_info(storage(), STORAGE_EXT_PATH_PREFIX, &total, &free_bytes, nullptr) != FSE_OK) {
        http_reply_json_error(conn, 400, "Bad Request");
        return true;
    }
    net_http_reply(conn, 200, HTTP_JSON_HEADERS, "{\"used_bytes\":%llu,\"free_bytes\":%llu,\"total_bytes\":%llu}\n",
        (unsigned long long)(total - free_bytes), (unsigned long long)free_bytes, (unsigned long long)total);
    return true;
}

bool list_on_request(NetStr path, HttpMethod, NetConn* conn, NetHttpMessage* message, void*) {
    if(path.len != 0) return false;
    char dir_path[kPathVarSize];
    if(!path_var(conn, message, "path", dir_path, false)) return true;
    File* dir = storage_file_alloc(storage());
    if(!storage_dir_open(dir, dir_path)) {
        storage_dir_close(dir);
        storage_file_free(dir);
        http_reply_json_error(conn, 400, "Bad Request");
        return true;
    }
    // Entries are collected into a growing buffer. `first` puts commas between entries, so an
    // empty directory gives {"list":[]}.
    NetBuf list = {};
    FileInfo info;
    char name[kNameSize];
    // JSON escaping can turn one byte into six characters, so the buffer is six names long.
    // `entry` adds room for the fixed text and the size.
    char escaped[kNameSize * 6];
    char entry[sizeof(escaped) + 64];
    bool first = true;
    while(storage_dir_read(dir, &info, name, sizeof(name) - 1)) {
        net_json_escape(name, strlen(name), escaped, sizeof(escaped));
        // For example, a 12-byte file "a.txt" after an earlier entry gives
        // ,{"type":"file","name":"a.txt","size":12}.
        int n = (info.flags & FSF_DIRECTORY)
                    ? snprintf(entry, sizeof(entry), "%s{\"type\":\"dir\",\"name\":\"%s\"}", first ? "" : ",", escaped)
                    : snprintf(entry, sizeof(entry), "%s{\"type\":\"file\",\"name\":\"%s\",\"size\":%llu}",
                          first ? "" : ",", escaped, (unsigned long long)info.size);
        net_buf_append(&list, entry, (size_t)n);
        first = false;
    }
    storage_dir_close(dir);
    storage_file_free(dir);
    net_http_reply(
        conn, 200, HTTP_JSON_HEADERS, "{\"list\":[%.*s]}\n", (int)list.len, list.buf ? (const char*)list.buf : "");
    net_buf_free(&list);
    return true;
}

bool read_on_request(NetStr path, HttpMethod, NetConn* conn, NetHttpMessage* message, void*) {
    if(path.len != 0) return false;
    char file_path[kPathVarSize];
    if(!path_var(conn, message, "path", file_path, false)) return true;
    FileInfo info = {};
    // Only an existing path that is not a directory can be read.
    if(storage_common_stat(storage(), file_path, &info) != FSE_OK || (info.flags & FSF_DIRECTORY)) {
        http_reply_json_error(conn, 400, "Bad Request");
        return true;
    }
    // Checked paths always start with '/', so strrchr finds one, and the base name is the part
    // after the last slash.
    const char* base = strrchr(file_path, '/') + 1;
    char escaped[kPathVarSize * 6];
    net_json_escape(base, strlen(base), escaped, sizeof(escaped));
    char headers[sizeof(escaped) + 256];
    snprintf(
        headers, sizeof(headers), "Content-Disposition: attachment; filename=\"%s\"\r\n" HTTP_CORS_HEADERS, escaped);
    // Every file is served as application/octet-stream through the storage binding, with the
    // escaped base name as the download name.
    NetHttpServeOpts opts = {http_fs_get(), nullptr, "*=application/octet-stream", headers};
    net_http_serve_file(conn, message, file_path, &opts);
    return true;
}

bool write_on_headers(NetStr path, HttpMethod, NetConn* conn, NetHttpMessage* message, void*) {
    if(path.len != 0) return false;
    char file_path[kPathVarSize];
    // The path is checked at head stage, and the upload begins there, so the body streams straight
    // into the file.
    if(path_var(conn, message, "path", file_path, true)) http_upload_start(conn, message, file_path);
    return true;
}

bool mkdir_on_request(NetStr path, HttpMethod, NetConn* conn, NetHttpMessage* message, void*) {
    if(path.len != 0) return false;
    char dir_path[kPathVarSize];
    if(!path_var(conn, message, "path", dir_path, false)) return true;
    if(storage_common_mkdir(storage(), dir_path) != FSE_OK) {
        http_reply_json_error(conn, 400, "Bad Request");
        return true;
    }
    http_reply_ok(conn);
    return true;
}

bool rename_on_request(NetStr path, HttpMethod, NetConn* conn, NetHttpMessage* message, void*) {
    if(path.len != 0) return false;
    char from[kPathVarSize], to[kPathVarSize];
    if(!path_var(conn, message, "path", from, false) || !path_var(conn, message, "new_path", to, false)) return true;
    // Both paths pass the same checks, so the target also stays under "/ext" and outside the
    // service data. The partition root itself cannot be renamed.
    if(strcmp(from, STORAGE_EXT_PATH_PREFIX) == 0 || storage_common_rename(storage(), from, to) != FSE_OK) {
        http_reply_json_error(conn, 400, "Bad Request");
        return true;
    }
    http_reply_ok(conn);
    return true;
}

bool remove_on_request(NetStr path, HttpMethod, NetConn* conn, NetHttpMessage* message, void*) {
    if(path.len != 0) return false;
    char target[kPathVarSize];
    if(!path_var(conn, message, "path", target, false)) return true;
    // The partition itself is not a thing to remove.
    if(strcmp(target, STORAGE_EXT_PATH_PREFIX) == 0 || !storage_simply_remove_recursive(storage(), target)) {
        http_reply_json_error(conn, 400, "Bad Request");
        return true;
    }
    http_reply_ok(conn);
    return true;
}

// The write entry is handled entirely at head stage, so its request callback never claims
// anything.
bool declined(NetStr, HttpMethod, NetConn*, NetHttpMessage*, void*) {
    return false;
}

const HttpHandler kStorageHandlers[] = {
    {"status", HttpMethodGet, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, status_on_request,
        nullptr},
    {"list", HttpMethodGet, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, list_on_request, nullptr},
    {"read", HttpMethodGet, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, read_on_request, nullptr},
    // Answered from the head: the body streams into the file.
    {"write", HttpMethodPost, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, declined,
        write_on_headers},
    {"mkdir", HttpMethodPost, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, mkdir_on_request,
        nullptr},
    {"rename", HttpMethodPost, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, rename_on_request,
        nullptr},
    {"remove", HttpMethodDelete, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, remove_on_request,
        nullptr},
};

// The handler list becomes the group's context. Both callbacks search it with the path left after
// "storage".
void* storage_ctx_alloc(void) {
    HttpHandlersList* list = (HttpHandlersList*)mivo_calloc(1, sizeof(HttpHandlersList));
    http_handler_add_table(list, kStorageHandlers, MIVO_COUNT_OF(kStorageHandlers));
    return list;
}

bool storage_on_request(NetStr path, HttpMethod method, NetConn* conn, NetHttpMessage* message, void* context) {
    return http_handle_request(path, method, (HttpHandlersList*)context, conn, message);
}

bool storage_on_headers(NetStr path, HttpMethod method, NetConn* conn, NetHttpMessage* message, void* context) {
    return http_handle_headers(path, method, (HttpHandlersList*)context, conn, message);
}

} // namespace

const HttpHandler http_api_storage_handler = {"storage", HttpMethodAny, HttpHandlerCustom, nullptr, nullptr, nullptr,
    storage_ctx_alloc, nullptr, storage_on_request, storage_on_headers};

Storage* web_server_storage(void) {
    // The record is opened on the first call and held from then on. Every later call returns the
    // same pointer.
    static Storage* opened = (Storage*)mivo_record_open(RECORD_STORAGE);
    return opened;
}
