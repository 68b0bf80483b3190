// The storage service through its client calls, on a simulated card.
#include "storage/storage_test_fixture.h"

#include <vector>

#include "power/power.h"
#include "test_support/log_capture.h"

using namespace storage_test;

namespace {

using StorageTest = StorageFixture;

// "/data" and "/assets" resolve inside the calling application's folders under apps_data and
// apps_assets, with the application named by run_as.
TEST_F(StorageTest, AliasesNameEachApplicationsOwnFolders) {
    run_as("tovi_timer", [&] { EXPECT_TRUE(write("/data/settings.json", "timer")); });
    run_as("other_app", [&] { EXPECT_TRUE(write("/data/settings.json", "other")); });
    // The same alias path written by two applications lands in two separate folders.
    EXPECT_EQ(slurp(card / "ext/apps_data/tovi_timer/settings.json"), "timer");
    EXPECT_EQ(slurp(card / "ext/apps_data/other_app/settings.json"), "other");

    spit(card / "ext/apps_assets/tovi_timer/icon", "asset");
    run_as("tovi_timer", [&] {
        EXPECT_EQ(read("/assets/icon"), "asset");
        MivoString* path = mivo_string_alloc_set_str("/data/x");
        // Resolution rewrites the string in place to the real path.
        storage_common_resolve_path_and_ensure_app_directory(storage, path);
        EXPECT_STREQ(mivo_string_get_cstr(path), "/ext/apps_data/tovi_timer/x");
        mivo_string_free(path);
        // Only a whole "/data" component is an alias.
        EXPECT_EQ(storage_common_stat(storage, "/database", nullptr), FSE_INVALID_NAME);
        EXPECT_EQ(storage_common_stat(storage, "/datax/y", nullptr), FSE_INVALID_NAME);
    });
    // "/database" is not read as the alias "/data" plus "base", so no such folder appears.
    EXPECT_FALSE(fs::exists(card / "ext/apps_data/tovi_timerbase"));

    // "/assets" never creates anything; "/data" creates the folder on open.
    run_as("fresh_app", [&] {
        // An unknown application's "/assets" reports not-exist and, as checked below, leaves no
        // folder behind.
        EXPECT_EQ(storage_common_stat(storage, "/assets/y", nullptr), FSE_NOT_EXIST);
        File* file = storage_file_alloc(storage);
        // Even a failed read-only open through "/data" creates the application's data folder.
        EXPECT_FALSE(storage_file_open(file, "/data/missing", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_file_get_error(file), FSE_NOT_EXIST);
        storage_file_free(file);
    });
    EXPECT_FALSE(fs::exists(card / "ext/apps_assets/fresh_app"));
    EXPECT_TRUE(fs::is_directory(card / "ext/apps_data/fresh_app"));

    struct Case {
        const char* path;
        FS_Error expected;
    };
    // Only "/ext" and "/bkp" are roots, with or without a trailing slash. A root name cut short or
    // extended, an empty path and "/int" are invalid. Each valid root stats as a directory.
    const Case roots[] = {
        {"/ext", FSE_OK},
        {"/ext/", FSE_OK},
        {"/bkp", FSE_OK},
        {"/extra/x", FSE_INVALID_NAME},
        {"/ex", FSE_INVALID_NAME},
        {"", FSE_INVALID_NAME},
        {"/int/x", FSE_INVALID_NAME},
    };
    for(const Case& c : roots) {
        SCOPED_TRACE(c.path);
        FileInfo info = {};
        EXPECT_EQ(storage_common_stat(storage, c.path, &info), c.expected);
        if(c.expected == FSE_OK) {
            EXPECT_TRUE(info.flags & FSF_DIRECTORY);
        }
    }
}

// Every path here tries to climb out of its root with ".." and either separator, since a backslash
// is treated as a separator too. Open, remove, mkdir and rename must each refuse it with
// INVALID_NAME, and files outside the card and in another application's folder must stay as they
// were.
TEST_F(StorageTest, NoPathLeavesItsRoot) {
    spit(base / "outside/secret", "keep");
    spit(card / "ext/apps_data/victim/x", "private");
    // The links are created on the host inside the card's folder, not through the service.
    fs::create_directory_symlink(base / "outside", card / "ext/link");
    fs::create_symlink(base / "outside/secret", card / "ext/secret_link");

    const char* escapes[] = {
        "/data/../victim/x",
        "/ext/../../outside/secret",
        "/ext/a/../../../outside/secret",
        "/ext/..\\..\\outside\\secret",
        "/ext/sub\\..\\..\\x",
        "/bkp/../ext/x",
        "/assets/../../../x",
    };
    run_as("attacker", [&] {
        for(const char* path : escapes) {
            SCOPED_TRACE(path);
            File* file = storage_file_alloc(storage);
            EXPECT_FALSE(storage_file_open(file, path, FSAM_READ_WRITE, FSOM_OPEN_ALWAYS));
            EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_NAME);
            storage_file_free(file);
            EXPECT_EQ(storage_common_remove(storage, path), FSE_INVALID_NAME);
            EXPECT_EQ(storage_common_mkdir(storage, path), FSE_INVALID_NAME);
            // With "/data" as a valid source, the refusal must come from checking the destination.
            EXPECT_EQ(storage_common_rename(storage, "/data", path), FSE_INVALID_NAME);
        }
        // Symlinks planted in the card are not followed.
        EXPECT_EQ(read("/ext/link/secret"), "<file/dir not exist>");
        EXPECT_FALSE(write("/ext/secret_link", "overwritten"));
        // Removing the link is denied rather than acting on its target.
        EXPECT_EQ(storage_common_remove(storage, "/ext/link"), FSE_DENIED);
    });
    EXPECT_EQ(slurp(base / "outside/secret"), "keep");
    EXPECT_EQ(slurp(card / "ext/apps_data/victim/x"), "private");
    // Neither the host folder above the card nor the card's top level gains a file.
    EXPECT_FALSE(fs::exists(base / "x"));
    EXPECT_FALSE(fs::exists(card / "x"));
}

// Readers share a file, and a writer conflicts with them however the path is spelled.
TEST_F(StorageTest, ConflictingOpensFailOrWait) {
    ASSERT_TRUE(write("/ext/A.bin", "data"));
    File* reader1 = storage_file_alloc(storage);
    File* reader2 = storage_file_alloc(storage);
    ASSERT_TRUE(storage_file_open(reader1, "/ext/A.bin", FSAM_READ, FSOM_OPEN_EXISTING));
    // A second reader under a different case still opens, because reads do not conflict with each
    // other.
    ASSERT_TRUE(storage_file_open(reader2, "/ext/a.BIN", FSAM_READ, FSOM_OPEN_EXISTING));

    // The same file under every spelling FAT accepts.
    const char* spellings[] = {"/ext/A.bin", "/ext/a.bin", "/ext//A.BIN", "/ext/./a.bin", "/ext/a.bin."};
    // With FSOM_NONBLOCKING the conflict fails at once with ALREADY_OPEN, and the handle stays
    // closed.
    File* writer = storage_file_alloc(storage);
    for(const char* path : spellings) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(storage_file_open(writer, path, FSAM_WRITE, (FS_OpenMode)(FSOM_OPEN_EXISTING | FSOM_NONBLOCKING)));
        EXPECT_EQ(storage_file_get_error(writer), FSE_ALREADY_OPEN);
        EXPECT_FALSE(storage_file_is_open(writer));
    }
    // A file that is open cannot be removed.
    EXPECT_EQ(storage_common_remove(storage, "/ext/a.bin"), FSE_ALREADY_OPEN);
    // Waiting for a handle of the same thread could never end: it fails instead.
    EXPECT_FALSE(storage_file_open(writer, "/ext/a.bin", FSAM_WRITE, FSOM_OPEN_EXISTING));
    EXPECT_EQ(storage_file_get_error(writer), FSE_ALREADY_OPEN);

