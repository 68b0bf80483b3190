// The kit's file driver over a storage service on a test card: paths with and
// without the drive letter, the read cache over real files, seeks from the end,
// directory listing, and opens that must never create a file.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "gui/gui_internal.h"
#include "mivo/core/record.h"
#include "test_support/test_card.h"

namespace {

class GuiFsTest : public testing::Test {
protected:
    // Registers the storage-backed driver, then writes a 12000-byte file whose bytes follow i*7 +
    // i/300, so a read from a wrong offset gives different bytes; the file is larger than the
    // driver's 5120-byte cache size.
    void SetUp() override {
        storage = (Storage*)mivo_record_open(RECORD_STORAGE);
        ui_init();
        ui_fs_register_driver(GUI_FS_DRIVE_LETTER, gui_fs_driver(storage), true);
        content.resize(12000);
        for(size_t i = 0; i < content.size(); i++) content[i] = (char)(i * 7 + i / 300);
        card.write("/ext/apps_assets/blob.bin", content);
    }

    // The kit goes first, then the storage record its registered driver uses.
    void TearDown() override {
        ui_deinit();
        mivo_record_close(RECORD_STORAGE);
    }

    test::TestCard card;
    Storage* storage = nullptr;
    std::string content;
};

TEST_F(GuiFsTest, OpeningAMissingFileFailsAndCreatesNothing) {
    // Write mode must fail too, since the driver opens with open-existing in either mode.
    for(UiFsMode mode : {UiFsModeRead, UiFsModeWrite}) {
        UiFsFile f;
        EXPECT_FALSE(ui_fs_open(&f, "C:/ext/apps_assets/missing.image", mode));
        EXPECT_FALSE(ui_fs_open(&f, "/ext/apps_assets/missing.image", mode));
    }
    EXPECT_EQ(card.read("/ext/apps_assets/missing.image"), "<absent>");
}

TEST_F(GuiFsTest, WholeFilesReadThroughEitherPathForm) {
    for(const char* path : {"C:/ext/apps_assets/blob.bin", "/ext/apps_assets/blob.bin"}) {
        uint8_t* data = nullptr;
        uint32_t size = 0;
        ASSERT_TRUE(ui_fs_load_file(path, &data, &size)) << path;
        EXPECT_EQ(std::string((const char*)data, size), content) << path;
        free(data); // the kit's default allocator
    }
}

TEST_F(GuiFsTest, SmallReadsAndSeeksFromTheEnd) {
    UiFsFile f;
    ASSERT_TRUE(ui_fs_open(&f, "/ext/apps_assets/blob.bin", UiFsModeRead));
    std::string got;
    char byte;
    uint32_t n = 0;
    // 6000 one-byte reads run past the 5120-byte cache size and must still return the file's bytes
    // in order.
    for(int i = 0; i < 6000; i++) {
        ASSERT_TRUE(ui_fs_read(&f, &byte, 1, &n));
        ASSERT_EQ(n, 1u);
        got += byte;
    }
    EXPECT_EQ(got, content.substr(0, 6000));
    struct Case {
        uint32_t offset, position;
    } cases[] = {{0, 12000}, {100, 11900}, {12000, 0}, {50000, 0}};
    for(const Case& c : cases) {
        ASSERT_TRUE(ui_fs_seek(&f, c.offset, UiFsWhenceEnd));
        // Starts at 1, which no case expects, so a tell that wrote nothing fails.
        uint32_t position = 1;
        ASSERT_TRUE(ui_fs_tell(&f, &position));
        EXPECT_EQ(position, c.position) << c.offset;
        ASSERT_TRUE(ui_fs_read(&f, &byte, 1, &n));
        if(c.position < content.size()) {
            EXPECT_EQ(byte, content[c.position]) << c.offset;
        } else {
            EXPECT_EQ(n, 0u);
        }
    }
    ui_fs_close(&f);
}

TEST_F(GuiFsTest, DirectoriesAreListed) {
    card.write("/ext/apps_assets/dir/one.font", "1");
    card.write("/ext/apps_assets/dir/sub/two.image", "2");
    UiFsDir d;
    // A missing directory fails to open; the listing shows only direct entries, with sub marked as
    // a directory and two.image inside it left out.
    EXPECT_FALSE(ui_fs_dir_open(&d, "/ext/apps_assets/nowhere"));
    ASSERT_TRUE(ui_fs_dir_open(&d, "C:/ext/apps_assets/dir"));
    std::set<std::string> entries;
    char name[64];
    bool is_dir = false;
    while(ui_fs_dir_read(&d, name, sizeof(name), &is_dir)) entries.insert(std::string(name) + (is_dir ? "/" : ""));
    ui_fs_dir_close(&d);
    EXPECT_EQ(entries, (std::set<std::string>{"one.font", "sub/"}));
}

} // namespace
