/*
 * Stores and checks the API access key and decides whether an API request may pass. A key is kept
 * either as a clear digit string or in protected form: a prefix, the hex salt, '$' and the hex
 * SHA-256 of salt plus key. Matching accepts both forms and compares without an early exit.
 * api_access_parse and api_access_format convert the access settings to and from JSON, and parsing
 * downgrades key-required mode when the stored key is unusable. A fixed table of per-address
 * failure records throttles key guessing, and api_access_decide combines public paths, transport,
 * mode, throttling and the key match into one decision.
 */
#include <cjson/cJSON.h>
#include <mbedtls/sha256.h>
#include <stdio.h>
#include <string.h>

#include "mivo/core/core.h"
#include "web_server/web_server_internal.h"

namespace {
constexpr char kPrefix[] = "s1$";
constexpr size_t kPrefixLen = sizeof(kPrefix) - 1;
// Each salt byte takes two hex digits.
constexpr size_t kSaltHex = API_ACCESS_SALT_SIZE * 2;
constexpr size_t kDigestSize = 32;

// Writes lowercase digits with no terminator; out needs 2 * len characters.
void to_hex(const uint8_t* bytes, size_t len, char* out) {
    static const char kDigits[] = "0123456789abcdef";
    for(size_t i = 0; i < len; i++) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
}

// Reads 2 * len characters and accepts lowercase only, as to_hex writes them; an uppercase digit
// makes the text invalid.
bool from_hex(const char* text, size_t len, uint8_t* out) {
    for(size_t i = 0; i < len; i++) {
        uint8_t value = 0;
        for(int half = 0; half < 2; half++) {
            char c = text[2 * i + half];
            uint8_t digit;
            if(c >= '0' && c <= '9') {
                digit = (uint8_t)(c - '0');
            } else if(c >= 'a' && c <= 'f') {
                digit = (uint8_t)(c - 'a' + 10);
            } else {
                return false;
            }
            value = (uint8_t)(value << 4 | digit);
        }
        out[i] = value;
    }
    return true;
}

// Hashes the salt followed by the key bytes; the explicit len allows keys that are not terminated.
void digest(const uint8_t* salt, const char* key, size_t len, uint8_t out[kDigestSize]) {
    mbedtls_sha256_context sha;
    mbedtls_sha256_init(&sha);
    mbedtls_sha256_starts_ret(&sha, 0);
    mbedtls_sha256_update_ret(&sha, salt, API_ACCESS_SALT_SIZE);
    mbedtls_sha256_update_ret(&sha, (const uint8_t*)key, len);
    mbedtls_sha256_finish_ret(&sha, out);
    mbedtls_sha256_free(&sha);
}

// The salt and digest of a protected key; false when `stored` is not one.
bool split_protected(const char* stored, uint8_t salt[API_ACCESS_SALT_SIZE], uint8_t expected[kDigestSize]) {
    // The exact length rules out other text first: 3 prefix characters, the salt hex, one '$' and
    // 64 digest hex characters.
    if(strlen(stored) != kPrefixLen + kSaltHex + 1 + 2 * kDigestSize) return false;
    if(strncmp(stored, kPrefix, kPrefixLen) != 0 || stored[kPrefixLen + kSaltHex] != '$') return false;
    return from_hex(stored + kPrefixLen, API_ACCESS_SALT_SIZE, salt) &&
           from_hex(stored + kPrefixLen + kSaltHex + 1, kDigestSize, expected);
}
} // namespace

// A clear key is 4 to API_ACCESS_KEY_MAX_LEN decimal digits: "0123" passes, while "12a4" and "123"
// fail.
bool api_access_key_is_valid(const char* key, size_t len) {
    if(len < 4 || len > API_ACCESS_KEY_MAX_LEN) return false;
    for(size_t i = 0; i < len; i++) {
        if(key[i] < '0' || key[i] > '9') return false;
    }
    return true;
}

// Writes the prefix, hex salt, '$', hex digest and a terminator; the check ensures out holds
// API_ACCESS_KEY_STORED_SIZE bytes.
void api_access_key_protect(const char* key, const uint8_t salt[API_ACCESS_SALT_SIZE], char* out, size_t size) {
    mivo_check(size >= API_ACCESS_KEY_STORED_SIZE);
    uint8_t hash[kDigestSize];
    digest(salt, key, strlen(key), hash);
    memcpy(out, kPrefix, kPrefixLen);
    to_hex(salt, API_ACCESS_SALT_SIZE, out + kPrefixLen);
    out[kPrefixLen + kSaltHex] = '$';
    to_hex(hash, kDigestSize, out + kPrefixLen + kSaltHex + 1);
    out[kPrefixLen + kSaltHex + 1 + 2 * kDigestSize] = '\0';
}

