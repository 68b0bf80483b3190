// The shared test scaffolding: temporary directories follow TMPDIR and leave
// nothing behind, the log capture sees other threads and lets go, the test card
// maps storage paths to host files and unpublishes its service, and the service
// harness moves the test clock only while the service sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "mivo/core/core.h"
#include "storage/storage.h"
#include "test_support/log_capture.h"
#include "test_support/service_harness.h"
#include "test_support/temp_dir.h"
#include "test_support/test_card.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Sets an environment variable for one scope, restoring the old value.
class ScopedEnv {
public:
    // had_ separates an unset variable from one set to an empty string, so the destructor restores
    // exactly the earlier state; a null value unsets.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = getenv(name);
        if(old) old_ = old;
        had_ = old != nullptr;
        if(value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if(had_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object; here it is a string literal.
    const char* name_;
    std::string old_;
    bool had_ = false;
};

TEST(TempDirTest, FollowsTmpdirAndFallsBackToTmp) {
    test::TempDir outer("outer_");
    struct Case {
        bool set;
        std::string tmpdir;
        std::string expected_base;
    };
    // The second case checks that base() drops the trailing slash; the third, that an empty TMPDIR
    // falls back like an unset one.
    const Case cases[] = {
        {true, outer.path(), outer.path()},
        {true, outer.path() + "/", outer.path()},
        {true, "", "/tmp"},
        {false, "", "/tmp"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.set ? c.tmpdir : "<unset>");
        ScopedEnv env("TMPDIR", c.set ? c.tmpdir.c_str() : nullptr);
        test::TempDir dir("inner_");
        // mkdtemp replaces only the XXXXXX in the last component, so the parent path is the base.
        EXPECT_EQ(fs::path(dir.path()).parent_path(), fs::path(c.expected_base));
        EXPECT_TRUE(fs::is_directory(dir.path()));
    }
}

TEST(TempDirTest, RemovesEverythingBelowIt) {
    std::string path;
    {
        test::TempDir dir("removed_");
        path = dir.path();
        // A nested tree with a file in it checks that the destructor removes non-empty
        // directories, not just the top one.
        fs::create_directories(dir / "a/b");
        std::ofstream(dir / "a/b/file") << "x";
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST(LogCaptureTest, CollectsOtherThreadsAndLetsGo) {
    std::string after;
    {
        // Debug level lets the MIVO_LOG_D line through; the capture lowers the level only while it
        // lives.
        test::LogCapture log(MivoLogLevelDebug);
        EXPECT_EQ(mivo_log_get_level(), MivoLogLevelDebug);
        // run_in_thread joins before it returns, so every line from the other thread is captured
        // before the checks.
        test::run_in_thread("Logger", [] {
            MIVO_LOG_I("CaptureTest", "line one");
            MIVO_LOG_I("CaptureTest", "line one");
            MIVO_LOG_D("CaptureTest", "line two");
            return 0;
        });
        EXPECT_EQ(log.count("line one"), 2u);
        EXPECT_TRUE(log.contains("line two"));
        EXPECT_FALSE(log.contains("line three"));
        EXPECT_EQ(log.count(""), 0u);
        // The second capture starts after "line one", so its text shows only what came later,
        // while the first still receives "line three" too.
        test::LogCapture second;
        MIVO_LOG_I("CaptureTest", "line three");
        after = second.text();
        EXPECT_TRUE(log.contains("line three"));
    }
    // Once the capture is gone the earlier level is back, which this check takes to be other than
    // Debug.
    EXPECT_NE(mivo_log_get_level(), MivoLogLevelDebug);
    EXPECT_NE(after.find("line three"), std::string::npos);
    EXPECT_EQ(after.find("line one"), std::string::npos);
}

TEST(TestCardTest, StoragePathsAreHostFilesAndTheCardGoesAway) {
    std::string dir;
    {
        test::TestCard card;
        dir = card.dir();
        EXPECT_TRUE(fs::is_directory(dir + "/bkp"));
        EXPECT_TRUE(fs::is_directory(dir + "/ext"));
        EXPECT_EQ(getenv("ZENTARI_TEST_CARD"), dir);
        Storage* storage = static_cast<Storage*>(mivo_record_open(RECORD_STORAGE));
        // Written through the storage service and read back from the host at the next step, so
        // both sides see the same files.
        ASSERT_TRUE(storage_simply_write_entire_file(storage, "/ext/hello.txt", "hi", 2));
        card.write("/bkp/deep/host.txt", "from host");
        EXPECT_TRUE(storage_file_exists(storage, "/bkp/deep/host.txt"));
        // Closed before the card goes, since its destructor expects no client to still hold the
        // storage record.
        mivo_record_close(RECORD_STORAGE);
        EXPECT_EQ(card.read("/ext/hello.txt"), "hi");
        card.remove("/ext/hello.txt");
        EXPECT_EQ(card.read("/ext/hello.txt"), "<absent>");
    }
    // After the card goes, its directory, the storage record and the environment variable are all
    // gone.
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(mivo_record_exists(RECORD_STORAGE));
    EXPECT_EQ(getenv("ZENTARI_TEST_CARD"), nullptr);
}

TEST(TestCardTest, CompactJsonTable) {
    EXPECT_EQ(test::compact_json("{ \"a\" : [1, 2] }"), "{\"a\":[1,2]}");
    EXPECT_EQ(test::compact_json("{"), "<unparsable>");
}

// Each loop sleeps 100 ms of test time, and woken counts its wake-ups.
TEST(ServiceHarnessTest, TimeMovesOnlyWhileTheServiceSleeps) {
    test::ServiceHarness harness;
    std::atomic<int> woken{0};
    std::atomic<bool> stop{false};
    ASSERT_TRUE(harness.start("Sleeper", "sleeper", 2048, [&] {
        harness.ready();
        while(!stop.load()) {
            mivo_delay_ms(100);
            woken++;
        }
    }));
    EXPECT_TRUE(harness.running());
    // 50 ms falls short of the 100 ms sleep, so the counter stays at 0; settle() waits until the
    // thread is blocked again before the counter is read.
    ASSERT_TRUE(harness.advance(50));
    ASSERT_TRUE(harness.settle());
    EXPECT_EQ(woken.load(), 0);
    // The clock then reaches 150 ms, past the deadline, giving exactly one wake-up before the next
    // sleep.
    ASSERT_TRUE(harness.advance(100));
    ASSERT_TRUE(harness.settle());
    EXPECT_EQ(woken.load(), 1);
    // stop is set before the clock moves, so the next wake-up ends the loop instead of sleeping
    // again and leaving the join waiting.
    stop = true;
    ASSERT_TRUE(harness.advance(200));
    harness.join();
    EXPECT_FALSE(harness.running());
    EXPECT_EQ(woken.load(), 2);
}

TEST(ServiceHarnessTest, ASecondStartBeforeTheJoinIsRefused) {
    // A second start would drop the running thread's handle and never join it.
    test::ServiceHarness harness;
    std::atomic<bool> stop{false};
    ASSERT_TRUE(harness.start("Sleeper", "sleeper", 2048, [&] {
        harness.ready();
        while(!stop.load()) mivo_delay_ms(10);
    }));
    PortTask* first = harness.task();
    // start() refuses at once while thread_ is set, so task() still names the first thread.
    EXPECT_FALSE(harness.start("Second", "second", 2048, [&] { harness.ready(); }));
    EXPECT_EQ(harness.task(), first);
    stop = true;
    // 50 ms is past the 10 ms sleep; the woken thread sees stop and ends, so the join returns.
    ASSERT_TRUE(harness.advance(50));
    harness.join();
}

} // namespace
