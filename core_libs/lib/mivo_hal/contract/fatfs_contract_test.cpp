// Contract of the FAT volumes (mivo_hal_fatfs.h), written against the seam only so
// that every backend runs it: the behaviours the storage service relies on, from
// open modes and seeks to case-insensitive names, renames, listings, free space,
// labels, formatting and partitioning.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "mivo_hal/contract/fatfs_contract.h"
#include "mivo_hal/mivo_hal_fatfs.h"

namespace {

// Each test starts with both volumes freshly made empty and mounted, and removes the card
// afterwards, so no file or label carries over between tests.
class FatContract : public testing::Test {
protected:
    void SetUp() override {
        fat_contract_insert_blank_card();
        ASSERT_TRUE(fat_disk_init());
        ASSERT_EQ(fat_mount(0), FatResultOk);
        ASSERT_EQ(fat_mount(1), FatResultOk);
    }
    void TearDown() override {
        fat_contract_remove_card();
    }

    // Reports the first failure among open, write and close; a write that returns Ok but stores
    // fewer bytes than asked counts as FatResultDiskError.
    static FatResult write_file(const char* path, const std::string& text) {
        FatFile* file = nullptr;
        FatResult result = fat_open(&file, path, FAT_MODE_WRITE | FAT_MODE_CREATE_ALWAYS);
        if(result != FatResultOk) return result;
        size_t done = 0;
        result = fat_write(file, text.data(), text.size(), &done);
        FatResult closed = fat_close(file);
        if(result == FatResultOk && done != text.size()) return FatResultDiskError;
        return result != FatResultOk ? result : closed;
    }

    // Returns the whole file or a sentinel, "<missing>" when the open fails and "<read error>" on
    // a failed read, so a failing expectation shows which step went wrong.
    static std::string read_file(const char* path) {
        FatFile* file = nullptr;
        if(fat_open(&file, path, FAT_MODE_READ) != FatResultOk) return "<missing>";
        std::string text(fat_size(file), '\0');
        size_t done = 0;
        FatResult result = fat_read(file, text.data(), text.size(), &done);
        fat_close(file);
        if(result != FatResultOk) return "<read error>";
        text.resize(done);
        return text;
    }

