// A temporary directory for one test or fixture: made under $TMPDIR (or /tmp when
// unset) and removed with everything in it when the object goes.
#pragma once

#include <string>

namespace test {

class TempDir {
public:
    // "<base>/<prefix>XXXXXX"; throws (failing the test) when it cannot be made.
    explicit TempDir(const std::string& prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const {
        return path_;
    }
    // `relative` below the directory.
    std::string operator/(const std::string& relative) const {
        return path_ + "/" + relative;
    }

    // Where temporary directories go: $TMPDIR, or /tmp.
    static std::string base();

private:
    std::string path_;
};

} // namespace test
