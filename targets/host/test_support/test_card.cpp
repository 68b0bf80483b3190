// The test card: the host FAT seam pointed at a temporary directory and a storage
// service published on it for the card's lifetime.
#include "test_support/test_card.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "mivo_hal/fatfs/fat_host.h"
#include "storage/storage_test_support.h"

namespace test {

namespace {
// Set while a card exists; inherited by death-test children.
constexpr const char* kCardVariable = "ZENTARI_TEST_CARD";
} // namespace

// A set variable means this is a death-test child: it uses the parent's directory without owning
// it, so it neither removes it nor unsets the variable.
TestCard::TestCard() {
    const char* inherited = getenv(kCardVariable);
    if(inherited) {
        dir_ = inherited;
    } else {
        owned_ = std::make_unique<TempDir>("zentari_card_");
        dir_ = owned_->path();
        std::filesystem::create_directories(dir_ + "/bkp");
        std::filesystem::create_directories(dir_ + "/ext");
        // Overwriting is allowed (last argument 1), and children started from here inherit the
        // variable.
        setenv(kCardVariable, dir_.c_str(), 1);
    }
    // The FAT seam is pointed at the card before the storage service is published, so the service
    // starts on the card's files.
    FatHostConfig config = {dir_.c_str(), 0, 0};
    fat_host_configure(&config);
    storage_test::publish();
}

TestCard::~TestCard() {
    // Unpublishing comes before the seam is cleared; an EXPECT rather than an ASSERT, since a
    // destructor cannot return early.
    EXPECT_TRUE(storage_test::unpublish()) << "the storage record is still held";
    fat_host_configure(nullptr);
    if(owned_) unsetenv(kCardVariable);
}

std::string TestCard::read(const std::string& path) const {
    std::ifstream file(host_path(path), std::ios::binary);
    // An unopenable file gives the marker, so a file whose bytes are exactly "<absent>" cannot be
    // told apart from a missing one.
    if(!file) return "<absent>";
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void TestCard::write(const std::string& path, const std::string& text) const {
    std::filesystem::path full = host_path(path);
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary | std::ios::trunc) << text;
}

void TestCard::remove(const std::string& path) const {
    std::error_code error;
    // The error_code overload keeps a missing file from throwing.
    std::filesystem::remove(host_path(path), error);
}

std::string compact_json(const std::string& text) {
    cJSON* json = cJSON_Parse(text.c_str());
    // On a parse failure there is no tree to free; otherwise both the printed string and the tree
    // are released before returning.
    if(!json) return "<unparsable>";
    char* printed = cJSON_PrintUnformatted(json);
    std::string result = printed;
    cJSON_free(printed);
    cJSON_Delete(json);
    return result;
}

} // namespace test