    // From another thread a blocking writer waits instead of failing. wait_blocked confirms that
    // it is waiting.
    std::atomic<bool> opened{false};
    AppThread other("other_app", [&] {
        File* file = storage_file_alloc(storage);
        opened = storage_file_open(file, "/ext/a.bin", FSAM_WRITE, FSOM_OPEN_APPEND);
        if(opened) storage_file_write(file, "+", 1);
        storage_file_free(file);
    });
    ASSERT_TRUE(other.wait_blocked());
    EXPECT_FALSE(other.done());
    storage_file_close(reader1);
    EXPECT_FALSE(other.done() && opened); // one reader still holds it
    storage_file_close(reader2);
    // Closing the second and last reader lets the waiting append open through, and it adds "+"
    // after "data".
    other.join();
    EXPECT_TRUE(opened);
    // The host file keeps the spelling it was created with.
    EXPECT_EQ(slurp(card / "ext/A.bin"), "data+");
    storage_file_free(reader1);
    storage_file_free(reader2);
    storage_file_free(writer);
}

TEST_F(StorageTest, BackupIsReadOnlyUntilUnlocked) {
    spit(card / "bkp/recovery/cal", "factory");
    // start() rebuilds the service on the same card, so the boot check runs over the backup
    // partition that already has content.
    start(); // the boot check locks what it finds
    bool read_only = false;
    uint64_t total = 0;
    // The locked backup reports read-only and a total of 256 MiB, and reads still work.
    ASSERT_EQ(storage_common_fs_info(storage, "/bkp", &total, nullptr, &read_only), FSE_OK);
    EXPECT_TRUE(read_only);
    EXPECT_EQ(total, 256ull << 20);
    EXPECT_EQ(read("/bkp/recovery/cal"), "factory");

    File* file = storage_file_alloc(storage);
    // Every call that changes content is denied, including format and a new partition table on
    // "/". The file keeps its content.
    EXPECT_FALSE(storage_file_open(file, "/bkp/recovery/cal", FSAM_WRITE, FSOM_OPEN_EXISTING));
    EXPECT_EQ(storage_file_get_error(file), FSE_DENIED);
    storage_file_free(file);
    EXPECT_FALSE(write("/bkp/new", "x"));
    EXPECT_EQ(storage_common_mkdir(storage, "/bkp/dir"), FSE_DENIED);
    EXPECT_EQ(storage_common_remove(storage, "/bkp/recovery/cal"), FSE_DENIED);
    EXPECT_EQ(storage_common_rename(storage, "/bkp/recovery/cal", "/bkp/recovery/cal2"), FSE_DENIED);
    EXPECT_EQ(storage_sd_format(storage, "/bkp"), FSE_DENIED);
    EXPECT_EQ(storage_sd_make_filesystem(storage, "/"), FSE_DENIED);
    EXPECT_EQ(slurp(card / "bkp/recovery/cal"), "factory");

    // Once unlocked, the same write succeeds.
    storage_backup_set_readonly(storage, false);
    EXPECT_TRUE(write("/bkp/recovery/cal", "updated"));
    EXPECT_EQ(slurp(card / "bkp/recovery/cal"), "updated");
    ASSERT_EQ(storage_common_fs_info(storage, "/bkp", nullptr, nullptr, &read_only), FSE_OK);
    EXPECT_FALSE(read_only);
}

