// The host test program that runs every seam's contract test against the host
// backends: one temporary state directory at a time stands for the board's
// persistent storage.
#include "contract/contract_host.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "mivo_hal/host_config.h"

namespace {

std::string state_dir;

void remove_state_dir() {
    if(state_dir.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(state_dir, ignored);
    state_dir.clear();
    host_config.state_dir = nullptr;
}

} // namespace

void contract_host_fresh_state_dir(void) {
    static bool cleanup_registered = atexit(remove_state_dir) == 0;
    (void)cleanup_registered;
    remove_state_dir();
    char pattern[] = "/tmp/contract_host_XXXXXX";
    char* made = mkdtemp(pattern);
    if(made == nullptr) {
        ADD_FAILURE() << "no temporary state directory";
        return;
    }
    state_dir = made;
    host_config.state_dir = state_dir.c_str();
}
