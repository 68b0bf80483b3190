// The API root: pre-flight answers, access control, the version check, the access
// endpoint, and the search of the API's own handler list.
#include <mbedtls/sha256.h>
#include <stdio.h>
#include <string.h>

#include "mivo/core/core.h"
#include "mivo_hal/mivo_hal_rtc.h"
#include "web_server/web_server_internal.h"

namespace {
// Settings are written to the temporary file first and then renamed over this one, so a failed
// write never leaves a half-written access file in place.
constexpr char kAccessFile[] = "/data/access.json";
constexpr char kAccessTempFile[] = "/data/access.json.tmp";
// Reads stop at this many bytes, so a longer file reaches the parser cut short.
constexpr size_t kAccessFileMax = 512;

// One context serves the whole API root and is passed to both callbacks. The access settings are
// loaded once at allocation and replaced only after access_post has saved them. The limiter starts
// zeroed by mivo_calloc and keeps its per-peer counts across requests.
struct ApiRootCtx {
    HttpHandlersList handlers;
    ApiAccess access;
    ApiKeyLimiter limiter;
};

// Answers only the exact "version" path. A longer remainder returns false, so the handler search
// does not treat it as answered.
bool version_on_request(NetStr path, HttpMethod, NetConn* conn, NetHttpMessage*, void*) {
    if(path.len != 0) return false;
    char version[16];
    web_server_get_api_version(version, sizeof(version));
    net_http_reply(conn, 200, HTTP_JSON_HEADERS, "{\"api_semver\":\"%s\"}\n", version);
    return true;
}

bool transport_on_request(NetStr path, HttpMethod, NetConn* conn, NetHttpMessage*, void*) {
    if(path.len != 0) return false;
    // Only a socket connection on the Wi-Fi interface reports "wifi". Every other connection,
    // including one without a socket, reports "usb".
    bool wifi = conn->socket && conn->netif == NetworkNetifWifi;
    net_http_reply(conn, 200, HTTP_JSON_HEADERS, "{\"type\":\"%s\"}\n", wifi ? "wifi" : "usb");
    return true;
}

// The "access" endpoint is not listed here. root_on_request answers it before this table is
// searched, because it needs the root context.
const HttpHandler kApiHandlers[] = {
    {"version", HttpMethodGet, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, version_on_request,
        nullptr},
    {"transport", HttpMethodGet, HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, transport_on_request,
        nullptr},
    http_api_storage_handler,
};

void load_access(ApiAccess* access) {
    // One byte more than the read limit, so the terminator fits even after a full 512-byte read.
    char* text = (char*)mivo_calloc(1, kAccessFileMax + 1);
    size_t read = storage_simply_read_entire_file(web_server_storage(), kAccessFile, text, kAccessFileMax);
    text[read] = '\0';
    // An empty or missing file reaches the parser as null rather than as an empty string.
    api_access_parse(read ? text : nullptr, access);
    mivo_free(text);
}

// Returns false without touching storage when formatting fails. When the write or the rename
// fails, the temporary file is removed, and the old access file is replaced only by a successful
// rename.
bool save_access(const ApiAccess* access) {
    char* text = api_access_format(access);
    if(!text) return false;
    Storage* storage = web_server_storage();
    bool saved = storage_simply_write_entire_file(storage, kAccessTempFile, text, strlen(text)) &&
                 storage_common_rename(storage, kAccessTempFile, kAccessFile) == FSE_OK;
    mivo_free(text);
    if(!saved) storage_common_remove(storage, kAccessTempFile);
    return saved;
}

// Salt for a new key: unique per device and moment is all it needs to be.
void make_salt(uint8_t salt[API_ACCESS_SALT_SIZE]) {
    // The counter makes two salts taken within the same tick differ. The stack address of the seed
    // adds to the mix, and only the first API_ACCESS_SALT_SIZE bytes of the 32-byte hash are kept.
    static uint32_t counter;
    struct {
        int64_t rtc_ms;
        uint32_t tick;
        uint32_t count;
        const void* where;
    } seed = {mivo_hal_rtc_get_timestamp_ms(), mivo_get_tick(), ++counter, &seed};
    uint8_t hash[32];
    mbedtls_sha256_ret((const uint8_t*)&seed, sizeof(seed), hash, 0);
    memcpy(salt, hash, API_ACCESS_SALT_SIZE);
}

// Any value other than the two named modes reads as "disabled", the same name that Disabled gets.
const char* mode_name(ApiAccessMode mode) {
    switch(mode) {
    case ApiAccessEnabled:
        return "enabled";
    case ApiAccessKeyRequired:
        return "key";
    default:
        return "disabled";
    }
}

void access_get(ApiRootCtx* ctx, NetConn* conn) {
    // Reports the mode and whether a usable key is stored, but never the key or its protected
    // form.
    net_http_reply(conn, 200, HTTP_JSON_HEADERS, "{\"mode\":\"%s\",\"key_valid\":%s}\n", mode_name(ctx->access.mode),
        api_access_stored_key_is_valid(ctx->access.key) ? "true" : "false");
}

// Takes "mode" and an optional "key" from the query. Mode "key" is refused without a key. A key
// that is present is validated and re-protected under a fresh salt, whatever the mode. For
// example, mode=enabled&key=1234 sets Enabled and also replaces the stored key. Changes are made
// on a copy, and the live settings change only after the file is saved.
void access_post(ApiRootCtx* ctx, NetConn* conn, NetHttpMessage* message) {
    char mode_text[API_ACCESS_KEY_MAX_LEN + 1];
    char key[API_ACCESS_KEY_MAX_LEN + 1];
    if(net_http_get_var(message->query, "mode", mode_text, sizeof(mode_text)) < 0) {
        http_reply_json_error(conn, 400, "Bad Request");
        return;
    }
    // NetHttpVarMissing means absent. Any other negative result is refused below as a bad key.
    int key_len = net_http_get_var(message->query, "key", key, sizeof(key));
    ApiAccessMode mode;
    if(strcmp(mode_text, "disabled") == 0) {
        mode = ApiAccessDisabled;
    } else if(strcmp(mode_text, "enabled") == 0) {
        mode = ApiAccessEnabled;
    } else if(strcmp(mode_text, "key") == 0 && key_len != NetHttpVarMissing) {
        mode = ApiAccessKeyRequired;
    } else {
        http_reply_json_error(conn, 400, "Bad Request");
        return;
    }
    ApiAccess updated = ctx->access;
    if(key_len != NetHttpVarMissing) {
        // A present but unusable key is refused before anything is saved, so the stored settings
        // stay as they were.
        if(key_len < 0 || !api_access_key_is_valid(key, (size_t)key_len)) {
            http_reply_json_error(conn, 400, "Bad Request");
            return;
        }
        uint8_t salt[API_ACCESS_SALT_SIZE];
        make_salt(salt);
        api_access_key_protect(key, salt, updated.key, sizeof(updated.key));
    }
    updated.mode = mode;
    if(!save_access(&updated)) {
        http_reply_json_error(conn, 500, "Failed to save access settings");
        return;
    }
    // Memory is updated last, so a failed save leaves the file and the running settings in
    // agreement.
    ctx->access = updated;
    MIVO_LOG_I(HTTP_API_TAG, "Access mode set to %s", mode_name(mode));
    http_reply_ok(conn);
}

// mivo_calloc zeroes the handler list and the limiter before the table is added and the settings
// are loaded.
void* root_ctx_alloc(void) {
    ApiRootCtx* ctx = (ApiRootCtx*)mivo_calloc(1, sizeof(ApiRootCtx));
    http_handler_add_table(&ctx->handlers, kApiHandlers, MIVO_COUNT_OF(kApiHandlers));
    load_access(&ctx->access);
    return ctx;
}

bool is_access_allowed(ApiRootCtx* ctx, NetStr path, HttpMethod method, NetConn* conn, NetHttpMessage* message) {
    ApiAccessRequest request = {};
    request.path = path;
    request.method = method;
    // USB counts only for a socket on the USB interface. The in-process loopback is reported
    // separately.
    request.via_usb = conn->socket && conn->netif == NetworkNetifUsb;
    request.via_loopback = conn->is_loopback;
    request.peer_ip = conn->peer.octets;
    char token[API_ACCESS_KEY_MAX_LEN + 1];
    // WebSocket requests carry the token as a query variable, and other methods carry it as a
    // header. The query copy lives in `token`, which outlasts the api_access_decide call below.
    if(method == HttpMethodWebSocket) {
        int len = net_http_get_var(message->query, "x-api-token", token, sizeof(token));
        request.has_token = len >= 0;
        // A missing variable gives has_token false and an empty token.
        request.token = NetStr{token, len >= 0 ? (size_t)len : 0};
    } else {
        const NetStr* header = net_http_get_header(message, "X-API-Token");
        request.has_token = header != nullptr;
        if(header) request.token = *header;
    }
    uint32_t retry_s = 0;
    ApiAccessDecision decision = api_access_decide(&ctx->access, &ctx->limiter, &request, mivo_get_tick(), &retry_s);
    if(decision == ApiAccessAllowed) return true;
    if(decision == ApiAccessThrottled) {
        char headers[256];
        // The header string is HTTP_JSON_HEADERS followed by Retry-After, for example
        // "Retry-After: 60" just after a block begins.
        snprintf(headers, sizeof(headers), HTTP_JSON_HEADERS "Retry-After: %lu\r\n", (unsigned long)retry_s);
        net_http_reply(conn, 429, headers, "{\"error\":\"Too Many Requests\"}\n");
        net_close_after_send(conn);
        return false;
    }
    // Both refusals reply and close the connection, and the caller logs the status of that reply.
    http_reply_and_close(conn, 403, "Forbidden");
    return false;
}

// The version is read from the "x-api-sem-ver" query variable for WebSocket requests, and from the
// header otherwise. The 8-byte buffer holds at most 7 characters. When neither is sent, null and 0
// are passed. The URI is passed along so that api_version_check can exempt version paths.
bool is_version_allowed(HttpMethod method, NetConn* conn, NetHttpMessage* message) {
    char from_query[8];
    const char* version = nullptr;
    size_t len = 0;
    if(method == HttpMethodWebSocket) {
        int got = net_http_get_var(message->query, "x-api-sem-ver", from_query, sizeof(from_query));
        if(got >= 0) {
            version = from_query;
            len = (size_t)got;
        }
    } else {
        const NetStr* header = net_http_get_header(message, "X-API-Sem-Ver");
        if(header) {
            version = header->ptr;
            len = header->len;
        }
    }
    int status = api_version_check(message->uri, version, len);
    if(status == 0) return true;
    // A malformed version gets 400. Any other non-zero status is reported as an incompatible
    // version.
    http_reply_and_close(conn, status, status == 400 ? "Bad Request" : "Incompatible API version");
    return false;
}

bool root_on_headers(NetStr path, HttpMethod method, NetConn* conn, NetHttpMessage* message, void* context) {
    ApiRootCtx* ctx = (ApiRootCtx*)context;
    // Pre-flight OPTIONS requests get the CORS headers and an empty body before any access or
    // version check, and the connection closes after sending.
    if(method == HttpMethodOptions) {
        net_http_reply(conn, 200, HTTP_CORS_HEADERS, "%s", "");
        http_api_log_access(conn, message, 200);
        net_close_after_send(conn);
        return true;
    }
    // Access is checked before the version. Whichever check fails has already replied, so only the
    // log entry is left to write here.
    if(!is_access_allowed(ctx, path, method, conn, message) || !is_version_allowed(method, conn, message)) {
        http_api_log_access(conn, message, net_http_reply_status(conn));
        return true;
    }
    // Header-stage sub-handlers, such as the storage upload, take the request here. Returning
    // false means no sub-handler took it at its head.
    if(http_handle_headers(path, method, &ctx->handlers, conn, message)) {
        http_api_log_access(conn, message, net_http_reply_status(conn));
        return true;
    }
    return false;
}

bool root_on_request(NetStr path, HttpMethod method, NetConn* conn, NetHttpMessage* message, void* context) {
    ApiRootCtx* ctx = (ApiRootCtx*)context;
    // GET reports the access settings, and POST changes them. Any other method gets 405 listing
    // both.
    if(net_str_equal(path, "access")) {
        if(method == HttpMethodGet) {
            access_get(ctx, conn);
        } else if(method == HttpMethodPost) {
            access_post(ctx, conn, message);
        } else {
            http_reply_405_method_not_allowed(conn, HttpMethodGet | HttpMethodPost);
        }
        return true;
    }
    // Anything no sub-handler claims still gets a 400 answer, so the root never leaves an /api
    // request unanswered.
    if(!http_handle_request(path, method, &ctx->handlers, conn, message)) {
        http_reply_json_error(conn, 400, "Bad Request");
    }
    return true;
}

} // namespace

const HttpHandler http_api_root_handler = {"api", HttpMethodAny, HttpHandlerCustom, nullptr, nullptr, nullptr,
    root_ctx_alloc, nullptr, root_on_request, root_on_headers};