TEST_F(StorageTest, FullCardNeverReportsSuccessOrLosesTheSource) {
    // Capacity of 256 KiB, so a 300 KiB file cannot fit.
    fat_host_set_capacity(ST_EXT, 256 * 1024);
    std::string big(300 * 1024, 'b');
    EXPECT_FALSE(write("/ext/big", big));

    File* file = storage_file_alloc(storage);
    ASSERT_TRUE(storage_file_open(file, "/ext/big", FSAM_WRITE, FSOM_CREATE_ALWAYS));
    // A raw write returns the 256 KiB that fit and leaves DENIED on the handle, and the card then
    // has no free space.
    EXPECT_EQ(storage_file_write(file, big.data(), big.size()), 256u * 1024);
    EXPECT_EQ(storage_file_get_error(file), FSE_DENIED);
    storage_file_free(file);
    uint64_t free_space = 1;
    ASSERT_EQ(storage_common_fs_info(storage, "/ext", nullptr, &free_space, nullptr), FSE_OK);
    EXPECT_EQ(free_space, 0u);

    // Leave 56 KiB free and move 100 KiB from the backup partition.
    ASSERT_EQ(storage_common_remove(storage, "/ext/big"), FSE_OK);
    // 256 KiB minus 200 KiB of filler leaves about 56 KiB, less than the 100 KiB source on /bkp.
    ASSERT_TRUE(write("/ext/filler", std::string(200 * 1024, 'f')));
    ASSERT_TRUE(write("/ext/dst_existing", "old"));
    storage_backup_set_readonly(storage, false);
    std::string source(100 * 1024, 's');
    ASSERT_TRUE(write("/bkp/src", source));

    // The failed copy leaves no partial destination. Rename across partitions fails both to a new
    // name and over an existing file, and the source and the old destination stay intact.
    EXPECT_NE(storage_common_copy(storage, "/bkp/src", "/ext/dst"), FSE_OK);
    EXPECT_FALSE(storage_common_exists(storage, "/ext/dst"));
    EXPECT_NE(storage_common_rename(storage, "/bkp/src", "/ext/dst"), FSE_OK);
    EXPECT_NE(storage_common_rename(storage, "/bkp/src", "/ext/dst_existing"), FSE_OK);
    EXPECT_EQ(slurp(card / "bkp/src"), source);
    EXPECT_EQ(slurp(card / "ext/dst_existing"), "old");
    EXPECT_FALSE(fs::exists(card / "ext/dst"));
}

