// The descriptor layer: flag mapping, seeking and the descriptor numbers.
#include "storage/storage_posix.h"

#include "storage/storage_test_fixture.h"

using namespace storage_test;

namespace {

// Its address serves as a non-null Storage pointer so that storage_posix_alloc's check passes.
// Nothing reads through it.
int ClosingAnUnknownDescriptorIsFatal_unused;

class StoragePosixTest : public StorageFixture {
protected:
    // Each test gets its own layer rather than the global instance, so descriptor numbers start at
    // 3 in every test.
    void SetUp() override {
        StorageFixture::SetUp();
        posix = storage_posix_alloc(storage);
    }
    void TearDown() override {
        storage_posix_free(posix);
        StorageFixture::TearDown();
    }
    StoragePosix* posix = nullptr;
};

TEST_F(StoragePosixTest, OpenFlagsKeepOrReplaceContentAsTheLibraryExpects) {
    ASSERT_TRUE(write("/ext/f", "hello"));
    struct Case {
        const char* name;
        int flags;
        const char* after_writing_x; // nullptr: the open fails
    };
    // Each case starts from "hello" and writes one "x" where the open leaves the position. At the
    // end after append this gives "hellox", at the start of an emptied file "x", and over the
    // first byte of kept content "xello". O_EXCL on an existing file makes the open fail.
    const Case cases[] = {
        {"append keeps and writes at the end", STORAGE_POSIX_O_WRONLY | STORAGE_POSIX_O_CREAT | STORAGE_POSIX_O_APPEND,
            "hellox"},
        {"append without create", STORAGE_POSIX_O_WRONLY | STORAGE_POSIX_O_APPEND, "hellox"},
        {"truncate an existing file", STORAGE_POSIX_O_WRONLY | STORAGE_POSIX_O_TRUNC, "x"},
        {"create and truncate", STORAGE_POSIX_O_RDWR | STORAGE_POSIX_O_CREAT | STORAGE_POSIX_O_TRUNC, "x"},
        {"create keeps", STORAGE_POSIX_O_WRONLY | STORAGE_POSIX_O_CREAT, "xello"},
        {"exclusive create of an existing file", STORAGE_POSIX_O_WRONLY | STORAGE_POSIX_O_CREAT | STORAGE_POSIX_O_EXCL,
            nullptr},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewritten for every case because the case before it changed the content.
        ASSERT_TRUE(write("/ext/f", "hello"));
        int fd = storage_posix_open(posix, "/ext/f", c.flags);
        if(!c.after_writing_x) {
            EXPECT_EQ(fd, -1);
            continue;
        }
        ASSERT_GE(fd, 3);
        EXPECT_EQ(storage_posix_write(posix, fd, "x", 1), 1);
        EXPECT_EQ(storage_posix_close(posix, fd), 0);
        // Closing first frees the handle, so the service has finished with the file before its
        // bytes are read on the host.
        EXPECT_EQ(slurp(card / "ext/f"), c.after_writing_x);
    }
    // Without O_CREAT the open mode is OPEN_EXISTING, so a missing file gives −1.
    EXPECT_EQ(storage_posix_open(posix, "/ext/missing", STORAGE_POSIX_O_RDONLY), -1);
    // CREAT|EXCL on a missing file maps to CREATE_NEW and succeeds.
    int fd =
        storage_posix_open(posix, "/ext/new", STORAGE_POSIX_O_WRONLY | STORAGE_POSIX_O_CREAT | STORAGE_POSIX_O_EXCL);
    ASSERT_GE(fd, 3);
    storage_posix_close(posix, fd);
    EXPECT_TRUE(fs::exists(card / "ext/new"));
}

TEST_F(StoragePosixTest, WholeFileLoadAndSeekOrigins) {
    ASSERT_TRUE(write("/ext/image.svg", "0123456789"));
    int fd = storage_posix_open(posix, "/ext/image.svg", STORAGE_POSIX_O_RDONLY);
    ASSERT_GE(fd, 3);
    // The loader's pattern: to the end for the size, back to the start, read.
    EXPECT_EQ(storage_posix_lseek(posix, fd, 0, STORAGE_POSIX_SEEK_END), 10);
    EXPECT_EQ(storage_posix_lseek(posix, fd, -3, STORAGE_POSIX_SEEK_END), 7);
    EXPECT_EQ(storage_posix_lseek(posix, fd, -2, STORAGE_POSIX_SEEK_CUR), 5);
    // 10 − 20 = −10 is before the start, so the result is −1.
    EXPECT_EQ(storage_posix_lseek(posix, fd, -20, STORAGE_POSIX_SEEK_END), -1);
    // 7 is none of the three origins, so the result is −1.
    EXPECT_EQ(storage_posix_lseek(posix, fd, 0, 7), -1);
    EXPECT_EQ(storage_posix_lseek(posix, fd, 0, STORAGE_POSIX_SEEK_SET), 0);
    char buffer[16] = {};
    // The buffer holds 16 bytes but only 10 exist. Zero-filling it beforehand gives EXPECT_STREQ
    // its terminator.
    EXPECT_EQ(storage_posix_read(posix, fd, buffer, sizeof(buffer)), 10);
    EXPECT_STREQ(buffer, "0123456789");
    StoragePosixStat stat;
    ASSERT_EQ(storage_posix_fstat(posix, fd, &stat), 0);
    EXPECT_TRUE(stat.is_regular);
    EXPECT_EQ(stat.size, 10u);
    EXPECT_EQ(storage_posix_isatty(posix, fd), 0);
    storage_posix_close(posix, fd);
    // The closed descriptor is no longer in the table, so the lookup misses and read gives −1.
    EXPECT_EQ(storage_posix_read(posix, fd, buffer, 1), -1);
}

TEST_F(StoragePosixTest, DescriptorsStartAfterTheStandardStreamsAndReuseTheLowest) {
    ASSERT_TRUE(write("/ext/f", "x"));
    int first = storage_posix_open(posix, "/ext/f", STORAGE_POSIX_O_RDONLY);
    int second = storage_posix_open(posix, "/ext/f", STORAGE_POSIX_O_RDONLY);
    int third = storage_posix_open(posix, "/ext/f", STORAGE_POSIX_O_RDONLY);
    EXPECT_EQ(first, 3);
    EXPECT_EQ(second, 4);
    EXPECT_EQ(third, 5);
    storage_posix_close(posix, second);
    // Closing 4 leaves {3, 5}, and the lowest gap is 4 again.
    EXPECT_EQ(storage_posix_open(posix, "/ext/f", STORAGE_POSIX_O_RDONLY), 4);
}

TEST(StoragePosixDeathTest, ClosingAnUnknownDescriptorIsFatal) {
    // The table is empty, so the service behind it is never reached.
    Storage* unused = (Storage*)&ClosingAnUnknownDescriptorIsFatal_unused;
    StoragePosix* posix = storage_posix_alloc(unused);
    // Expects the process to end with exit code 4 and print "mivo_check failed" when the check on
    // an unknown descriptor fails.
    EXPECT_EXIT(storage_posix_close(posix, 3), testing::ExitedWithCode(4), "mivo_check failed");
    storage_posix_free(posix);
}

} // namespace