    static std::vector<std::string> list(const char* path) {
        std::vector<std::string> names;
        FatDir* dir = nullptr;
        if(fat_opendir(&dir, path) != FatResultOk) return {"<no dir>"};
        FatFileInfo info;
        // An Ok read with an empty name marks the end of the directory; directories get a trailing
        // "/" so tests can tell them from files.
        while(fat_readdir(dir, &info) == FatResultOk && info.name[0]) {
            names.push_back(std::string(info.name) + ((info.attributes & FAT_ATTR_DIRECTORY) ? "/" : ""));
        }
        fat_closedir(dir);
        return names;
    }
};

TEST_F(FatContract, FilesRoundTripByteExactOnBothVolumes) {
    std::string binary;
    // Each 256-byte block of the pattern is shifted by one from the block before it, so a block
    // written to the wrong place reads back different.
    for(int i = 0; i < 70000; i++) binary.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
    ASSERT_EQ(write_file("0:/backup.bin", binary), FatResultOk);
    ASSERT_EQ(write_file("1:/data.bin", "plain"), FatResultOk);
    EXPECT_EQ(read_file("0:/backup.bin"), binary);
    EXPECT_EQ(read_file("1:/data.bin"), "plain");
    // The volumes are separate.
    EXPECT_EQ(read_file("1:/backup.bin"), "<missing>");

    FatFileInfo info;
    ASSERT_EQ(fat_stat("0:/backup.bin", &info), FatResultOk);
    EXPECT_EQ(info.size, binary.size());
    EXPECT_EQ(info.attributes & FAT_ATTR_DIRECTORY, 0);
    EXPECT_STREQ(info.name, "backup.bin");
}

TEST_F(FatContract, OpenModesFollowFat) {
    FatFile* file = nullptr;
    // A missing last component yields FatResultNoFile, a missing directory on the way
    // FatResultNoPath, and in both cases the handle stays null.
    EXPECT_EQ(fat_open(&file, "1:/none", FAT_MODE_READ), FatResultNoFile);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(fat_open(&file, "1:/none/x", FAT_MODE_READ), FatResultNoPath);
    EXPECT_EQ(file, nullptr);

    ASSERT_EQ(write_file("1:/f", "0123456789"), FatResultOk);
    // Create-new refuses an existing name with FatResultExist.
    EXPECT_EQ(fat_open(&file, "1:/f", FAT_MODE_WRITE | FAT_MODE_CREATE_NEW), FatResultExist);

    // Open-always keeps the contents; create-always empties the file.
    ASSERT_EQ(fat_open(&file, "1:/f", FAT_MODE_READ | FAT_MODE_WRITE | FAT_MODE_OPEN_ALWAYS), FatResultOk);
    EXPECT_EQ(fat_size(file), 10U);
    EXPECT_EQ(fat_tell(file), 0U);
    fat_close(file);
    // Open-always also creates a missing file, empty.
    ASSERT_EQ(fat_open(&file, "1:/g", FAT_MODE_WRITE | FAT_MODE_OPEN_ALWAYS), FatResultOk);
    fat_close(file);
    EXPECT_EQ(read_file("1:/g"), "");

    // Each access bit gates its own direction.
    size_t done = 0;
    char byte;
    ASSERT_EQ(fat_open(&file, "1:/f", FAT_MODE_READ), FatResultOk);
    EXPECT_EQ(fat_write(file, "x", 1, &done), FatResultDenied);
    fat_close(file);
    ASSERT_EQ(fat_open(&file, "1:/f", FAT_MODE_WRITE), FatResultOk);
    EXPECT_EQ(fat_read(file, &byte, 1, &done), FatResultDenied);
    fat_close(file);
    // Neither denied call may have changed the contents.
    EXPECT_EQ(read_file("1:/f"), "0123456789");

    ASSERT_EQ(fat_open(&file, "1:/f", FAT_MODE_WRITE | FAT_MODE_CREATE_ALWAYS), FatResultOk);
    EXPECT_EQ(fat_size(file), 0U);
    fat_close(file);
}

TEST_F(FatContract, AppendSeekTruncateAndEndOfFile) {
    ASSERT_EQ(write_file("1:/log", "0123456789"), FatResultOk);
    FatFile* file = nullptr;
    // Append opens positioned at the end, here offset 10.
    ASSERT_EQ(fat_open(&file, "1:/log", FAT_MODE_READ | FAT_MODE_WRITE | FAT_MODE_OPEN_APPEND), FatResultOk);
    EXPECT_EQ(fat_tell(file), 10U);
    // After a seek the write lands at the seek, not at the end.
    ASSERT_EQ(fat_lseek(file, 2), FatResultOk);
    size_t done = 0;
    // Overwrites "23", giving "01ab456789" with the position at 4.
    ASSERT_EQ(fat_write(file, "ab", 2, &done), FatResultOk);
    EXPECT_EQ(done, 2U);
    EXPECT_EQ(fat_tell(file), 4U);
    // A writable file grows when sought past its end.
    ASSERT_EQ(fat_lseek(file, 20), FatResultOk);
    EXPECT_EQ(fat_size(file), 20U);
    // Truncating at 5 drops both the seek-grown tail and "56789", which leaves "01ab4".
    ASSERT_EQ(fat_lseek(file, 5), FatResultOk);
    ASSERT_EQ(fat_truncate(file), FatResultOk);
    EXPECT_EQ(fat_size(file), 5U);
    ASSERT_EQ(fat_sync(file), FatResultOk);
    fat_close(file);
    EXPECT_EQ(read_file("1:/log"), "01ab4");

    // A read-only file stops at its end.
    ASSERT_EQ(fat_open(&file, "1:/log", FAT_MODE_READ), FatResultOk);
    EXPECT_FALSE(fat_eof(file));
    char buffer[16];
    ASSERT_EQ(fat_read(file, buffer, sizeof(buffer), &done), FatResultOk);
    EXPECT_EQ(done, 5U);
    EXPECT_TRUE(fat_eof(file));
    // A read at the end is not an error; it just reports zero bytes.
    ASSERT_EQ(fat_read(file, buffer, sizeof(buffer), &done), FatResultOk);
    EXPECT_EQ(done, 0U);
    // Without write access a seek past the end stops at the size, 5, instead of growing the file.
    ASSERT_EQ(fat_lseek(file, 100), FatResultOk);
    EXPECT_EQ(fat_tell(file), 5U);
    fat_close(file);
}

TEST_F(FatContract, NamesMatchWithoutRegardToCase) {
    ASSERT_EQ(fat_mkdir("1:/Music"), FatResultOk);
    // "MUSIC" names the existing "Music", so it counts as already there.
    EXPECT_EQ(fat_mkdir("1:/MUSIC"), FatResultExist);
    ASSERT_EQ(write_file("1:/music/Song.TXT", "la"), FatResultOk);
    // Another spelling, and either separator, reach the same entry.
    ASSERT_EQ(write_file("1:\\MUSIC\\song.txt", "lala"), FatResultOk);
    // Create-always on the existing entry keeps its first spelling, "Song.TXT", and replaces only
    // the contents.
    EXPECT_EQ(list("1:/Music"), std::vector<std::string>{"Song.TXT"});
    EXPECT_EQ(read_file("1:/mUsIc/SONG.txt"), "lala");

    // A rename that only changes case keeps one entry, with the new spelling.
    ASSERT_EQ(fat_rename("1:/music/song.txt", "1:/Music/SONG.txt"), FatResultOk);
    EXPECT_EQ(list("1:/music"), std::vector<std::string>{"SONG.txt"});
    EXPECT_EQ(read_file("1:/music/song.TXT"), "lala");
}

TEST_F(FatContract, RefusedNames) {
    struct Case {
        const char* path;
        FatResult expected;
    };
    // Covers climbing above the root, a name made only of dots, wildcard and redirect characters,
    // and a control character; the last two cases name a drive that does not exist and no drive at
    // all.
    const Case cases[] = {
        {"1:/../x", FatResultInvalidName},
        {"1:/a/../../x", FatResultInvalidName},
        {"1:\\..\\x", FatResultInvalidName},
        {"1:/...", FatResultInvalidName},
        {"1:/what?", FatResultInvalidName},
        {"1:/a*b", FatResultInvalidName},
        {"1:/a|b", FatResultInvalidName},
        {"1:/a<b>", FatResultInvalidName},
        {"1:/tab\there", FatResultInvalidName},
        {"2:/x", FatResultInvalidDrive},
        {"/x", FatResultInvalidDrive},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FatFile* file = nullptr;
        // A refused name must leave the handle null; fat_stat only has to fail, with any code.
        EXPECT_EQ(fat_open(&file, c.path, FAT_MODE_WRITE | FAT_MODE_CREATE_ALWAYS), c.expected);
        EXPECT_EQ(file, nullptr);
        FatFileInfo info;
        EXPECT_NE(fat_stat(c.path, &info), FatResultOk);
    }
    // FAT_NAME_MAX characters is the boundary: one more is refused, while exactly that many is
    // stored and listed unshortened.
    std::string too_long = "1:/" + std::string(FAT_NAME_MAX + 1, 'n');
    EXPECT_EQ(write_file(too_long.c_str(), "x"), FatResultInvalidName);
    std::string longest = "1:/" + std::string(FAT_NAME_MAX, 'n');
    EXPECT_EQ(write_file(longest.c_str(), "x"), FatResultOk);
    EXPECT_EQ(list("1:/"), std::vector<std::string>{std::string(FAT_NAME_MAX, 'n')});
}

TEST_F(FatContract, ListingsAreStableAndSkipDotEntries) {
    ASSERT_EQ(fat_mkdir("1:/dir"), FatResultOk);
    for(const char* name : {"1:/dir/c", "1:/dir/a", "1:/dir/b"}) ASSERT_EQ(write_file(name, name), FatResultOk);
    ASSERT_EQ(fat_mkdir("1:/dir/sub"), FatResultOk);

    std::vector<std::string> first = list("1:/dir");
    // The contract does not fix the listing order, so only the sorted names are compared; the
    // absence of "." and ".." shows up here as well.
    std::vector<std::string> sorted = first;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"a", "b", "c", "sub/"}));

    // Rewinding gives the same order again.
    FatDir* dir = nullptr;
    ASSERT_EQ(fat_opendir(&dir, "1:/dir"), FatResultOk);
    FatFileInfo info;
    ASSERT_EQ(fat_readdir(dir, &info), FatResultOk);
    // Rewinding after one entry, not at the start, checks that rewind resets a position that has
    // already moved.
    ASSERT_EQ(fat_rewinddir(dir), FatResultOk);
    std::vector<std::string> again;
    while(fat_readdir(dir, &info) == FatResultOk && info.name[0]) {
        again.push_back(std::string(info.name) + ((info.attributes & FAT_ATTR_DIRECTORY) ? "/" : ""));
    }
    fat_closedir(dir);
    EXPECT_EQ(again, first);

    // A path to a file is not a directory and yields FatResultNoPath, the same as a missing one.
    EXPECT_EQ(fat_opendir(&dir, "1:/dir/a"), FatResultNoPath);
    EXPECT_EQ(fat_opendir(&dir, "1:/nowhere"), FatResultNoPath);
}