// Accepts either a well-formed protected key or a valid clear digit key.
bool api_access_stored_key_is_valid(const char* stored) {
    uint8_t salt[API_ACCESS_SALT_SIZE], expected[kDigestSize];
    return split_protected(stored, salt, expected) || api_access_key_is_valid(stored, strlen(stored));
}

bool api_access_key_matches(const char* stored, const char* presented, size_t presented_len) {
    uint8_t salt[API_ACCESS_SALT_SIZE], expected[kDigestSize];
    if(split_protected(stored, salt, expected)) {
        uint8_t got[kDigestSize];
        digest(salt, presented, presented_len, got);
        uint8_t difference = 0;
        // ORs all byte differences together, so every byte is compared whatever the first
        // mismatch.
        for(size_t i = 0; i < kDigestSize; i++) difference |= (uint8_t)(got[i] ^ expected[i]);
        return difference == 0;
    }
    // A clear key from an old file: every position is compared whatever differs.
    size_t stored_len = strlen(stored);
    if(!api_access_key_is_valid(stored, stored_len)) return false;
    // A length mismatch is folded into the difference instead of returning early; positions past
    // either string compare as zero.
    uint8_t difference = (uint8_t)(stored_len != presented_len);
    for(size_t i = 0; i < API_ACCESS_KEY_MAX_LEN; i++) {
        uint8_t a = i < stored_len ? (uint8_t)stored[i] : 0;
        uint8_t b = i < presented_len ? (uint8_t)presented[i] : 0;
        difference |= (uint8_t)(a ^ b);
    }
    // A presented token longer than the maximum fails even when its leading bytes match.
    return difference == 0 && presented_len <= API_ACCESS_KEY_MAX_LEN;
}

// Starts from the value-initialized state, so null input, unparsable JSON or a missing field
// leaves it unchanged.
void api_access_parse(const char* json, ApiAccess* access) {
    *access = ApiAccess{};
    cJSON* root = json ? cJSON_Parse(json) : nullptr;
    if(!root) return;
    const cJSON* mode = cJSON_GetObjectItemCaseSensitive(root, "access_mode");
    const cJSON* key = cJSON_GetObjectItemCaseSensitive(root, "access_key");
    // A key that does not fit together with its terminator is ignored rather than cut short.
    if(cJSON_IsString(key) && strlen(key->valuestring) < sizeof(access->key)) {
        strcpy(access->key, key->valuestring);
    }
    // Only the two enabling modes are taken; any other number leaves the default.
    if(cJSON_IsNumber(mode) && (mode->valueint == ApiAccessEnabled || mode->valueint == ApiAccessKeyRequired)) {
        access->mode = (ApiAccessMode)mode->valueint;
    }
    // Key-required mode without a usable stored key falls back to disabled, which
    // api_access_decide denies.
    if(access->mode == ApiAccessKeyRequired && !api_access_stored_key_is_valid(access->key)) {
        access->mode = ApiAccessDisabled;
    }
    cJSON_Delete(root);
}

// The caller owns the returned mivo_strdup copy; the result is null when cJSON cannot allocate.
char* api_access_format(const ApiAccess* access) {
    cJSON* root = cJSON_CreateObject();
    if(!root) return nullptr;
    cJSON_AddNumberToObject(root, "access_mode", access->mode);
    cJSON_AddStringToObject(root, "access_key", access->key);
    char* printed = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if(!printed) return nullptr;
    char* text = mivo_strdup(printed);
    cJSON_free(printed);
    return text;
}

// Returns the seconds left, rounded up, so 1500 ms left gives 2. Returns zero when the address has
// no record, has fewer than API_KEY_LIMIT_FAILURES failures, or its block has expired.
uint32_t api_key_limiter_wait_s(const ApiKeyLimiter* limiter, const uint8_t ip[4], uint32_t now) {
    for(const auto& peer : limiter->peers) {
        if(!peer.used || memcmp(peer.ip, ip, 4) != 0) continue;
        int32_t left = (int32_t)(peer.blocked_until - now);
        if(peer.failures < API_KEY_LIMIT_FAILURES || left <= 0) return 0;
        return ((uint32_t)left + 999U) / 1000U;
    }
    return 0;
}

