/*
 * Feeds hand-built records straight to sl_info_on_rx, with no link, and checks what the lookups
 * return. Before the last record there is nothing; after it, lookups return the first match and
 * the listing keeps arrival order. Bad sizes, unterminated texts, records over the cap and late
 * records are refused, and security values map as expected. Each test gets a fresh object from the
 * fixture, freed in TearDown.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "tls_crypto/sl_info_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes record(const std::string& key, const std::string& value, bool is_last) {
    // The buffer is zero-filled, so any key or value shorter than SL_INFO_TEXT_SIZE ends at the
    // padding, while one of exactly 129 characters fills its field with no NUL. Both must be at
    // most 129 long.
    Bytes out(SL_INFO_RECORD_SIZE, 0);
    memcpy(out.data(), key.data(), key.size());
    memcpy(out.data() + SL_INFO_TEXT_SIZE, value.data(), value.size());
    out[2 * SL_INFO_TEXT_SIZE] = is_last;
    return out;
}

bool feed(SlInfo* info, const Bytes& bytes) {
    return sl_info_on_rx(info, bytes.data(), bytes.size());
}

class SlInfoTest : public testing::Test {
protected:
    void TearDown() override {
        sl_info_free(info);
    }

    // Renders each item as "key=value" and marks the one passed with is_last; the test fails if
    // the listing is not Ok.
    std::vector<std::string> listing() {
        std::vector<std::string> out;
        EXPECT_EQ(sl_info_object_get_values(
                      info,
                      [](const char* key, const char* value, bool is_last, void* context) {
                          ((std::vector<std::string>*)context)
                              ->push_back(std::string(key) + "=" + value + (is_last ? " (last)" : ""));
                      },
                      &out),
            SlInfoStatusOk);
        return out;
    }

    SlInfo* info = sl_info_alloc();
};

TEST_F(SlInfoTest, NotReadyUntilTheLastRecordThenFixed) {
    const char* value = nullptr;
    EXPECT_EQ(sl_info_object_get_value(info, "sl_wifi_mac", &value), SlInfoStatusNotReady);
    EXPECT_TRUE(feed(info, record("sl_nwp_firmware", "1b00.2.9.0.5.12.1", false)));
    EXPECT_TRUE(feed(info, record("sl_wifi_mac", "02:00:00:00:00:01", false)));
    // Already received, still not ready.
    EXPECT_EQ(sl_info_object_get_value(info, "sl_wifi_mac", &value), SlInfoStatusNotReady);
    // A callback that fails whenever it is called proves the listing calls nothing before the last
    // record.
    EXPECT_EQ(sl_info_object_get_values(
                  info, [](const char*, const char*, bool, void*) { FAIL(); }, nullptr),
        SlInfoStatusNotReady);
    // A repeated key is still kept as its own item.
    EXPECT_TRUE(feed(info, record("sl_wifi_mac", "duplicate", false)));
    EXPECT_TRUE(feed(info, record("sl_m4_encrypt", "true", true)));

    ASSERT_EQ(sl_info_object_get_value(info, "sl_wifi_mac", &value), SlInfoStatusOk);
    EXPECT_STREQ(value, "02:00:00:00:00:01"); // the first record with a key wins
    EXPECT_EQ(sl_info_object_get_value(info, "sl_ble_mac", &value), SlInfoStatusNotFound);
    EXPECT_EQ(sl_info_object_get_value(info, "sl_wifi", &value), SlInfoStatusNotFound); // exact keys only
    EXPECT_EQ(listing(), (std::vector<std::string>{"sl_nwp_firmware=1b00.2.9.0.5.12.1", "sl_wifi_mac=02:00:00:00:00:01",
                             "sl_wifi_mac=duplicate", "sl_m4_encrypt=true (last)"}));

    // Records after the last one were once a fatal check; now they change nothing.
    EXPECT_FALSE(feed(info, record("sl_ble_mac", "02:00:00:00:00:02", true)));
    EXPECT_EQ(sl_info_object_get_value(info, "sl_ble_mac", &value), SlInfoStatusNotFound);
    EXPECT_EQ(listing().size(), 4U);
}

// Malformed records once crashed the device or were read past their field.
TEST_F(SlInfoTest, MalformedRecordsAreRefused) {
    Bytes unterminated_key = record(std::string(SL_INFO_TEXT_SIZE, 'k'), "v", false);
    Bytes unterminated_value = record("key", std::string(SL_INFO_TEXT_SIZE, 'v'), false);
    // A 128-character key and value are the longest that still leave room for the NUL, so they are
    // accepted.
    Bytes longest = record(std::string(SL_INFO_TEXT_SIZE - 1, 'k'), std::string(SL_INFO_TEXT_SIZE - 1, 'v'), false);
    EXPECT_FALSE(feed(info, unterminated_key));
    EXPECT_FALSE(feed(info, unterminated_value));
    // 258, 260 and 0 bytes all fail the size check.
    EXPECT_FALSE(feed(info, Bytes(SL_INFO_RECORD_SIZE - 1, 0)));
    EXPECT_FALSE(feed(info, Bytes(SL_INFO_RECORD_SIZE + 1, 0)));
    EXPECT_FALSE(feed(info, Bytes()));
    EXPECT_TRUE(feed(info, longest));
    EXPECT_TRUE(feed(info, record("sl_ble_mac", "x", true)));
    std::vector<std::string> all = listing();
    ASSERT_EQ(all.size(), 2U);
    // This is '=' plus both 128-character texts, 128 + 1 + 128 = 257, with no " (last)" since it
    // is not the final item.
    EXPECT_EQ(all[0].size(), 2 * (SL_INFO_TEXT_SIZE - 1) + 1);
}

TEST_F(SlInfoTest, EndlessRecordsAreCappedAndALastRefusedRecordStillEndsTheData) {
    for(unsigned i = 0; i < SL_INFO_MAX_RECORDS; i++) {
        // Fills all 32 slots, k0 to k31.
        EXPECT_TRUE(feed(info, record("k" + std::to_string(i), "v", false)));
    }
    // The 33rd record is refused by the cap and, not being last, leaves the data not ready.
    EXPECT_FALSE(feed(info, record("over", "v", false)));
    const char* value = nullptr;
    EXPECT_EQ(sl_info_object_get_value(info, "k0", &value), SlInfoStatusNotReady);
    // Refused again, but its last flag still makes the data ready.
    EXPECT_FALSE(feed(info, record("over", "v", true)));
    EXPECT_EQ(sl_info_object_get_value(info, "k0", &value), SlInfoStatusOk);
    EXPECT_EQ(sl_info_object_get_value(info, "over", &value), SlInfoStatusNotFound);
    std::vector<std::string> all = listing();
    ASSERT_EQ(all.size(), SL_INFO_MAX_RECORDS);
    // " (last)" goes on the last kept item, k31, because the refused records were never stored.
    EXPECT_EQ(all.back(), "k31=v (last)");
}

// Missing identity data once read as "security not enforced".
TEST_F(SlInfoTest, SecurityIsUnknownUntilToldOtherwise) {
    EXPECT_EQ(sl_info_object_get_security(info, "sl_nwp_signature"), SlInfoSecurityUnknown);
    // A null object is not ready, so it also gives Unknown.
    EXPECT_EQ(sl_info_object_get_security(nullptr, "sl_nwp_signature"), SlInfoSecurityUnknown);
    feed(info, record("sl_nwp_signature", "true", false));
    feed(info, record("sl_m4_signature", "false", false));
    feed(info, record("sl_nwp_encrypt", "none", false));
    // An empty value matches neither "true" nor "false".
    feed(info, record("sl_m4_encrypt", "", false));
    EXPECT_EQ(sl_info_object_get_security(info, "sl_nwp_signature"), SlInfoSecurityUnknown); // not ready yet
    // This last record makes the data ready; a MAC value has no security meaning, hence Unknown
    // below.
    feed(info, record("sl_wifi_mac", "02:00:00:00:00:01", true));
    const std::pair<const char*, SlInfoSecurity> cases[] = {
        {"sl_nwp_signature", SlInfoSecurityEnforced},
        {"sl_m4_signature", SlInfoSecurityNotEnforced},
        {"sl_nwp_encrypt", SlInfoSecurityNotEnforced},
        {"sl_m4_encrypt", SlInfoSecurityUnknown},
        {"sl_wifi_mac", SlInfoSecurityUnknown},
        {"missing", SlInfoSecurityUnknown},
    };
    for(const auto& [key, expected] : cases) EXPECT_EQ(sl_info_object_get_security(info, key), expected) << key;
}

} // namespace
