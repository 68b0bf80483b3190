// The kit's file layer over a driver that counts its calls: the read cache must
// give back exactly the file's bytes whatever the read and seek pattern, and spare
// the driver the small reads; directory listing goes through to the driver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui_kit/ui_kit.h"

namespace {

// Per-open-file state of the memory driver. Open allocates one and close deletes it, so two opens
// of "/f" keep separate positions.
struct MemoryFile {
    uint32_t position = 0;
};

// A UiFsDriver over a byte vector that counts its reads and seeks. The tests can then check both
// the bytes the kit returns and how many driver calls it made to get them.
struct MemoryDriver {
    UiFsDriver driver = {};
    std::vector<uint8_t> content;
    std::vector<std::pair<std::string, bool>> entries;
    // Driver read calls so far. The cache test expects exactly one for 5120 one-byte reads through
    // a 5120-byte cache.
    uint32_t reads = 0;
    uint32_t seeks = 0;

    explicit MemoryDriver(uint32_t cache_size) {
        // Accepts only "/f". The opens of "M:/f" below therefore succeed only if the kit hands the
        // driver the path with the drive letter taken off.
        driver.open = [](void* ctx, const char* path, UiFsMode) -> void* {
            (void)ctx;
            return strcmp(path, "/f") == 0 ? new MemoryFile() : nullptr;
        };
        driver.close = [](void*, void* file) {
            delete(MemoryFile*)file;
            return true;
        };
        driver.read = [](void* ctx, void* file, void* buffer, uint32_t size, uint32_t* got) {
            auto* self = (MemoryDriver*)ctx;
            auto* f = (MemoryFile*)file;
            self->reads++;
            // Bytes left after the file pointer. A pointer at or past the end leaves 0, so a read
            // there still succeeds with *got set to 0.
            uint32_t left = f->position < self->content.size() ? (uint32_t)self->content.size() - f->position : 0;
            *got = size < left ? size : left;
            memcpy(buffer, self->content.data() + f->position, *got);
            f->position += *got;
            return true;
        };
        driver.seek = [](void* ctx, void* file, uint32_t offset, UiFsWhence whence) {
            auto* self = (MemoryDriver*)ctx;
            auto* f = (MemoryFile*)file;
            self->seeks++;
            uint32_t size = (uint32_t)self->content.size();
            if(whence == UiFsWhenceSet) f->position = offset;
            if(whence == UiFsWhenceCur) f->position += offset;
            // From the end, the pointer moves back offset bytes and stops at 0: with 12000 bytes,
            // offset 1 gives 11999 and offset 20000 gives 0. Set and Cur are not bounded; a later
            // read past the end just gets 0 bytes.
            if(whence == UiFsWhenceEnd) f->position = offset > size ? 0 : size - offset;
            return true;
        };
        driver.tell = [](void*, void* file, uint32_t* position) {
            *position = ((MemoryFile*)file)->position;
            return true;
        };
        driver.dir_open = [](void*, const char* path) -> void* {
            // The directory handle is a heap index into entries. dir_read advances it and
            // dir_close deletes it.
            return strcmp(path, "/d") == 0 ? new size_t(0) : (void*)nullptr;
        };
        driver.dir_read = [](void* ctx, void* dir, char* name, uint32_t name_size, bool* is_dir) {
            auto* self = (MemoryDriver*)ctx;
            size_t* index = (size_t*)dir;
            if(*index >= self->entries.size()) return false;
            // snprintf cuts the name to name_size - 1 characters plus the terminator, so an 8-byte
            // buffer receives "a_very_".
            snprintf(name, name_size, "%s", self->entries[*index].first.c_str());
            *is_dir = self->entries[*index].second;
            (*index)++;
            return true;
        };
        driver.dir_close = [](void*, void* dir) {
            delete(size_t*)dir;
            return true;
        };
        driver.cache_size = cache_size;
        driver.context = this;
        content.resize(12000);
        // Each byte is i * 131 + i / 256 kept to 8 bits. Bytes 256 apart differ by one, so a read
        // from a wrong offset fails the compare, even one off by a multiple of 256.
        for(size_t i = 0; i < content.size(); i++) content[i] = (uint8_t)(i * 131 + i / 256);
    }
};

class UiFsTest : public testing::Test {
protected:
    // Each test starts from a fresh kit and ends by deinitialising it, so registrations from one
    // test do not reach the next.
    void SetUp() override {
        ui_init();
    }
    void TearDown() override {
        ui_deinit();
    }
};

// Reads the whole file in chunks of `chunk` bytes, jumping with seeks as the
// pattern says, and checks each byte against the content.
void read_pattern(MemoryDriver& drv, uint32_t chunk, bool jump) {
    UiFsFile f;
    ASSERT_TRUE(ui_fs_open(&f, "M:/f", UiFsModeRead));
    std::vector<uint8_t> buffer(chunk);
    uint32_t position = 0;
    // The 400-step cap ends the loop even if a pattern never reaches the end of the file.
    for(int step = 0; step < 400 && position < drv.content.size(); step++) {
        if(jump && step % 3 == 2) {
            // Back a little (inside what was just read), then far ahead.
            position = step % 2 ? (position > 7 ? position - 7 : 0) : position + 700;
            ASSERT_TRUE(ui_fs_seek(&f, position, UiFsWhenceSet));
        }
        uint32_t got = 0;
        ASSERT_TRUE(ui_fs_read(&f, buffer.data(), chunk, &got));
        // A read at or past the end must give 0 bytes. Otherwise it gives the smaller of chunk and
        // the bytes left.
        uint32_t expect = position >= drv.content.size() ? 0 : std::min<uint32_t>(chunk, drv.content.size() - position);
        ASSERT_EQ(got, expect) << "chunk " << chunk << " at " << position;
        ASSERT_EQ(0, memcmp(buffer.data(), drv.content.data() + position, got))
            << "chunk " << chunk << " at " << position;
        position += got;
        uint32_t told = 0;
        ASSERT_TRUE(ui_fs_tell(&f, &told));
        // tell must report where the next read starts, which is the old position plus got after
        // every step, whatever the cache has fetched ahead.
        ASSERT_EQ(told, position);
    }
    ui_fs_close(&f);
}

TEST_F(UiFsTest, CachedReadsGiveTheFileBytesForEveryPattern) {
    // Cache 0 reads straight through, 1 is the smallest cache, and 5120 is a full one. Chunks of
    // 5119, 5120 and 9000 fall just under, exactly on and above that cache size.
    for(uint32_t cache : {0u, 1u, 5120u}) {
        for(uint32_t chunk : {1u, 3u, 100u, 5119u, 5120u, 9000u}) {
            for(bool jump : {false, true}) {
                MemoryDriver drv(cache);
                ui_fs_register_driver('M', &drv.driver, false);
                read_pattern(drv, chunk, jump);
                // A failed ASSERT inside read_pattern only returns from the helper, so the loops
                // stop here once one has failed.
                if(HasFatalFailure()) return;
            }
        }
    }
}

TEST_F(UiFsTest, SmallReadsCostOneDriverReadPerCacheFill) {
    MemoryDriver drv(5120);
    ui_fs_register_driver('M', &drv.driver, false);
    UiFsFile f;
    ASSERT_TRUE(ui_fs_open(&f, "M:/f", UiFsModeRead));
    uint8_t byte;
    uint32_t got;
    for(int i = 0; i < 5120; i++) ASSERT_TRUE(ui_fs_read(&f, &byte, 1, &got));
    // All 5120 one-byte reads come from a single 5120-byte fill.
    EXPECT_EQ(drv.reads, 1u);
    // Seeking back inside the cached bytes reads nothing more.
    ASSERT_TRUE(ui_fs_seek(&f, 10, UiFsWhenceSet));
    ASSERT_TRUE(ui_fs_read(&f, &byte, 1, &got));
    EXPECT_EQ(byte, drv.content[10]);
    EXPECT_EQ(drv.reads, 1u);
    ui_fs_close(&f);
}

TEST_F(UiFsTest, SeekFromTheEndCountsBackFromTheSize) {
    MemoryDriver drv(5120);
    ui_fs_register_driver('M', &drv.driver, true);
    struct Case {
        uint32_t offset, position;
    } cases[] = {{0, 12000}, {1, 11999}, {12000, 0}, {20000, 0}};
    for(const Case& c : cases) {
        UiFsFile f;
        ASSERT_TRUE(ui_fs_open(&f, "/f", UiFsModeRead)); // the default driver
        uint8_t byte = 0;
        uint32_t got = 0;
        ASSERT_TRUE(ui_fs_read(&f, &byte, 1, &got)); // fills the cache first
        // The seek comes after a cache fill that holds the bytes from offset 0. The position it
        // sets must hold even so.
        ASSERT_TRUE(ui_fs_seek(&f, c.offset, UiFsWhenceEnd));
        uint32_t position = 1;
        ASSERT_TRUE(ui_fs_tell(&f, &position));
        EXPECT_EQ(position, c.position) << c.offset;
        ASSERT_TRUE(ui_fs_read(&f, &byte, 1, &got));
        // At position 12000 the read gets no byte; at every other case position it gets one.
        EXPECT_EQ(got, c.position < 12000 ? 1u : 0u);
        if(got) {
            EXPECT_EQ(byte, drv.content[c.position]);
        }
        ui_fs_close(&f);
    }
}

TEST_F(UiFsTest, DirectoryListingGoesThroughTheDriver) {
    MemoryDriver drv(0);
    drv.entries = {{"fonts", true}, {"a_very_long_file_name.image", false}};
    ui_fs_register_driver('M', &drv.driver, false);
    UiFsDir d;
    // The driver returns null for any path but "/d", so ui_fs_dir_open fails.
    EXPECT_FALSE(ui_fs_dir_open(&d, "M:/missing"));
    EXPECT_FALSE(ui_fs_dir_open(&d, "Q:/d")); // no such drive
    ASSERT_TRUE(ui_fs_dir_open(&d, "M:/d"));
    char name[8];
    bool is_dir = false;
    ASSERT_TRUE(ui_fs_dir_read(&d, name, sizeof(name), &is_dir));
    EXPECT_STREQ(name, "fonts");
    EXPECT_TRUE(is_dir);
    ASSERT_TRUE(ui_fs_dir_read(&d, name, sizeof(name), &is_dir));
    EXPECT_STREQ(name, "a_very_"); // cut to the buffer
    EXPECT_FALSE(is_dir);
    // After the two entries, dir_read reports the end of the listing.
    EXPECT_FALSE(ui_fs_dir_read(&d, name, sizeof(name), &is_dir));
    ui_fs_dir_close(&d);
}

} // namespace