void api_key_limiter_record(ApiKeyLimiter* limiter, const uint8_t ip[4], bool success, uint32_t now) {
    auto blocked = [now](const auto& peer) {
        return peer.used && peer.failures >= API_KEY_LIMIT_FAILURES && (int32_t)(peer.blocked_until - now) > 0;
    };
    // The peer's own slot; else a free one; else the one idle longest, sparing
    // blocked peers, so that failures from many addresses cannot free a blocked one.
    auto* slot = &limiter->peers[0];
    bool found = false;
    int best_rank = -1;
    for(auto& peer : limiter->peers) {
        if(peer.used && memcmp(peer.ip, ip, 4) == 0) {
            slot = &peer;
            found = true;
            break;
        }
        // Free slots rank highest, then unblocked ones, then blocked ones; among equal ranks, the
        // older last_tick wins.
        int rank = !peer.used ? 2 : blocked(peer) ? 0 : 1;
        if(rank > best_rank || (rank == best_rank && (int32_t)(peer.last_tick - slot->last_tick) < 0)) {
            slot = &peer;
            best_rank = rank;
        }
    }
    if(success) {
        // A success forgets the address entirely.
        if(found) slot->used = false;
        return;
    }
    if(!found) {
        *slot = {};
        slot->used = true;
        memcpy(slot->ip, ip, 4);
    }
    slot->last_tick = now;
    // A peer that waited out its block gets a fresh series of tries, and no more.
    if(slot->failures >= API_KEY_LIMIT_FAILURES) slot->failures = 0;
    // The failure that reaches the limit starts the block from now.
    if(++slot->failures >= API_KEY_LIMIT_FAILURES) slot->blocked_until = now + API_KEY_LIMIT_BLOCK_MS;
}

// Checks run in order. GET on a public path passes, then USB or loopback transport, then open
// mode. Otherwise only key-required mode with a token goes on. A throttled address is answered
// before the key is compared, so guesses during a block are neither checked nor counted.
ApiAccessDecision api_access_decide(
    const ApiAccess* access, ApiKeyLimiter* limiter, const ApiAccessRequest* request, uint32_t now, uint32_t* retry_s) {
    *retry_s = 0;
    bool is_public = net_str_equal(request->path, "version") || net_str_equal(request->path, "access") ||
                     net_str_equal(request->path, "transport");
    if(is_public && request->method == HttpMethodGet) return ApiAccessAllowed;
    if(request->via_usb || request->via_loopback) return ApiAccessAllowed;
    if(access->mode == ApiAccessEnabled) return ApiAccessAllowed;
    if(access->mode != ApiAccessKeyRequired || !request->has_token) return ApiAccessDenied;
    uint32_t wait_s = api_key_limiter_wait_s(limiter, request->peer_ip, now);
    if(wait_s > 0) {
        *retry_s = wait_s;
        return ApiAccessThrottled;
    }
    bool match = api_access_key_matches(access->key, request->token.ptr, request->token.len);
    api_key_limiter_record(limiter, request->peer_ip, match, now);
    return match ? ApiAccessAllowed : ApiAccessDenied;
}

// Returns an HTTP status. It is 0 when no version was sent or the URI matches "#/version", 400 for
// a malformed major number, and 405 when the major differs from WEB_SERVER_API_VERSION_MAJOR. Only
// the text before the first '.' is read: "22.5" passes, "21.0" gives 405, and "x" or ".1" give
// 400.
int api_version_check(NetStr uri, const char* version, size_t len) {
    if(!version || net_glob_match(uri, "#/version")) return 0;
    size_t digits = 0;
    unsigned value = 0;
    while(digits < len && version[digits] != '.') {
        char c = version[digits];
        if(c < '0' || c > '9') return 400;
        value = value * 10U + (unsigned)(c - '0');
        // Values above 255 are rejected as digits are read, which also keeps value from
        // overflowing.
        if(value > 255) return 400;
        digits++;
    }
    if(digits == 0) return 400;
    return value == WEB_SERVER_API_VERSION_MAJOR ? 0 : 405;
}
