// The simulated card as host directories: what lands on disk, paths that must not
// escape the card, a pretended capacity, and the fault hooks. What any FAT backend
// must do is in the seam's contract test (core_libs/lib/mivo_hal/contract).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "mivo_hal/fatfs/fat_host.h"
#include "test_support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void spit(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

class FatHostTest : public testing::Test {
protected:
    void SetUp() override {
        base = temp.path();
        card = base / "card";
        fs::create_directories(card / "bkp");
        fs::create_directories(card / "ext");
        FatHostConfig config = {card.c_str(), 0, 0};
        fat_host_configure(&config);
        ASSERT_TRUE(fat_disk_init());
        ASSERT_EQ(fat_mount(0), FatResultOk);
        ASSERT_EQ(fat_mount(1), FatResultOk);
    }
    void TearDown() override {
        fat_host_configure(nullptr);
    }

    FatResult write_file(const char* path, const std::string& text, size_t* done = nullptr) {
        FatFile* file = nullptr;
        FatResult result = fat_open(&file, path, FAT_MODE_WRITE | FAT_MODE_CREATE_ALWAYS);
        if(result != FatResultOk) return result;
        size_t written = 0;
        result = fat_write(file, text.data(), text.size(), &written);
        if(done) *done = written;
        fat_close(file);
        return result;
    }

    test::TempDir temp{"fat_host_test_"};
    fs::path base;
    fs::path card;
};

TEST_F(FatHostTest, OneEntryOnDiskWhateverTheSpelling) {
    ASSERT_EQ(fat_mkdir("1:/Music"), FatResultOk);
    ASSERT_EQ(write_file("1:/music/Song.TXT", "la"), FatResultOk);
    // Creating under another spelling reuses the directory entry FAT would find.
    ASSERT_EQ(write_file("1://MUSIC//song.txt", "lala"), FatResultOk);
    EXPECT_TRUE(fs::exists(card / "ext/Music/Song.TXT"));
    EXPECT_EQ(std::distance(fs::directory_iterator(card / "ext/Music"), fs::directory_iterator()), 1);
    EXPECT_EQ(slurp(card / "ext/Music/Song.TXT"), "lala");

    // A rename that only changes case renames the host file too.
    ASSERT_EQ(fat_rename("1:/music/song.txt", "1:/Music/SONG.txt"), FatResultOk);
    EXPECT_TRUE(fs::exists(card / "ext/Music/SONG.txt"));
    EXPECT_EQ(std::distance(fs::directory_iterator(card / "ext/Music"), fs::directory_iterator()), 1);
}