TEST_F(StorageTest, FormatAndPartitioningMoveThroughTheStatuses) {
    ASSERT_TRUE(write("/ext/keep", "x"));
    File* file = storage_file_alloc(storage);
    ASSERT_TRUE(storage_file_open(file, "/ext/keep", FSAM_READ, FSOM_OPEN_EXISTING));
    // An open file blocks the format, and the file survives.
    EXPECT_EQ(storage_sd_format(storage, "/ext"), FSE_ALREADY_OPEN);
    EXPECT_EQ(storage_sd_make_filesystem(storage, "/"), FSE_DENIED); // backup locked
    storage_file_free(file);
    EXPECT_TRUE(fs::exists(card / "ext/keep"));

    // A volume too small for a file system: the format stops half-way.
    fat_host_set_capacity(ST_EXT, 16 * 1024);
    EXPECT_EQ(storage_sd_format(storage, "/ext"), FSE_INTERNAL);
    EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_NOT_READY);
    EXPECT_EQ(storage_common_stat(storage, "/ext/keep", nullptr), FSE_NOT_READY);
    fat_host_set_capacity(ST_EXT, 0);
    ASSERT_EQ(storage_sd_format(storage, "/ext"), FSE_OK);
    EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_OK);
    EXPECT_EQ(storage_common_stat(storage, "/ext/keep", nullptr), FSE_NOT_EXIST);
    SDInfo info;
    ASSERT_EQ(storage_sd_info(storage, "/ext", &info), FSE_OK);
    EXPECT_STREQ(info.label, "Zentari SD");
    EXPECT_EQ(info.fs_type, FST_FAT32);
    // (8 GiB − 256 MiB) / 1024 = 7936 MiB = 8126464 KiB: the card minus the backup partition.
    EXPECT_EQ(info.kb_total, (uint32_t)(((8ull << 30) - (256ull << 20)) / 1024));
    EXPECT_EQ(info.sector_size, 512);
    EXPECT_EQ(info.manufacturing_year, 2024);

    // A new partition table is made only for "/". Afterwards both roots are not-ready until the
    // service starts again.
    EXPECT_EQ(storage_sd_make_filesystem(storage, "/ext"), FSE_INVALID_NAME);
    storage_backup_set_readonly(storage, false);
    ASSERT_EQ(storage_sd_make_filesystem(storage, "/"), FSE_OK);
    EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_NOT_READY);
    EXPECT_EQ(storage_sd_status(storage, "/bkp"), FSE_NOT_READY);
    EXPECT_EQ(storage_sd_status(storage, "/nowhere"), FSE_INVALID_NAME);

    start(); // the device reboots after partitioning
    EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_OK);
    ASSERT_EQ(storage_sd_info(storage, "/bkp", &info), FSE_OK);
    // After the restart the backup partition is exFAT, 256 MiB = 262144 KiB, with an empty label.
    EXPECT_EQ(info.fs_type, FST_EXFAT);
    EXPECT_EQ(info.kb_total, 256u * 1024);
    EXPECT_STREQ(info.label, "");
}

TEST_F(StorageTest, OversizedBackupPartitionLeavesBothRootsUnmounted) {
    test::LogCapture log;
    // A 600 MiB backup partition is over the limit, so neither root is mounted and the reason is
    // logged.
    configure_card(600ull << 20);
    start();
    EXPECT_EQ(storage_sd_status(storage, "/bkp"), FSE_NOT_READY);
    EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_NOT_READY);
    EXPECT_TRUE(log.contains("Backup partition is too big, probably old partition table, size: 600MiB"));
}

TEST_F(StorageTest, ShutdownSyncsWritersThenHoldsEveryCaller) {
    test::LogCapture log;
    // A writer with data the service has not yet synced when the shutdown arrives.
    File* journal = storage_file_alloc(storage);
    ASSERT_TRUE(storage_file_open(journal, "/ext/journal", FSAM_WRITE, FSOM_CREATE_ALWAYS));
    ASSERT_EQ(storage_file_write(journal, "entry", 5), 5u);

    // fat_host_fault_arm(0, FatHostFaultNone) starts counting file system steps, and the check
    // below expects exactly one.
    fat_host_fault_arm(0, FatHostFaultNone); // counts the steps from here
    run_as("power_srv", [&] {
        PowerEvent event = {PowerEventShutdown};
        mivo_pubsub_publish(power, &event);
    });
    EXPECT_EQ(fat_host_fault_steps(), 1u); // the writer's sync
    EXPECT_TRUE(log.contains("Storage shutdown done"));
    EXPECT_EQ(slurp(card / "ext/journal"), "entry");

    // Left blocked for good, as on the device that is about to lose power.
    auto* late = new AppThread("late_app", [&] { storage_common_stat(storage, "/ext/journal", nullptr); });
    late->abandon();
    ASSERT_TRUE(late->wait_blocked());
    ASSERT_TRUE(AppThread::wait_task_blocked((PortTask*)mivo_thread_get_id(service)));
    EXPECT_FALSE(late->done());
    EXPECT_EQ(mivo_message_queue_get_count(storage->message_queue), 1u);
}

TEST_F(StorageTest, ErrorAndStatusTexts) {
    const std::pair<int, const char*> errors[] = {
        {FSE_OK, "OK"},
        {FSE_NOT_READY, "filesystem not ready"},
        {FSE_EXIST, "file/dir already exist"},
        {FSE_NOT_EXIST, "file/dir not exist"},
        {FSE_INVALID_PARAMETER, "invalid parameter"},
        {FSE_DENIED, "access denied"},
        {FSE_INVALID_NAME, "invalid name/path"},
        {FSE_INTERNAL, "internal error"},
        {FSE_NOT_IMPLEMENTED, "function not implemented"},
        {FSE_ALREADY_OPEN, "file is already open"},
        {10, "unknown error"},
    };
    // Both functions give the same text for each error. The value 10, outside the list, gives
    // "unknown error".
    for(const auto& [value, text] : errors) {
        EXPECT_STREQ(storage_error_get_desc((FS_Error)value), text);
        EXPECT_STREQ(filesystem_api_error_get_desc((FS_Error)value), text);
    }
    const std::pair<int, const char*> statuses[] = {
        {StorageStatusOK, "ok"},
        {StorageStatusNotReady, "not ready"},
        {StorageStatusNotMounted, "not mounted"},
        {StorageStatusNoFS, "no filesystem"},
        {StorageStatusNotAccessible, "not accessible"},
        {StorageStatusErrorInternal, "internal"},
        {6, "unknown"},
    };
    // Status 6, outside the list, gives "unknown". Filesystem types are checked by index 0 to 4.
    for(const auto& [value, text] : statuses) EXPECT_STREQ(storage_data_status_text((StorageStatus)value), text);
    const char* types[] = {"UNKNOWN", "FAT12", "FAT16", "FAT32", "EXFAT"};
    for(int type = 0; type < 5; type++) EXPECT_STREQ(sd_api_get_fs_type_text((SDFsType)type), types[type]);

    File* file = storage_file_alloc(storage);
    EXPECT_FALSE(storage_file_open(file, "/ext/none", FSAM_READ, FSOM_OPEN_EXISTING));
    // A handle's error text is the same text as for its error code.
    EXPECT_STREQ(storage_file_get_error_desc(file), "file/dir not exist");
    storage_file_free(file);
}