TEST_F(FatContract, RenameAndUnlink) {
    ASSERT_EQ(write_file("1:/new", "new"), FatResultOk);
    ASSERT_EQ(write_file("1:/old", "old"), FatResultOk);
    // An existing file at the target is replaced in one step.
    ASSERT_EQ(fat_rename("1:/new", "1:/old"), FatResultOk);
    EXPECT_EQ(read_file("1:/old"), "new");
    FatFileInfo info;
    EXPECT_EQ(fat_stat("1:/new", &info), FatResultNoFile);

    ASSERT_EQ(fat_mkdir("1:/d"), FatResultOk);
    ASSERT_EQ(fat_mkdir("1:/e"), FatResultOk);
    // Renaming onto an existing directory is refused whether the source is a file or a directory.
    EXPECT_EQ(fat_rename("1:/old", "1:/d"), FatResultExist);
    EXPECT_EQ(fat_rename("1:/d", "1:/e"), FatResultExist);
    // A directory cannot be moved inside itself.
    EXPECT_EQ(fat_rename("1:/d", "1:/d/inner"), FatResultInvalidName);
    // Renames stay within one volume.
    EXPECT_EQ(fat_rename("1:/old", "0:/old"), FatResultInvalidDrive);
    EXPECT_EQ(fat_rename("1:/missing", "1:/x"), FatResultNoFile);
    ASSERT_EQ(fat_rename("1:/old", "1:/d/moved"), FatResultOk);
    EXPECT_EQ(read_file("1:/d/moved"), "new");

    // Only empty directories go.
    EXPECT_EQ(fat_unlink("1:/d"), FatResultDenied);
    ASSERT_EQ(fat_unlink("1:/d/moved"), FatResultOk);
    ASSERT_EQ(fat_unlink("1:/d"), FatResultOk);
    // Unlinking something already gone yields FatResultNoFile.
    EXPECT_EQ(fat_unlink("1:/d"), FatResultNoFile);
    EXPECT_EQ(list("1:/"), std::vector<std::string>{"e/"});
}

