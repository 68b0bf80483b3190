// The SD card for tests that need real files: a temporary directory holding the two
// volumes ("bkp" and "ext") with a storage service running on it, removed at the
// end. One card at a time. Death-test children (re-executed programs) find their
// parent's card through the environment and leave it in place.
#pragma once

#include <memory>
#include <string>

#include "test_support/temp_dir.h"

namespace test {

class TestCard {
public:
    TestCard();
    // Fails the test when a client still holds the storage record.
    ~TestCard();
    TestCard(const TestCard&) = delete;
    TestCard& operator=(const TestCard&) = delete;

    const std::string& dir() const {
        return dir_;
    }
    // The host file behind a storage path: "/ext/a" is "<card>/ext/a".
    std::string host_path(const std::string& path) const {
        return dir_ + path;
    }
    // A file's bytes straight from the host, or "<absent>".
    std::string read(const std::string& path) const;
    // Writes a file from the host side, creating its folders.
    void write(const std::string& path, const std::string& text) const;
    // Removes a file (or an empty folder) from the host side, if present.
    void remove(const std::string& path) const;

private:
    std::unique_ptr<TempDir> owned_; // null in a death-test child
    std::string dir_;
};

// `text` parsed and printed without spaces, to compare JSON documents; "<unparsable>"
// when it is not JSON.
std::string compact_json(const std::string& text);

} // namespace test