TEST_F(StorageTest, CopyAndRenameRules) {
    ASSERT_TRUE(write("/ext/a", "A"));
    ASSERT_TRUE(write("/ext/b", "B"));
    // Copy refuses an existing destination with FSE_EXIST and leaves it unchanged.
    EXPECT_EQ(storage_common_copy(storage, "/ext/a", "/ext/b"), FSE_EXIST);
    EXPECT_EQ(slurp(card / "ext/b"), "B");

    // A rename that only changes case succeeds, and the host file keeps its old name "a".
    EXPECT_EQ(storage_common_rename(storage, "/ext/a", "/ext/A"), FSE_OK);
    EXPECT_TRUE(fs::exists(card / "ext/a"));
    // Renaming onto an existing file replaces it. A rename from a missing source reports
    // INVALID_NAME.
    EXPECT_EQ(storage_common_rename(storage, "/ext/a", "/ext/b"), FSE_OK);
    EXPECT_EQ(slurp(card / "ext/b"), "A");
    EXPECT_FALSE(fs::exists(card / "ext/a"));
    EXPECT_EQ(storage_common_rename(storage, "/ext/a", "/ext/c"), FSE_INVALID_NAME);

    ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/d"));
    ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/d/sub"));
    ASSERT_TRUE(write("/ext/d/f", "F"));
    ASSERT_TRUE(write("/ext/d/sub/g", "G"));
    // A directory rename fails with INVALID_NAME for a trailing slash, for a destination inside
    // its own tree and for an existing file as destination. Copy into its own tree is refused the
    // same way.
    EXPECT_EQ(storage_common_rename(storage, "/ext/d", "/ext/D/"), FSE_INVALID_NAME);
    // Into its own tree: refused at once instead of copying until the card is full.
    EXPECT_EQ(storage_common_rename(storage, "/ext/d", "/ext/d/sub/inner"), FSE_INVALID_NAME);
    EXPECT_EQ(storage_common_copy(storage, "/ext/d", "/ext/d/copy"), FSE_INVALID_NAME);
    EXPECT_EQ(storage_common_rename(storage, "/ext/d", "/ext/b"), FSE_INVALID_NAME);

    // Recursive copy keeps the source tree.
    ASSERT_EQ(storage_common_copy(storage, "/ext/d", "/ext/e"), FSE_OK);
    EXPECT_EQ(slurp(card / "ext/e/sub/g"), "G");
    EXPECT_EQ(slurp(card / "ext/d/f"), "F");
    ASSERT_EQ(storage_common_rename(storage, "/ext/e", "/ext/moved"), FSE_OK);
    EXPECT_FALSE(fs::exists(card / "ext/e"));
    EXPECT_EQ(slurp(card / "ext/moved/f"), "F");

    storage_backup_set_readonly(storage, false);
    // A rename across partitions moves a whole tree, and a rename onto an existing file there
    // replaces it without leaving a ".part" file behind.
    ASSERT_EQ(storage_common_rename(storage, "/ext/moved", "/bkp/moved"), FSE_OK);
    EXPECT_EQ(slurp(card / "bkp/moved/sub/g"), "G");
    EXPECT_FALSE(fs::exists(card / "ext/moved"));
    ASSERT_TRUE(write("/bkp/b", "old"));
    ASSERT_EQ(storage_common_rename(storage, "/ext/b", "/bkp/b"), FSE_OK);
    EXPECT_EQ(slurp(card / "bkp/b"), "A");
    EXPECT_FALSE(fs::exists(card / "bkp/b.part"));
}