TEST_F(FatContract, FreeSpaceFollowsWritesAndRemovals) {
    FatVolumeSpace empty;
    ASSERT_EQ(fat_getfree(1, &empty), FatResultOk);
    ASSERT_GT(empty.total_clusters, 0U);
    ASSERT_GT(empty.sectors_per_cluster, 0U);
    EXPECT_LE(empty.free_clusters, empty.total_clusters);
    EXPECT_NE(empty.fs_type, FatFsTypeUnknown);

    // One cluster in bytes, sectors_per_cluster times FAT_SECTOR_SIZE; the file below fills three
    // clusters.
    const size_t cluster_bytes = static_cast<size_t>(empty.sectors_per_cluster) * FAT_SECTOR_SIZE;
    ASSERT_EQ(write_file("1:/big", std::string(cluster_bytes * 3, 'x')), FatResultOk);
    FatVolumeSpace used;
    ASSERT_EQ(fat_getfree(1, &used), FatResultOk);
    EXPECT_EQ(used.total_clusters, empty.total_clusters);
    // At least three, since the volume may spend further clusters on its own bookkeeping.
    EXPECT_GE(empty.free_clusters - used.free_clusters, 3U);

    ASSERT_EQ(fat_unlink("1:/big"), FatResultOk);
    FatVolumeSpace after;
    ASSERT_EQ(fat_getfree(1, &after), FatResultOk);
    // Removal must bring free space back to exactly its starting count.
    EXPECT_EQ(after.free_clusters, empty.free_clusters);
}

