// The web server's decisions without sockets: access rules, the stored key, the
// wrong-key limit, the version check, path checks and route prefixes.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "mivo/core/core.h"
#include "web_server/web_server_internal.h"

namespace {

// A fixed salt keeps the protected form of a key the same on every run.
const uint8_t kSalt[API_ACCESS_SALT_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Two addresses let the tests show that the wrong-key limit is kept per peer.
const uint8_t kPeer[4] = {127, 0, 0, 4};
const uint8_t kOtherPeer[4] = {127, 0, 0, 5};

// Builds settings whose stored key is the protected form of `key` under kSalt.
ApiAccess with_key(ApiAccessMode mode, const char* key) {
    ApiAccess access = {};
    access.mode = mode;
    api_access_key_protect(key, kSalt, access.key, sizeof(access.key));
    return access;
}

// The protected form must not contain the digits in clear, and only the identical string may
// match. A leading zero, a shorter or longer key, a changed digit or an empty key all fail. A
// different salt gives different stored text that still matches, so the matcher takes its salt
// from the stored text.
TEST(ApiAccessKey, ProtectedKeysMatchOnlyTheExactKey) {
    ApiAccess access = with_key(ApiAccessKeyRequired, "1234");
    EXPECT_EQ(strstr(access.key, "1234"), nullptr) << "the key is stored in clear";
    struct Case {
        const char* presented;
        bool match;
    } cases[] = {
        {"1234", true},
        {"01234", false},
        {"123", false},
        {"12345", false},
        {"1235", false},
        {"", false},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(api_access_key_matches(access.key, c.presented, strlen(c.presented)), c.match) << c.presented;
    }
    // The same key under another salt reads differently.
    uint8_t other_salt[API_ACCESS_SALT_SIZE] = {};
    char other[API_ACCESS_KEY_STORED_SIZE];
    api_access_key_protect("1234", other_salt, other, sizeof(other));
    EXPECT_STRNE(other, access.key);
    EXPECT_TRUE(api_access_key_matches(other, "1234", 4));
}

// A stored clear key still matches only the identical string. A stored value that is not a valid
// key matches nothing, even an identical one, and an empty stored key matches nothing.
TEST(ApiAccessKey, ClearKeysFromOldFilesStillMatchExactly) {
    EXPECT_TRUE(api_access_key_matches("987654", "987654", 6));
    EXPECT_FALSE(api_access_key_matches("987654", "0987654", 7));
    EXPECT_FALSE(api_access_key_matches("987654", "98765", 5));
    EXPECT_FALSE(api_access_key_matches("98765x", "98765x", 6)) << "an invalid stored key matches nothing";
    EXPECT_FALSE(api_access_key_matches("", "", 0));
}

// Mode 2 needs a valid key, so "12" (too short), "abcd" (not digits) and a missing key each fall
// back to Disabled. An unknown number, a mode given as a string, text that is not JSON, and empty
// text also give Disabled. The last check parses the formatted text back and still matches the
// original key.
TEST(ApiAccessFile, UnreadableOrInconsistentSettingsFallBackToDisabled) {
    ApiAccess good = with_key(ApiAccessKeyRequired, "4321");
    char* text = api_access_format(&good);
    ASSERT_NE(text, nullptr);
    std::string protected_text = text;
    mivo_free(text);
    struct Case {
        std::string json;
        ApiAccessMode mode;
    } cases[] = {
        {protected_text, ApiAccessKeyRequired},
        {"{\"access_mode\":2,\"access_key\":\"123456\"}", ApiAccessKeyRequired},
        {"{\"access_mode\":2,\"access_key\":\"12\"}", ApiAccessDisabled},
        {"{\"access_mode\":2,\"access_key\":\"abcd\"}", ApiAccessDisabled},
        {"{\"access_mode\":2}", ApiAccessDisabled},
        {"{\"access_mode\":1}", ApiAccessEnabled},
        {"{\"access_mode\":7}", ApiAccessDisabled},
        {"{\"access_mode\":\"1\"}", ApiAccessDisabled},
        {"not json", ApiAccessDisabled},
        {"", ApiAccessDisabled},
    };
    for(const Case& c : cases) {
        ApiAccess access;
        api_access_parse(c.json.c_str(), &access);
        EXPECT_EQ(access.mode, c.mode) << c.json;
    }
    ApiAccess round;
    api_access_parse(protected_text.c_str(), &round);
    EXPECT_TRUE(api_access_key_matches(round.key, "4321", 4));
}

// One row of the access rule table. A null token means has_token is false.
struct DecideCase {
    const char* name;
    ApiAccessMode mode;
    const char* path;
    HttpMethod method;
    bool usb;
    bool loopback;
    const char* token; // null: none sent
    ApiAccessDecision decision;
};

// Exact GET requests to version, access and transport are public in every mode. USB and loopback
// are allowed whatever the mode. Over other interfaces, Disabled refuses even a token, Enabled
// needs none, and KeyRequired needs the exact key, from the query for WebSocket. Each case has its
// own fresh limiter, so earlier cases cannot throttle later ones.
TEST(ApiAccessRules, FirstApplyingRuleDecides) {
    const DecideCase cases[] = {
        {"public version", ApiAccessDisabled, "version", HttpMethodGet, false, false, nullptr, ApiAccessAllowed},
        {"public access", ApiAccessDisabled, "access", HttpMethodGet, false, false, nullptr, ApiAccessAllowed},
        {"public transport", ApiAccessDisabled, "transport", HttpMethodGet, false, false, nullptr, ApiAccessAllowed},
        {"post access is not public", ApiAccessDisabled, "access", HttpMethodPost, false, false, nullptr,
            ApiAccessDenied},
        {"only exact paths are public", ApiAccessDisabled, "version/x", HttpMethodGet, false, false, nullptr,
            ApiAccessDenied},
        {"usb", ApiAccessDisabled, "storage/list", HttpMethodGet, true, false, nullptr, ApiAccessAllowed},
        {"loopback", ApiAccessDisabled, "storage/list", HttpMethodPost, false, true, nullptr, ApiAccessAllowed},
        {"wifi disabled", ApiAccessDisabled, "storage/list", HttpMethodGet, false, false, "1234", ApiAccessDenied},
        {"wifi enabled", ApiAccessEnabled, "storage/list", HttpMethodGet, false, false, nullptr, ApiAccessAllowed},
        {"key right", ApiAccessKeyRequired, "storage/list", HttpMethodGet, false, false, "1234", ApiAccessAllowed},
        {"key with a zero", ApiAccessKeyRequired, "storage/list", HttpMethodGet, false, false, "01234",
            ApiAccessDenied},
        {"key missing", ApiAccessKeyRequired, "storage/list", HttpMethodGet, false, false, nullptr, ApiAccessDenied},
        {"key websocket", ApiAccessKeyRequired, "status/ws", HttpMethodWebSocket, false, false, "1234",
            ApiAccessAllowed},
    };
    for(const DecideCase& c : cases) {
        ApiAccess access = with_key(c.mode, "1234");
        ApiKeyLimiter limiter = {};
        ApiAccessRequest request = {};
        request.path = net_str(c.path);
        request.method = c.method;
        request.via_usb = c.usb;
        request.via_loopback = c.loopback;
        request.peer_ip = kPeer;
        request.has_token = c.token != nullptr;
        request.token = net_str(c.token);
        uint32_t retry_s = 0;
        EXPECT_EQ(api_access_decide(&access, &limiter, &request, 1000, &retry_s), c.decision) << c.name;
    }
}

TEST(ApiAccessRules, WrongKeysThrottleThatPeerOnlyUntilTheBlockEnds) {
    // Fault: a 4-digit key fell to trying all 10,000 keys.
    ApiAccess access = with_key(ApiAccessKeyRequired, "1234");
    ApiKeyLimiter limiter = {};
    auto attempt = [&](const uint8_t* peer, const char* key, uint32_t now, uint32_t* retry_s) {
        ApiAccessRequest request = {};
        request.path = net_str("storage/list");
        request.method = HttpMethodGet;
        request.peer_ip = peer;
        request.has_token = true;
        request.token = net_str(key);
        return api_access_decide(&access, &limiter, &request, now, retry_s);
    };
    uint32_t retry_s = 0;
    uint32_t now = 5000;
    // Each of the first five wrong keys is only denied, not throttled.
    for(unsigned i = 0; i < API_KEY_LIMIT_FAILURES; i++) {
        EXPECT_EQ(attempt(kPeer, "0000", now, &retry_s), ApiAccessDenied);
    }
    // Even the right key waits now, and the wait is told.
    EXPECT_EQ(attempt(kPeer, "1234", now + 1, &retry_s), ApiAccessThrottled);
    // At now + 1 there are 59.999 s of the block left, and the answer reads 60, so the wait is
    // rounded up to whole seconds.
    EXPECT_EQ(retry_s, API_KEY_LIMIT_BLOCK_MS / 1000);
    EXPECT_EQ(attempt(kOtherPeer, "1234", now + 1, &retry_s), ApiAccessAllowed) << "another peer is not held";

    // Exactly when the block ends, the peer may try again.
    now += API_KEY_LIMIT_BLOCK_MS;
    EXPECT_EQ(attempt(kPeer, "1234", now, &retry_s), ApiAccessAllowed);
    // A success clears the count: a few wrong keys later do not block at once.
    EXPECT_EQ(attempt(kPeer, "0000", now, &retry_s), ApiAccessDenied);
    EXPECT_EQ(attempt(kPeer, "1234", now, &retry_s), ApiAccessAllowed);
}

// Five failures at tick 100 block the peer until 60100. Then 48 other addresses, three times the
// 16 table slots, each fail once at ticks 200 to 247. At tick 300 the first peer must still be
// waiting, so no number of other addresses can push a blocked peer out of the table.
TEST(ApiAccessRules, FailuresFromManyAddressesDoNotFreeABlockedPeer) {
    ApiKeyLimiter limiter = {};
    for(unsigned i = 0; i < API_KEY_LIMIT_FAILURES; i++) api_key_limiter_record(&limiter, kPeer, false, 100);
    ASSERT_GT(api_key_limiter_wait_s(&limiter, kPeer, 101), 0u);
    // Three times as many other addresses as the table holds, each failing once.
    for(unsigned n = 0; n < 3 * API_KEY_LIMIT_PEERS; n++) {
        // The address 10.0.(n>>8).n is distinct for each n below 256.
        const uint8_t other[4] = {10, 0, (uint8_t)(n >> 8), (uint8_t)n};
        api_key_limiter_record(&limiter, other, false, 200 + n);
    }
    EXPECT_GT(api_key_limiter_wait_s(&limiter, kPeer, 300), 0u);
}

// No version header passes. The major must be 22, so "22" and "22.0.0" pass while 21 and 23 get
// 405. Text that is not a version, including a major of 300, gets 400. "/api/version" accepts any
// value, but "/api/versions" does not, since the exemption is for the whole segment only.
TEST(ApiVersion, HeaderMajorMustMatchExceptForVersionPaths) {
    struct Case {
        const char* uri;
        const char* version; // null: none sent
        int status;
    } cases[] = {
        {"/api/status", nullptr, 0},
        {"/api/status", "22.0.0", 0},
        {"/api/status", "22", 0},
        {"/api/status", "21.3.0", 405},
        {"/api/status", "23.0.0", 405},
        {"/api/status", "x", 400},
        {"/api/status", ".1", 400},
        {"/api/status", "300.0", 400},
        {"/api/status", "2x.0", 400},
        {"/api/version", "21.3.0", 0},
        {"/api/version", "x", 0},
        {"/api/versions", "x", 400},
    };
    for(const auto& c : cases) {
        EXPECT_EQ(api_version_check(net_str(c.uri), c.version, c.version ? strlen(c.version) : 0), c.status)
            << c.uri << " " << (c.version ? c.version : "-");
    }
}

// A prefix matches only when it is followed by the end of the path or a slash. An empty prefix
// matches anything.
TEST(HttpRoutes, PrefixesMatchOnSegmentBoundaries) {
    struct Case {
        const char* path;
        const char* prefix;
        bool match;
    } cases[] = {
        {"snapshot", "snapshot", true},
        {"snapshot/1", "snapshot", true},
        {"snapshotX", "snapshot", false},
        {"status/ws", "status", true},
        {"statusws", "status", false},
        {"", "", true},
        {"anything", "", true},
        {"api", "api", true},
        {"apix/version", "api", false},
        {"stor", "storage", false},
    };
    for(const auto& c : cases) {
        EXPECT_EQ(http_path_has_prefix(net_str(c.path), c.prefix), c.match) << c.path << " / " << c.prefix;
    }
}

// Cleaned paths lose a trailing slash, doubled slashes and "." segments. Paths outside "/ext", or
// that climb with "..", get 400. Service data gets 403 however it is spelled, while a sibling such
// as "apps_data2" stays reachable.
TEST(HttpStoragePath, OnlyTheExternalPartitionOutsideServiceDataIsReachable) {
    struct Case {
        const char* raw;
        int status;
        const char* clean;
    } cases[] = {
        {"/ext", 0, "/ext"},
        {"/ext/", 0, "/ext"},
        {"/ext/a/b/", 0, "/ext/a/b"},
        {"/ext//a/./b", 0, "/ext/a/b"},
        {"/extX", 400, nullptr},
        {"/extX/a", 400, nullptr},
        {"/bkp", 400, nullptr},
        {"/ext/../bkp", 400, nullptr},
        {"/ext/a/..", 400, nullptr},
        {"ext/a", 400, nullptr},
        {"", 400, nullptr},
        {"/ext/apps_data", 403, nullptr},
        {"/ext/apps_data/web_server/access.json", 403, nullptr},
        {"/ext/./apps_data/x", 403, nullptr},
        {"/ext/apps_data2", 0, "/ext/apps_data2"},
    };
    for(const auto& c : cases) {
        char out[64];
        EXPECT_EQ(http_storage_check_path(c.raw, out, sizeof(out)), c.status) << c.raw;
        if(c.clean) {
            EXPECT_STREQ(out, c.clean) << c.raw;
        }
    }
    // Five characters of "/ext/" plus 59 give 64, one past the 63-character limit, so this gets
    // 400.
    std::string too_long = "/ext/" + std::string(59, 'a');
    char out[64];
    EXPECT_EQ(http_storage_check_path(too_long.c_str(), out, sizeof(out)), 400);
}

} // namespace