TEST_F(StorageTest, RecursiveRemovalGivesUpWithoutCrashing) {
    ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/t"));
    ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/t/s"));
    ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/t/s/s2"));
    ASSERT_TRUE(write("/ext/t/x", "x"));
    ASSERT_TRUE(write("/ext/t/s/y", "y"));
    ASSERT_TRUE(write("/ext/t/s/s2/z", "z"));

    File* held = storage_file_alloc(storage);
    ASSERT_TRUE(storage_file_open(held, "/ext/t/s/y", FSAM_READ, FSOM_OPEN_EXISTING));
    // A file held open inside the tree makes the removal fail and keeps that file. Once it is
    // freed the removal succeeds, and a path that never existed also counts as success.
    EXPECT_FALSE(storage_simply_remove_recursive(storage, "/ext/t"));
    EXPECT_TRUE(fs::exists(card / "ext/t/s/y"));
    storage_file_free(held);
    EXPECT_TRUE(storage_simply_remove_recursive(storage, "/ext/t"));
    EXPECT_FALSE(fs::exists(card / "ext/t"));
    EXPECT_TRUE(storage_simply_remove_recursive(storage, "/ext/never_there"));

    // An emptied directory that cannot go: on the locked backup partition.
    fs::create_directories(card / "bkp/empty");
    spit(card / "bkp/full/f", "f");
    // On the locked backup, neither an empty directory nor a full one can be removed, and the
    // content stays.
    EXPECT_FALSE(storage_simply_remove_recursive(storage, "/bkp/empty"));
    EXPECT_FALSE(storage_simply_remove_recursive(storage, "/bkp/full"));
    EXPECT_TRUE(fs::exists(card / "bkp/full/f"));
}

TEST_F(StorageTest, FilesAndDirectoriesThroughHandles) {
    std::string pattern(200000, '\0');
    // Each byte is (i*7 + i/251) cut to a char, so chunks that land at the wrong offset show up in
    // the comparison. 200000 bytes take four requests: 3 × 65535 = 196605, plus 3395.
    for(size_t i = 0; i < pattern.size(); i++) pattern[i] = (char)(i * 7 + i / 251);
    File* file = storage_file_alloc(storage);
    ASSERT_TRUE(storage_file_open(file, "/ext/big", FSAM_READ_WRITE, FSOM_CREATE_NEW));
    // More than one request can carry: split at 65535 bytes.
    EXPECT_EQ(storage_file_write(file, pattern.data(), pattern.size()), pattern.size());
    EXPECT_EQ(storage_file_size(file), pattern.size());
    EXPECT_TRUE(storage_file_eof(file));
    ASSERT_TRUE(storage_file_seek(file, 0, true));
    std::string back(pattern.size(), '\0');
    EXPECT_EQ(storage_file_read(file, back.data(), back.size()), pattern.size());
    EXPECT_EQ(back, pattern);
    // true means from the start and false means from the current position: 100 + 50 = 150.
    // truncate then cuts the file at the position, leaving 150 bytes.
    ASSERT_TRUE(storage_file_seek(file, 100, true));
    ASSERT_TRUE(storage_file_seek(file, 50, false));
    EXPECT_EQ(storage_file_tell(file), 150u);
    ASSERT_TRUE(storage_file_truncate(file));
    EXPECT_EQ(storage_file_size(file), 150u);
    EXPECT_TRUE(storage_file_sync(file));
    storage_file_free(file);
    EXPECT_EQ(slurp(card / "ext/big"), pattern.substr(0, 150));

    // Append positions at the end and keeps what was there.
    file = storage_file_alloc(storage);
    // The append open positions after the 150 bytes, so "tail" follows them.
    ASSERT_TRUE(storage_file_open(file, "/ext/big", FSAM_WRITE, FSOM_OPEN_APPEND));
    EXPECT_EQ(storage_file_write(file, "tail", 4), 4u);
    EXPECT_TRUE(storage_file_close(file));
    // A closed handle is nobody's.
    EXPECT_EQ(storage_file_write(file, "x", 1), 0u);
    EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_PARAMETER);
    storage_file_free(file);
    EXPECT_EQ(slurp(card / "ext/big"), pattern.substr(0, 150) + "tail");

    ASSERT_TRUE(write("/ext/hundred", std::string(100, 'h')));
    char small[10];
    // A 10-byte buffer receives 9 bytes plus a terminator from the 100-byte file. A missing file
    // gives 0.
    EXPECT_EQ(storage_simply_read_entire_file(storage, "/ext/hundred", small, sizeof(small)), 9u);
    EXPECT_STREQ(small, "hhhhhhhhh");
    EXPECT_EQ(storage_simply_read_entire_file(storage, "/ext/none", small, sizeof(small)), 0u);

    ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/dir"));
    // mkdir matches names regardless of case, so "/ext/DIR" already exists.
    EXPECT_EQ(storage_common_mkdir(storage, "/ext/DIR"), FSE_EXIST);
    ASSERT_TRUE(write("/ext/dir/c", "ccc"));
    ASSERT_TRUE(write("/ext/dir/a", "a"));
    ASSERT_TRUE(write("/ext/dir/longname", ""));
    ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/dir/b"));
    File* dir = storage_file_alloc(storage);
    ASSERT_TRUE(storage_dir_open(dir, "/ext/dir"));
    std::vector<std::string> entries;
    FileInfo info;
    // A 5-byte name buffer truncates names to 4 characters, so "longname" reads as "long". Reading
    // ends with NOT_EXIST on the handle.
    char name[5];
    while(storage_dir_read(dir, &info, name, sizeof(name))) {
        entries.push_back(std::string(name) + ((info.flags & FSF_DIRECTORY) ? "/" : ":" + std::to_string(info.size)));
    }
    EXPECT_EQ(storage_file_get_error(dir), FSE_NOT_EXIST);
    EXPECT_EQ(entries, (std::vector<std::string>{"a:1", "b/", "c:3", "long:0"}));
    ASSERT_TRUE(storage_dir_rewind(dir));
    // Rewind restarts the listing, and info may be null.
    ASSERT_TRUE(storage_dir_read(dir, nullptr, name, sizeof(name)));
    EXPECT_STREQ(name, "a");
    storage_file_free(dir);
    EXPECT_TRUE(storage_dir_exists(storage, "/ext/dir/b"));
    EXPECT_FALSE(storage_file_exists(storage, "/ext/dir/b"));
    EXPECT_TRUE(storage_file_exists(storage, "/ext/dir/a"));
}