TEST_F(FatHostTest, PathsNeverLeaveTheCard) {
    fs::create_directories(base / "outside");
    spit(base / "outside/secret", "keep");
    fs::create_directory_symlink(base / "outside", card / "ext/link");
    fs::create_symlink(base / "outside/secret", card / "ext/file_link");

    struct Case {
        const char* path;
        FatResult expected;
    };
    const Case cases[] = {
        {"1:/../outside/secret", FatResultInvalidName},
        {"/ext/x", FatResultInvalidDrive},
        // Symlinks planted in the directory are not FAT entries.
        {"1:/link/secret", FatResultNoPath},
        {"1:/file_link", FatResultDenied},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FatFile* file = nullptr;
        EXPECT_EQ(fat_open(&file, c.path, FAT_MODE_WRITE | FAT_MODE_CREATE_ALWAYS), c.expected);
        EXPECT_EQ(file, nullptr);
        FatFileInfo info;
        EXPECT_NE(fat_stat(c.path, &info), FatResultOk);
    }
    EXPECT_EQ(fat_unlink("1:/link"), FatResultDenied);
    EXPECT_EQ(slurp(base / "outside/secret"), "keep");
    EXPECT_TRUE(fs::exists(base / "outside/secret"));

    // Listings skip what cannot be opened, in a stable order.
    ASSERT_EQ(write_file("1:/b", "2"), FatResultOk);
    ASSERT_EQ(write_file("1:/a", "1"), FatResultOk);
    FatDir* dir = nullptr;
    ASSERT_EQ(fat_opendir(&dir, "1:/"), FatResultOk);
    std::vector<std::string> names;
    FatFileInfo info;
    while(fat_readdir(dir, &info) == FatResultOk && info.name[0]) names.push_back(info.name);
    fat_closedir(dir);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

TEST_F(FatHostTest, FullVolumeGivesShortWritesAndHonestSpace) {
    // 16 clusters of 4 KiB.
    fat_host_set_capacity(1, 64 * 1024);
    FatVolumeSpace space;
    ASSERT_EQ(fat_getfree(1, &space), FatResultOk);
    EXPECT_EQ(space.total_clusters, 16u);
    EXPECT_EQ(space.free_clusters, 16u);

    std::string big(100 * 1024, 'x');
    size_t done = 0;
    EXPECT_EQ(write_file("1:/big", big, &done), FatResultDenied);
    EXPECT_EQ(done, 64u * 1024);
    EXPECT_EQ(fs::file_size(card / "ext/big"), 64u * 1024);
    ASSERT_EQ(fat_getfree(1, &space), FatResultOk);
    EXPECT_EQ(space.free_clusters, 0u);
    EXPECT_EQ(fat_mkdir("1:/more"), FatResultDenied);

    ASSERT_EQ(fat_unlink("1:/big"), FatResultOk);
    ASSERT_EQ(write_file("1:/small", std::string(5000, 'y')), FatResultOk);
    ASSERT_EQ(fat_getfree(1, &space), FatResultOk);
    EXPECT_EQ(space.free_clusters, 14u); // 5000 bytes take two clusters

    // The backup volume reports the partition's 256 MiB, not the host disk.
    ASSERT_EQ(fat_getfree(0, &space), FatResultOk);
    EXPECT_EQ((uint64_t)space.total_clusters * space.sectors_per_cluster * FAT_SECTOR_SIZE, 256ull << 20);
}

TEST_F(FatHostTest, InjectedFailureHitsTheCountedStep) {
    // Steps: the creating open, then each write.
    fat_host_fault_arm(3, FatHostFaultFail);
    FatFile* file = nullptr;
    ASSERT_EQ(fat_open(&file, "1:/data", FAT_MODE_WRITE | FAT_MODE_CREATE_ALWAYS), FatResultOk);
    size_t done = 0;
    ASSERT_EQ(fat_write(file, "abcd", 4, &done), FatResultOk);
    EXPECT_EQ(fat_write(file, "efgh", 4, &done), FatResultDiskError);
    EXPECT_EQ(done, 2u);
    // The fault fires once.
    EXPECT_EQ(fat_write(file, "ij", 2, &done), FatResultOk);
    EXPECT_EQ(fat_host_fault_steps(), 4u);
    fat_close(file);
    EXPECT_EQ(slurp(card / "ext/data"), "abcdefij");
}

TEST_F(FatHostTest, RewritingAFileWrittenFromOutsideIsNoFullVolume) {
    // Regression: truncating a file written since the last count wrapped the used
    // count around, and every later write came back short as on a full volume.
    spit(card / "ext/outside", std::string(5000, 'o'));
    size_t done = 0;
    EXPECT_EQ(write_file("1:/outside", "fresh", &done), FatResultOk);
    EXPECT_EQ(done, 5u);
    EXPECT_EQ(slurp(card / "ext/outside"), "fresh");
}

TEST_F(FatHostTest, InjectedKillEndsTheProgramMidWrite) {
    // The death test runs the test again in a fresh process with a fixture of its
    // own; the first run's card is handed down and the child's own is dropped.
    setenv("FAT_HOST_TEST_CARD", card.c_str(), 0);
    auto torn_write = [own = base] {
        if(own / "card" != fs::path(getenv("FAT_HOST_TEST_CARD"))) fs::remove_all(own);
        FatHostConfig config = {getenv("FAT_HOST_TEST_CARD"), 0, 0};
        fat_host_configure(&config);
        fat_mount(1);
        fat_host_fault_arm(2, FatHostFaultKill);
        FatFile* file = nullptr;
        fat_open(&file, "1:/torn", FAT_MODE_WRITE | FAT_MODE_CREATE_ALWAYS);
        size_t done = 0;
        fat_write(file, "0123456789", 10, &done);
        exit(0);
    };
    EXPECT_EXIT(torn_write(), testing::ExitedWithCode(4), "Simulated power cut");
    // Half the write reached the card before the power went.
    EXPECT_EQ(slurp(card / "ext/torn"), "01234");
}

} // namespace
