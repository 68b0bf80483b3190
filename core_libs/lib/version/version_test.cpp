/*
 * Checks the build record: its fixed constants, the shape of the values filled in from git, and
 * that each getter reads the record it is given or, given null, the build's own.
 */
#include "version/version.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace {

// Empty text counts as not digits, so a version of just "r" fails the check below.
bool is_digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

TEST(Version, RecordCarriesTheBuildConstants) {
    const Version* version = version_get();
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->magic, 0xBE40);
    EXPECT_EQ(version->major, 1);
    EXPECT_EQ(version->minor, 1);
    EXPECT_EQ(version->target, 22);
    EXPECT_STREQ(version->firmware_origin, "Official");
}

TEST(Version, GitValuesAreWellFormed) {
    const Version* version = version_get();
    std::string hash = version->git_hash;
    // "unknown" skips the format check; otherwise exactly 8 lowercase hex digits pass, so
    // "0badcafe" passes and "0BADCAFE" does not.
    if(hash != "unknown") {
        EXPECT_EQ(hash.size(), 8U);
        EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos) << hash;
    }
    std::string text = version->version;
    if(text != "unknown") {
        ASSERT_EQ(text[0], 'r') << text;
        EXPECT_TRUE(is_digits(text.substr(1))) << text;
    }
    // Without a commit there is nothing to be dirty against.
    if(hash == "unknown") {
        EXPECT_FALSE(version->build_is_dirty);
    }

    std::string date = version->build_date;
    ASSERT_EQ(date.size(), 10U) << date;
    // Checks the shape only: "2024-02-29" passes with digits at 0-3, 5-6 and 8-9 and dashes at 4
    // and 7, but so would "2024-13-99".
    EXPECT_TRUE(is_digits(date.substr(0, 4)) && date[4] == '-' && is_digits(date.substr(5, 2)) && date[7] == '-' &&
                is_digits(date.substr(8, 2)))
        << date;
    EXPECT_GT(strlen(version->git_branch), 0U);
    // The record is shown to users: an address never carries credentials.
    std::string origin = version->git_origin;
    size_t scheme_end = origin.find("://");
    if(scheme_end != std::string::npos) {
        std::string authority = origin.substr(scheme_end + 3, origin.find('/', scheme_end + 3) - scheme_end - 3);
        EXPECT_EQ(authority.find('@'), std::string::npos) << origin;
    }
}

TEST(Version, GettersReadTheGivenRecordOrTheBuildsOwn) {
    const Version* own = version_get();
    // Target 21 and the flipped dirty flag differ from the build's own record, so a getter that
    // ignored its argument would fail.
    const Version other = {
        .magic = VERSION_MAGIC,
        .major = 1,
        .minor = 1,
        .git_hash = "0badcafe",
        .git_branch = "release",
        .build_date = "2024-02-29",
        .version = "r785",
        .target = 21,
        .build_is_dirty = !own->build_is_dirty,
        .firmware_origin = "Custom",
        .git_origin = "https://example.com/other.git",
    };

    EXPECT_STREQ(version_get_version(&other), "r785");
    EXPECT_STREQ(version_get_builddate(&other), "2024-02-29");
    EXPECT_STREQ(version_get_githash(&other), "0badcafe");
    EXPECT_STREQ(version_get_gitbranch(&other), "release");
    EXPECT_STREQ(version_get_gitbranchnum(&other), "0");
    EXPECT_EQ(version_get_target(&other), 21);
    EXPECT_EQ(version_get_dirty_flag(&other), !own->build_is_dirty);
    EXPECT_STREQ(version_get_firmware_origin(&other), "Custom");
    EXPECT_STREQ(version_get_git_origin(&other), "https://example.com/other.git");

    // EXPECT_EQ compares pointers here, so the getter must return the very string held in the
    // build's own record.
    EXPECT_EQ(version_get_version(nullptr), own->version);
    EXPECT_EQ(version_get_builddate(nullptr), own->build_date);
    EXPECT_EQ(version_get_githash(nullptr), own->git_hash);
    EXPECT_EQ(version_get_gitbranch(nullptr), own->git_branch);
    EXPECT_STREQ(version_get_gitbranchnum(nullptr), "0");
    EXPECT_EQ(version_get_target(nullptr), 22);
    EXPECT_EQ(version_get_dirty_flag(nullptr), own->build_is_dirty);
    EXPECT_EQ(version_get_firmware_origin(nullptr), own->firmware_origin);
    EXPECT_EQ(version_get_git_origin(nullptr), own->git_origin);
}

} // namespace