TEST_F(StorageTest, PartitionTimestampMovesOnlyWithChanges) {
    // The partition stamp is taken at start (1000). A stat later does not move it, but the mkdir
    // at 2000 does, and only for /ext. Any path inside a partition gives that partition's stamp.
    fat_host_set_time(1000);
    start();
    fat_host_set_time(2000);
    uint32_t stamp = 0;
    ASSERT_EQ(storage_common_stat(storage, "/ext", nullptr), FSE_OK);
    ASSERT_EQ(storage_common_timestamp(storage, "/ext/anything", &stamp), FSE_OK);
    EXPECT_EQ(stamp, 1000u);
    ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/new"));
    ASSERT_EQ(storage_common_timestamp(storage, "/ext", &stamp), FSE_OK);
    EXPECT_EQ(stamp, 2000u);
    ASSERT_EQ(storage_common_timestamp(storage, "/bkp", &stamp), FSE_OK);
    EXPECT_EQ(stamp, 1000u);
}

TEST_F(StorageTest, NextFilenameAndOpenFileList) {
    ASSERT_TRUE(write("/ext/shot.png", "1"));
    ASSERT_TRUE(write("/ext/shot1.png", "2"));
    MivoString* name = mivo_string_alloc();
    // "shot" and "shot1" exist, so the next name is "shot2". A limit of 4 characters gives "shot",
    // and an unused base name is returned as it is.
    storage_get_next_filename(storage, "/ext", "shot", ".png", name, 255);
    EXPECT_STREQ(mivo_string_get_cstr(name), "shot2");
    storage_get_next_filename(storage, "/ext", "shot", ".png", name, 4);
    EXPECT_STREQ(mivo_string_get_cstr(name), "shot");
    storage_get_next_filename(storage, "/ext", "free", ".png", name, 255);
    EXPECT_STREQ(mivo_string_get_cstr(name), "free");
    mivo_string_free(name);

    File* file = storage_file_alloc(storage);
    File* dir = storage_file_alloc(storage);
    // Opened under a different case. The open-file list reports the spelling used for the open.
    ASSERT_TRUE(storage_file_open(file, "/ext/Shot.png", FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
    ASSERT_TRUE(storage_dir_open(dir, "/ext"));
    StorageOpenFileInfo items[4];
    ASSERT_EQ(storage_get_open_files(storage, items, 4), 2u);
    // The count returned is the number of open handles even when fewer entries fit in the array.
    EXPECT_EQ(storage_get_open_files(storage, items, 1), 2u);
    storage_get_open_files(storage, items, 4);
    std::vector<std::string> seen;
    for(auto& item : items) {
        if(&item - items >= 2) break;
        seen.push_back(std::string(item.path) + (item.is_dir ? " dir" : " rw=" + std::to_string(item.access_mode)));
    }
    // Sorted so the check does not depend on the order in which the entries are listed.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"/ext dir", "/ext/Shot.png rw=3"}));
    storage_file_free(file);
    storage_file_free(dir);
    EXPECT_EQ(storage_get_open_files(storage, items, 4), 0u);
}

TEST_F(StorageTest, ReusedHandleKeepsOneRegistration) {
    // A reused handle left a stale registration: after a failed open the handle was
    // reused for another path and freed, and the first path stayed open for good,
    // pointing at the freed handle.
    ASSERT_TRUE(write("/ext/second", "2"));
    File* file = storage_file_alloc(storage);
    // A failed open leaves no registration, so the later successful open is the only entry.
    EXPECT_FALSE(storage_file_open(file, "/ext/missing", FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
    ASSERT_TRUE(storage_file_open(file, "/ext/second", FSAM_READ, FSOM_OPEN_EXISTING));
    StorageOpenFileInfo items[4];
    ASSERT_EQ(storage_get_open_files(storage, items, 4), 1u);
    EXPECT_STREQ(items[0].path, "/ext/second");
    // Reopening an open handle as a directory replaces its registration too.
    ASSERT_TRUE(storage_dir_open(file, "/ext"));
    ASSERT_EQ(storage_get_open_files(storage, items, 4), 1u);
    EXPECT_TRUE(items[0].is_dir);
    storage_file_free(file);
    EXPECT_EQ(storage_get_open_files(storage, items, 4), 0u);

    File* writer = storage_file_alloc(storage);
    // The same handle opens a new file through OPEN_ALWAYS and then another path. FSOM_NONBLOCKING
    // would fail there if an earlier registration of the handle were still held.
    for(const char* path : {"/ext/missing", "/ext/second"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(storage_file_open(writer, path, FSAM_WRITE, (FS_OpenMode)(FSOM_OPEN_ALWAYS | FSOM_NONBLOCKING)));
        EXPECT_TRUE(storage_file_close(writer));
    }
    storage_file_free(writer);
    // The remove succeeds only once no handle holds "/ext/missing".
    EXPECT_EQ(storage_common_remove(storage, "/ext/missing"), FSE_OK);

    // A writer waiting for a path is let go when the handle holding it moves on.
    File* holder = storage_file_alloc(storage);
    ASSERT_TRUE(storage_file_open(holder, "/ext/second", FSAM_WRITE, FSOM_OPEN_EXISTING));
    std::atomic<bool> opened{false};
    AppThread other("other_app", [&] {
        File* waiting = storage_file_alloc(storage);
        opened = storage_file_open(waiting, "/ext/second", FSAM_WRITE, FSOM_OPEN_EXISTING);
        storage_file_free(waiting);
    });
    ASSERT_TRUE(other.wait_blocked());
    // Reopening the holder on another path releases "/ext/second", and the waiting writer gets in.
    ASSERT_TRUE(storage_file_open(holder, "/ext/elsewhere", FSAM_WRITE, FSOM_OPEN_ALWAYS));
    other.join();
    EXPECT_TRUE(opened);
    storage_file_free(holder);
}

TEST_F(StorageTest, DirectoryWithOpenEntriesIsNeitherRenamedNorRemoved) {
    // Renaming a directory moved the files open inside it, after which a second
    // writer could open the same file under its new path.
    ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/dir"));
    ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/dir/sub"));
    ASSERT_TRUE(write("/ext/dir/sub/f", "F"));
    ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/dirt"));
    File* file = storage_file_alloc(storage);
    ASSERT_TRUE(storage_file_open(file, "/ext/dir/sub/f", FSAM_WRITE, FSOM_OPEN_EXISTING));
    // Renaming or removing a directory that holds an open file is refused, for any case spelling
    // of its path.
    EXPECT_EQ(storage_common_rename(storage, "/ext/dir", "/ext/moved"), FSE_ALREADY_OPEN);
    EXPECT_EQ(storage_common_rename(storage, "/ext/DIR/sub", "/ext/moved"), FSE_ALREADY_OPEN);
    EXPECT_EQ(storage_common_remove(storage, "/ext/dir/sub"), FSE_ALREADY_OPEN);
    EXPECT_TRUE(fs::exists(card / "ext/dir/sub/f"));
    // A sibling whose name merely starts the same is free.
    EXPECT_EQ(storage_common_rename(storage, "/ext/dirt", "/ext/dirty"), FSE_OK);

    File* dir = storage_file_alloc(storage);
    ASSERT_TRUE(storage_file_close(file));
    // A directory handle open inside the tree also blocks renaming the tree. Once it is freed, the
    // rename goes through.
    ASSERT_TRUE(storage_dir_open(dir, "/ext/dir/sub"));
    EXPECT_EQ(storage_common_rename(storage, "/ext/dir", "/ext/moved"), FSE_ALREADY_OPEN);
    storage_file_free(dir);
    EXPECT_EQ(storage_common_rename(storage, "/ext/dir", "/ext/moved"), FSE_OK);
    EXPECT_EQ(slurp(card / "ext/moved/sub/f"), "F");
    storage_file_free(file);
}

TEST_F(StorageTest, OpenThatCanCreateOrTruncateIsAWriteOnTheLockedBackup) {
    // A read-only open with a create or truncate flag emptied or created files on
    // the locked /bkp.
    spit(card / "bkp/recovery/cal", "factory");
    start();
    // Each of these modes can create or empty a file, so on the locked backup even a read-only
    // open with it counts as a write and is denied, for an existing file and a new one. Plain
    // OPEN_EXISTING for reading is still allowed.
    const FS_OpenMode modes[] = {FSOM_CREATE_ALWAYS, FSOM_CREATE_NEW, FSOM_OPEN_ALWAYS, FSOM_OPEN_APPEND};
    File* file = storage_file_alloc(storage);
    for(FS_OpenMode mode : modes) {
        SCOPED_TRACE(mode);
        EXPECT_FALSE(storage_file_open(file, "/bkp/recovery/cal", FSAM_READ, mode));
        EXPECT_EQ(storage_file_get_error(file), FSE_DENIED);
        EXPECT_FALSE(storage_file_open(file, "/bkp/recovery/new", FSAM_READ, mode));
        EXPECT_EQ(storage_file_get_error(file), FSE_DENIED);
    }
    EXPECT_TRUE(storage_file_open(file, "/bkp/recovery/cal", FSAM_READ, FSOM_OPEN_EXISTING));
    storage_file_free(file);
    EXPECT_EQ(slurp(card / "bkp/recovery/cal"), "factory");
    EXPECT_FALSE(fs::exists(card / "bkp/recovery/new"));
}

} // namespace
