// Collects every log line printed while the object lives, from any thread, for
// tests that check what was (or was never) logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "mivo/core/log.h"

namespace test {

class LogCapture {
public:
    LogCapture();
    // Also lowers (or raises) the log level to `level` while alive.
    explicit LogCapture(MivoLogLevel level);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const;
    bool contains(const std::string& part) const;
    // How many times `part` was printed.
    size_t count(const std::string& part) const;
    // Polls until `part` shows up (another thread logs it), up to `timeout_ms` of
    // real time; the text collected so far.
    std::string wait_for(const std::string& part, uint32_t timeout_ms = 3000) const;

private:
    static void on_log(const uint8_t* data, size_t size, void* context);

    std::optional<MivoLogLevel> previous_level_;
    mutable std::mutex mutex_; // guards text_: the log handler runs in the printing thread
    std::string text_;
};

} // namespace test
