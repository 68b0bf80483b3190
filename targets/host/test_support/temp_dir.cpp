// Temporary directories for tests, honouring TMPDIR like the host's own tools.
#include "test_support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace test {

std::string TempDir::base() {
    const char* tmpdir = getenv("TMPDIR");
    std::string dir = tmpdir && tmpdir[0] ? tmpdir : "/tmp";
    while(dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

TempDir::TempDir(const std::string& prefix) {
    std::string pattern = base() + "/" + prefix + "XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // Thrown, so that GoogleTest reports it as the failure of the test being set up.
    if(mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("cannot create a directory from " + pattern);
    path_ = buffer.data();
}

TempDir::~TempDir() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
}

} // namespace test
