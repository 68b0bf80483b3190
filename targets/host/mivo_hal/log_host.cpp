// Host log sinks: the board prints its log on a debug UART; the host writes each
// line to standard error and appends it to "<state>/zentari.log" so that a
// restarted program keeps the history, up to a cap after which it starts again and
// keeps the one before as "zentari.log.1". The level comes from the command line
// or, as on the board, from the persistent debug flag.
#include "mivo_hal/log_host.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "mivo/core/log.h"
#include "mivo_hal/host_config.h"
#include "mivo_hal/mivo_hal.h"
#include "mivo_hal/mivo_hal_nvm.h"

namespace {

// Written by the file sink alone, which the log calls under its own lock, so the
// file is never rotated under a writer.
int log_fd = -1;
off_t log_bytes = 0;
constexpr off_t kLogFileMaxBytes = 8 << 20;

void stderr_sink(const uint8_t* data, size_t size, void*) {
    while(size > 0) {
        ssize_t written = write(STDERR_FILENO, data, size);
        if(written <= 0) return;
        data += written;
        size -= (size_t)written;
    }
}

void open_log_file() {
    char path[512];
    if(!host_state_path(path, sizeof(path), "zentari.log")) return;
    log_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    log_bytes = log_fd >= 0 ? lseek(log_fd, 0, SEEK_END) : 0;
}

void file_sink(const uint8_t* data, size_t size, void*) {
    // A full disk must not stop the firmware; the line still went to stderr.
    ssize_t written = log_fd >= 0 ? write(log_fd, data, size) : -1;
    if(written > 0) log_bytes += written;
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

void host_log_flush(void) {
    if(log_fd >= 0) fsync(log_fd);
}

void mivo_hal_init_early(void) {
    if(host_config.log_level >= 0) {
        mivo_log_set_level((MivoLogLevel)host_config.log_level);
    } else {
        mivo_log_set_level(mivo_hal_nvm_is_debug() ? MivoLogLevelDebug : MivoLogLevelInfo);
    }
    mivo_log_add_handler(stderr_sink, nullptr);
    open_log_file();
    if(log_fd >= 0) mivo_log_add_handler(file_sink, nullptr);
}

// The rest of the board comes up with its own seams' libraries.
void mivo_hal_init(void) {}
