// Log capture through the runtime's handler list.
#include "test_support/log_capture.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace test {

namespace {
// A capture that silently saw nothing would pass every "never logged" check.
void add_handler(MivoLogHandlerCallback callback, void* context) {
    // Registration fails when the runtime's handler list is full, and throwing makes the test fail
    // where the capture is built.
    if(!mivo_log_add_handler(callback, context)) throw std::runtime_error("no free log handler slot");
}
} // namespace

LogCapture::LogCapture() {
    add_handler(on_log, this);
}

// Only this constructor fills previous_level_, so only a capture that changed the level restores
// the old one on destruction.
LogCapture::LogCapture(MivoLogLevel level) : previous_level_(mivo_log_get_level()) {
    add_handler(on_log, this);
    mivo_log_set_level(level);
}

LogCapture::~LogCapture() {
    mivo_log_remove_handler(on_log, this);
    if(previous_level_) mivo_log_set_level(*previous_level_);
}

// Runs in whichever thread printed, so the append takes the mutex the readers hold; bytes are kept
// as given, with no line splitting.
void LogCapture::on_log(const uint8_t* data, size_t size, void* context) {
    auto* self = static_cast<LogCapture*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->text_.append(reinterpret_cast<const char*>(data), size);
}

std::string LogCapture::text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

bool LogCapture::contains(const std::string& part) const {
    return count(part) > 0;
}

size_t LogCapture::count(const std::string& part) const {
    // Needed to end the loop: an empty part matches at the same position again and again, since
    // each search moves on by its size of zero.
    if(part.empty()) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    size_t found = 0;
    // Matches are counted without overlap because each search starts after the previous match:
    // "aa" counts 2 in "aaaa" but 1 in "aaa".
    for(size_t at = text_.find(part); at != std::string::npos; at = text_.find(part, at + part.size())) found++;
    return found;
}

std::string LogCapture::wait_for(const std::string& part, uint32_t timeout_ms) const {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // On timeout the loop just stops and the returned text lacks `part`, so the caller must still
    // check it.
    while(!contains(part) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return text();
}

} // namespace test
