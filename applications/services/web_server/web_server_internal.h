// The web server's parts shared between its files: access control, the version
// check and the API's handler tables. Server thread only, except the pure functions.
#pragma once

#include "storage/storage.h"
#include "web_server/web_server.h"

#define WEB_SERVER_TAG "WebSrv"
#define HTTP_API_TAG "HttpApi"
#define HTTP_SRV_TAG "HttpSrv"

typedef enum {
    ApiAccessDisabled = 0,
    ApiAccessEnabled = 1,
    ApiAccessKeyRequired = 2,
} ApiAccessMode;

// "s1$" + salt (32 hex) + "$" + SHA-256 of salt and key (64 hex), terminated.
#define API_ACCESS_KEY_STORED_SIZE 104U
#define API_ACCESS_KEY_MAX_LEN 10U
#define API_ACCESS_SALT_SIZE 16U

typedef struct {
    ApiAccessMode mode;
    char key[API_ACCESS_KEY_STORED_SIZE]; // protected form, or a clear key read from an old file; "" when none
} ApiAccess;

// 4 to 10 decimal digits.
bool api_access_key_is_valid(const char* key, size_t len);
// The protected form of a valid key.
void api_access_key_protect(const char* key, const uint8_t salt[API_ACCESS_SALT_SIZE], char* out, size_t size);
// Whether `stored` (protected or clear) holds a valid key.
bool api_access_stored_key_is_valid(const char* stored);
// Compares a presented key with the stored one in time independent of where they differ.
bool api_access_key_matches(const char* stored, const char* presented, size_t presented_len);

// access.json text to settings: anything unreadable gives mode Disabled, and so does
// mode KeyRequired without a valid key.
void api_access_parse(const char* json, ApiAccess* access);
// Settings to access.json text (allocated with mivo_malloc), or null.
char* api_access_format(const ApiAccess* access);

// Wrong keys per peer: after a few in a row the peer waits before it may try again.
#define API_KEY_LIMIT_PEERS 16U
#define API_KEY_LIMIT_FAILURES 5U
#define API_KEY_LIMIT_BLOCK_MS 60000U

typedef struct {
    struct {
        uint8_t ip[4];
        uint8_t failures;
        bool used;
        uint32_t blocked_until;
        uint32_t last_tick;
    } peers[API_KEY_LIMIT_PEERS];
} ApiKeyLimiter;

// Seconds the peer must still wait (0: it may try).
uint32_t api_key_limiter_wait_s(const ApiKeyLimiter* limiter, const uint8_t ip[4], uint32_t now);
void api_key_limiter_record(ApiKeyLimiter* limiter, const uint8_t ip[4], bool success, uint32_t now);

typedef enum {
    ApiAccessAllowed,
    ApiAccessDenied,
    ApiAccessThrottled,
} ApiAccessDecision;

typedef struct {
    NetStr path; // after "/api/"
    HttpMethod method;
    bool via_usb;      // arrived on the USB interface
    bool via_loopback; // the device's own in-process loopback
    const uint8_t* peer_ip;
    NetStr token; // X-API-Token, or the WebSocket query variable
    bool has_token;
} ApiAccessRequest;

// The access rules in their order; a wrong key counts against the peer.
ApiAccessDecision api_access_decide(
    const ApiAccess* access, ApiKeyLimiter* limiter, const ApiAccessRequest* request, uint32_t now, uint32_t* retry_s);

// 0 when the client's version passes, else the status to answer (400 or 405).
int api_version_check(NetStr uri, const char* version, size_t len);

// A storage API path variable checked and cleaned into `out`: 0, or the status to
// answer (400 outside "/ext" or malformed, 403 for the services' own data).
int http_storage_check_path(const char* raw, char* out, size_t size);

// The API root's handler, its list of sub-handlers and the storage group.
extern const HttpHandler http_api_root_handler;
extern const HttpHandler http_api_storage_handler;
Storage* web_server_storage(void);
