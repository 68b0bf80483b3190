// Host board: persistent registers as a small file in the state directory, the log
// sinks (standard error and a log file), and the program exit codes that stand for
// reset, halt and power-off.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "mivo/core/log.h"
#include "mivo/core/port.h"
#include "mivo_hal/host_config.h"
#include "mivo_hal/mivo_hal.h"
#include "mivo_hal/mivo_hal_nvm.h"

// Keeps the board's persistent registers in an "nvm" file and a "crash.txt" file in the state
// directory, sends log output to standard error and a rotating log file, and ends the program with
// exit codes for restart, halt, power-off and shutdown. Register state is read lazily on first use
// under nvm_mutex, and each setter rewrites its file whole. mivo_hal_init_early opens the log file
// and adds the sinks, so log lines before it reach neither sink. Without a state directory nothing
// is read or persisted and only standard error gets the log.
HostConfig host_config = {nullptr, 8080, 2323, -1};

namespace {

// In-memory copy of the registers; these defaults stand when the state directory or its files are
// absent.
struct Nvm {
    MivoHalNvmBootMode boot_mode = MivoHalNvmBootModeNormal;
    bool debug = false;
    uint32_t flags = 0;
    std::string crash_message;
    bool has_crash = false;
};

std::mutex nvm_mutex;
Nvm nvm;
// Set before reading, so a missing or unreadable file is not retried by later calls.
bool nvm_loaded;
int log_fd = -1;
off_t log_bytes = 0;
// The log file starts again at this size; the one before stays as zentari.log.1.
constexpr off_t kLogFileMaxBytes = 8 << 20;
std::vector<void (*)(void)> shutdown_callbacks;

// Callers hold nvm_mutex; lines matching none of the three patterns are ignored.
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
            // Only 1 survives as 1; any other number, such as 2, loads as 0.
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
            // At most 511 bytes are read, so longer messages come back cut; an empty file still
            // counts as a crash.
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
    // A short write or a failed fsync leaves the temporary file behind and the old file untouched.
    bool ok = write(fd, content.data(), content.size()) == (ssize_t)content.size();
    ok = fsync(fd) == 0 && ok;
    close(fd);
    if(ok) rename(temp, path);
}

void nvm_store_locked() {
    // Same key=value lines that nvm_load_locked parses, e.g. "boot_mode=0\ndebug=1\nflags=4\n".
    std::string content = "boot_mode=" + std::to_string((int)nvm.boot_mode) +
                          "\ndebug=" + std::to_string(nvm.debug ? 1 : 0) + "\nflags=" + std::to_string(nvm.flags) +
                          "\n";
    write_file_atomic("nvm", content);
}

void stderr_sink(const uint8_t* data, size_t size, void*) {
    while(size > 0) {
        ssize_t written = write(STDERR_FILENO, data, size);
        // An error or zero-byte write drops the rest of the message instead of spinning.
        if(written <= 0) return;
        data += written;
        size -= (size_t)written;
    }
}

void open_log_file() {
    char path[512];
    if(!host_state_path(path, sizeof(path), "zentari.log")) return;
    log_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // Starts from the existing size, so bytes logged by earlier runs count toward rotation.
    log_bytes = log_fd >= 0 ? lseek(log_fd, 0, SEEK_END) : 0;
}

// The log calls its sinks under its own lock, so the file is never rotated under a
// writer.
void file_sink(const uint8_t* data, size_t size, void*) {
    // A full disk must not stop the firmware; the line still went to stderr.
    ssize_t written = log_fd >= 0 ? write(log_fd, data, size) : -1;
    if(written > 0) log_bytes += written;
    // At 8 << 20 bytes (8 MiB) the file is renamed over any older .1 and a fresh, empty one is
    // opened; if that open fails, later lines go to stderr only.
    if(log_bytes < kLogFileMaxBytes) return;
    char path[512];
    char older[520];
    if(!host_state_path(path, sizeof(path), "zentari.log")) return;
    snprintf(older, sizeof(older), "%s.1", path);
    close(log_fd);
    rename(path, older);
    open_log_file();
}

} // namespace

bool host_state_path(char* buffer, unsigned size, const char* name) {
    if(host_config.state_dir == nullptr) return false;
    int length = snprintf(buffer, size, "%s/%s", host_config.state_dir, name);
    // A result of exactly size means the terminator did not fit, so that truncated path is refused
    // too.
    return length > 0 && (unsigned)length < size;
}

void host_at_shutdown(void (*callback)(void)) {
    std::lock_guard<std::mutex> lock(nvm_mutex);
    shutdown_callbacks.push_back(callback);
}

void host_exit(HostExitCode code) {
    if(code == HostExitCodeShutdown) {
        std::vector<void (*)(void)> callbacks;
        {
            std::lock_guard<std::mutex> lock(nvm_mutex);
            // Copied under the lock and run without it, because a callback may call the nvm
            // functions, which take the same non-recursive mutex.
            callbacks = shutdown_callbacks;
        }
        for(auto callback : callbacks) callback();
    }
    if(log_fd >= 0) fsync(log_fd);
    // _exit skips atexit handlers and stdio flushing, so only the log fd is synced first.
    _exit(code);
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
    // The pointer stays valid until the next mivo_hal_nvm_set_crash_message replaces the string.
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
        // Removing the file keeps the next start from reporting the cleared crash.
        if(host_state_path(path, sizeof(path), "crash.txt")) unlink(path);
    }
}

void mivo_hal_init_early(void) {
    // A level of zero or more from the configuration wins over the debug register.
    if(host_config.log_level >= 0) {
        mivo_log_set_level((MivoLogLevel)host_config.log_level);
    } else {
        mivo_log_set_level(mivo_hal_nvm_is_debug() ? MivoLogLevelDebug : MivoLogLevelInfo);
    }
    mivo_log_add_handler(stderr_sink, nullptr);
    open_log_file();
    // The file sink is added only when the log file opened.
    if(log_fd >= 0) mivo_log_add_handler(file_sink, nullptr);
}

void mivo_hal_init(void) {}

void mivo_hal_reset(void) {
    host_exit(HostExitCodeRestart);
}

void mivo_hal_power_off(void) {
    host_exit(HostExitCodePowerOff);
}

bool port_crash_should_halt(void) {
    return mivo_hal_nvm_is_debug() || getenv("ZENTARI_HALT_ON_CRASH") != nullptr;
}

void port_crash_halt(void) {
    host_exit(HostExitCodeHalt);
}

void port_crash_restart(const char* message) {
    // Stored before exiting so the restarted program reads it back through nvm_load_locked.
    mivo_hal_nvm_set_crash_message(message);
    host_exit(HostExitCodeRestart);
}

void port_kernel_run(void) {
    // SIGINT and SIGTERM were blocked in every thread by the entry routine; this
    // thread takes them and ends the program in order.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int signal_number = 0;
    // sigwait is retried until it reports a signal.
    while(sigwait(&set, &signal_number) != 0) {
    }
    mivo_log_print_format(MivoLogLevelInfo, "Host", "Signal %d: shutting down", signal_number);
    host_exit(HostExitCodeShutdown);
}
