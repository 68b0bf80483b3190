// Host persistent registers: the board keeps boot mode, debug flag and one-shot
// flags in a few bytes of battery-backed memory and the crash text in a retained
// RAM block. Here they are "<state>/nvm" (key=value lines) and "<state>/crash.txt",
// read once on first use and rewritten atomically on every change, so a killed
// program comes back with what it last set. Without a state directory they live in
// memory only. Any thread; guarded by nvm_mutex.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "mivo_hal/host_config.h"
#include "mivo_hal/mivo_hal_nvm.h"
#include "mivo_hal/nvm_host.h"

namespace {

struct Nvm {
    MivoHalNvmBootMode boot_mode = MivoHalNvmBootModeNormal;
    bool debug = false;
    uint32_t flags = 0;
    std::string crash_message;
    bool has_crash = false;
};

std::mutex nvm_mutex;
// Guarded by nvm_mutex.
Nvm nvm;
bool nvm_loaded;

void nvm_load_locked() {
    if(nvm_loaded) return;
    nvm_loaded = true;
    char path[512];
    if(!host_state_path(path, sizeof(path), "nvm")) return;
    FILE* file = fopen(path, "r");
    if(file) {
        char line[256];
        while(fgets(line, sizeof(line), file)) {
            int value = 0;
            if(sscanf(line, "boot_mode=%d", &value) == 1) nvm.boot_mode = (MivoHalNvmBootMode)(value == 1);
            if(sscanf(line, "debug=%d", &value) == 1) nvm.debug = value != 0;
            unsigned flags = 0;
            if(sscanf(line, "flags=%u", &flags) == 1) nvm.flags = flags;
        }
        fclose(file);
    }
    if(host_state_path(path, sizeof(path), "crash.txt")) {
        file = fopen(path, "r");
        if(file) {
            char text[512] = {};
            size_t length = fread(text, 1, sizeof(text) - 1, file);
            fclose(file);
            nvm.crash_message.assign(text, length);
            nvm.has_crash = true;
        }
    }
}

// Written to a temporary file and renamed, so a kill never leaves half a file.
void write_file_atomic(const char* name, const std::string& content) {
    char path[512];
    char temp[520];
    if(!host_state_path(path, sizeof(path), name)) return;
    snprintf(temp, sizeof(temp), "%s.tmp", path);
    int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if(fd < 0) return;
    bool ok = write(fd, content.data(), content.size()) == (ssize_t)content.size();
    ok = fsync(fd) == 0 && ok;
    close(fd);
    if(ok) rename(temp, path);
}

void nvm_store_locked() {
    std::string content = "boot_mode=" + std::to_string((int)nvm.boot_mode) +
                          "\ndebug=" + std::to_string(nvm.debug ? 1 : 0) + "\nflags=" + std::to_string(nvm.flags) +
                          "\n";
    write_file_atomic("nvm", content);
}

} // namespace

void mivo_hal_nvm_host_reload(void) {
    std::lock_guard<std::mutex> lock(nvm_mutex);
    nvm = Nvm();
    nvm_loaded = false;
}

MivoHalNvmBootMode mivo_hal_nvm_get_boot_mode(void) {
    std::lock_guard<std::mutex> lock(nvm_mutex);
    nvm_load_locked();
    return nvm.boot_mode;
}

void mivo_hal_nvm_set_boot_mode(MivoHalNvmBootMode mode) {
    std::lock_guard<std::mutex> lock(nvm_mutex);
    nvm_load_locked();
    nvm.boot_mode = mode;
    nvm_store_locked();
}

bool mivo_hal_nvm_get_flag(MivoHalNvmFlag flag) {
    std::lock_guard<std::mutex> lock(nvm_mutex);
    nvm_load_locked();
    return (nvm.flags & flag) != 0;
}

void mivo_hal_nvm_set_flag(MivoHalNvmFlag flag, bool set) {
    std::lock_guard<std::mutex> lock(nvm_mutex);
    nvm_load_locked();
    nvm.flags = set ? (nvm.flags | flag) : (nvm.flags & ~(uint32_t)flag);
    nvm_store_locked();
}

bool mivo_hal_nvm_is_debug(void) {
    std::lock_guard<std::mutex> lock(nvm_mutex);
    nvm_load_locked();
    return nvm.debug;
}

void mivo_hal_nvm_set_debug(bool debug) {
    std::lock_guard<std::mutex> lock(nvm_mutex);
    nvm_load_locked();
    nvm.debug = debug;
    nvm_store_locked();
}

const char* mivo_hal_nvm_get_crash_message(void) {
    std::lock_guard<std::mutex> lock(nvm_mutex);
    nvm_load_locked();
    return nvm.has_crash ? nvm.crash_message.c_str() : nullptr;
}

void mivo_hal_nvm_set_crash_message(const char* message) {
    std::lock_guard<std::mutex> lock(nvm_mutex);
    nvm_load_locked();
    nvm.has_crash = message != nullptr;
    nvm.crash_message = message ? message : "";
    if(message) {
        write_file_atomic("crash.txt", nvm.crash_message);
    } else {
        char path[512];
        if(host_state_path(path, sizeof(path), "crash.txt")) unlink(path);
    }
}