TEST_F(FatContract, LabelsFormattingAndPartitioning) {
    ASSERT_EQ(fat_setlabel(1, "Zentari SD"), FatResultOk);
    // One extra byte for the terminator.
    char label[FAT_LABEL_MAX + 1];
    ASSERT_EQ(fat_getlabel(1, label, sizeof(label)), FatResultOk);
    EXPECT_STREQ(label, "Zentari SD");
    EXPECT_EQ(fat_setlabel(1, "a*b"), FatResultInvalidName);
    // Refused for its length, as the one before for its character.
    EXPECT_EQ(fat_setlabel(1, "far too long label"), FatResultInvalidName);

    ASSERT_EQ(write_file("1:/keep", "x"), FatResultOk);
    ASSERT_EQ(write_file("0:/backup", "y"), FatResultOk);
    FatFile* stale = nullptr;
    // Kept open across the format to check what happens to handles of a reformatted volume.
    ASSERT_EQ(fat_open(&stale, "1:/keep", FAT_MODE_READ), FatResultOk);

    // Formatting one volume wipes it, kills its open handles, and leaves it
    // unmounted; the other volume is untouched.
    ASSERT_EQ(fat_mkfs(1, FatFsTypeUnknown), FatResultOk);
    char byte;
    size_t done = 0;
    EXPECT_EQ(fat_read(stale, &byte, 1, &done), FatResultInvalidObject);
    fat_close(stale);
    FatFileInfo info;
    // Until it is mounted again the volume reports FatResultNotEnabled, not a missing file.
    EXPECT_EQ(fat_stat("1:/keep", &info), FatResultNotEnabled);
    ASSERT_EQ(fat_mount(1), FatResultOk);
    EXPECT_EQ(fat_stat("1:/keep", &info), FatResultNoFile);
    EXPECT_EQ(read_file("0:/backup"), "y");

    // A new partition table: no file system anywhere until formatted, and the
    // first volume has exactly the sectors asked for.
    uint64_t sectors = 0;
    ASSERT_EQ(fat_disk_sector_count(&sectors), FatResultOk);
    const uint64_t first_sectors = 0x80000; // 256 MiB
    ASSERT_GT(sectors, first_sectors);
    // Repartitions the card with the first volume sized first_sectors; the assert above ensures
    // the card has sectors beyond it.
    ASSERT_EQ(fat_fdisk(first_sectors), FatResultOk);
    EXPECT_EQ(fat_mount(0), FatResultNoFilesystem);
    EXPECT_EQ(fat_mount(1), FatResultNoFilesystem);
    ASSERT_EQ(fat_mkfs(0, FatFsTypeExfat), FatResultOk);
    ASSERT_EQ(fat_mount(0), FatResultOk);
    FatVolumeSpace space;
    ASSERT_EQ(fat_getfree(0, &space), FatResultOk);
    EXPECT_EQ(space.fs_type, FatFsTypeExfat);
    // Clusters times sectors per cluster is the volume's data area in sectors, which must fit
    // within the first partition.
    EXPECT_LE(static_cast<uint64_t>(space.total_clusters) * space.sectors_per_cluster, first_sectors);
    // The new partitioning and format erased the file written to volume 0 earlier.
    EXPECT_EQ(fat_stat("0:/backup", &info), FatResultNoFile);
}

} // namespace
