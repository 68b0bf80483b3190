/*
 * Formats log lines and hands their bytes to a linked list of registered sinks, all under one
 * recursive mutex. mivo_log_print_format first filters by the atomic level. It then builds a line
 * of tick, coloured level letter, tag and message, and passes it to mivo_log_tx, which calls each
 * handler in the order it was added. The mutex stays held while a whole line is built and sent, so
 * lines from different threads do not interleave. The dispatching flag drops any line that a
 * handler logs from inside its own callback. mivo_log_tx, add and remove check that the lock was
 * taken, so mivo_log_init must run first.
 */
#include "mivo/core/log.h"

#include <atomic>
#include <stdio.h>
#include <string.h>

#include "mivo/core/check.h"
#include "mivo/core/heap.h"
#include "mivo/core/kernel.h"
#include "mivo/core/mutex.h"
#include "mivo/core/port.h"

// Entries follow enum order; both string conversions search it linearly and match names exactly,
// so matching is case-sensitive.
const MivoLogLevelDescription MIVO_LOG_LEVEL_DESCRIPTIONS[7] = {
    {"default", MivoLogLevelDefault},
    {"none", MivoLogLevelNone},
    {"error", MivoLogLevelError},
    {"warn", MivoLogLevelWarn},
    {"info", MivoLogLevelInfo},
    {"debug", MivoLogLevelDebug},
    {"trace", MivoLogLevelTrace},
};

namespace {

// One node of the sink list; the add path keeps each callback and context pair to at most one
// node.
struct LogHandler {
    LogHandler* next;
    MivoLogHandlerCallback callback;
    void* context;
};

struct LevelStyle {
    const char* letter;
    const char* colour;
};

// Indexed by MivoLogLevel: Default and None get a blank letter and the reset code, Error (2) gives
// E in red and Trace (6) gives T in magenta.
constexpr LevelStyle kLevelStyles[] = {
    {" ", "\033[0m"},
    {" ", "\033[0m"},
    {"E", "\033[0;31m"},
    {"W", "\033[0;33m"},
    {"I", "\033[0;32m"},
    {"D", "\033[0;34m"},
    {"T", "\033[0;35m"},
};

// Lines up to this size are built on the stack; longer ones on the heap.
constexpr size_t kLineBuffer = 256;

// Atomic because the filter reads it without the lock; it starts at Info, so filtering works
// before mivo_log_init.
std::atomic<MivoLogLevel> log_level{MivoLogLevelInfo};
MivoMutex* log_mutex; // recursive: guards `handlers`, `dispatching` and whole lines
LogHandler* handlers;
// Set while handlers run; a handler that logs would otherwise recurse without end.
bool dispatching;

void dispatch(const uint8_t* data, size_t size) {
    for(LogHandler* handler = handlers; handler; handler = handler->next) {
        handler->callback(data, size, handler->context);
    }
}

// False before mivo_log_init has made the mutex, or when another thread holds it past the timeout.
bool log_lock(uint32_t timeout) {
    if(log_mutex == nullptr) return false;
    return mivo_mutex_acquire(log_mutex, timeout) == MivoStatusOk;
}

void log_unlock() {
    mivo_mutex_release(log_mutex);
}

} // namespace

void mivo_log_init(void) {
    mivo_check(log_mutex == nullptr);
    log_mutex = mivo_mutex_alloc(MivoMutexTypeRecursive);
    log_level = MivoLogLevelInfo;
}

void mivo_log_tx(const uint8_t* data, size_t size) {
    if(mivo_kernel_is_irq_or_masked()) {
        // Interrupts may not wait: drop the bytes while a thread is writing a line.
        if(log_mutex && mivo_mutex_get_owner(log_mutex) != nullptr) return;
        dispatch(data, size);
        return;
    }
    // The mutex is recursive, so a thread already inside mivo_log_print_vformat takes it again
    // here without blocking.
    mivo_check(log_lock(MivoWaitForever));
    // A handler that logs comes back here with dispatching set, so its bytes are dropped and each
    // handler sees the outer line once.
    if(!dispatching) {
        dispatching = true;
        dispatch(data, size);
        dispatching = false;
    }
    log_unlock();
}

void mivo_log_print_vformat(MivoLogLevel level, const char* tag, const char* format, va_list args) {
    if(level > log_level) return;
    // Before the kernel runs only one try; a line that cannot be written is dropped.
    if(!log_lock(mivo_kernel_is_running() ? MivoWaitForever : 0)) return;

    // Levels above Trace fall back to the blank style of entry 0.
    const LevelStyle& style = kLevelStyles[level <= MivoLogLevelTrace ? level : 0];
    char stack_line[kLineBuffer];
    va_list copy;
    // The stack pass consumes the copy, which leaves args unread for the heap pass when the line
    // does not fit.
    va_copy(copy, args);
    int header = snprintf(stack_line, sizeof(stack_line), "%lu %s[%s][%s] \033[0m", (unsigned long)mivo_get_tick(),
        style.colour, style.letter, tag ? tag : "");
    if(header < 0) header = 0;
    // If the header alone filled the buffer, the body gets zero space and vsnprintf only reports
    // the length it needs.
    int body = vsnprintf(
        stack_line + header, sizeof(stack_line) > (size_t)header ? sizeof(stack_line) - header : 0, format, copy);
    va_end(copy);
    if(body < 0) body = 0;

    size_t total = (size_t)header + (size_t)body + 2;
    char* line = stack_line;
    // Example: a 20-byte header and a 1000-byte body give total 1022, which needs 1023 bytes with
    // the NUL; that is more than 256, so both parts are formatted again into a heap block of that
    // size.
    if(total + 1 > sizeof(stack_line)) {
        line = (char*)mivo_malloc(total + 1);
        snprintf(line, (size_t)header + 1, "%lu %s[%s][%s] \033[0m", (unsigned long)mivo_get_tick(), style.colour,
            style.letter, tag ? tag : "");
        vsnprintf(line + header, (size_t)body + 1, format, args);
    }
    // Copies CR, LF and the NUL, which is total + 1 bytes and always fits either buffer.
    memcpy(line + header + body, "\r\n", 3);
    // Sent while the lock is still held, so each handler gets the whole line before another
    // thread's line.
    mivo_log_tx((const uint8_t*)line, total);
    if(line != stack_line) mivo_free(line);
    log_unlock();
}

void mivo_log_print_format(MivoLogLevel level, const char* tag, const char* format, ...) {
    if(level > log_level) return;
    va_list args;
    va_start(args, format);
    mivo_log_print_vformat(level, tag, format, args);
    va_end(args);
}

void mivo_log_puts(const char* text) {
    mivo_check(text != nullptr);
    mivo_log_tx((const uint8_t*)text, strlen(text));
}

void mivo_log_putu32(uint32_t value) {
    char buffer[11];
    size_t length = 0;
    do {
        // Digits fill the buffer from its end backwards. The 11 bytes hold the 10 digits of
        // 4294967295, and the do-while still writes 0 for zero.
        buffer[sizeof(buffer) - 1 - length++] = (char)('0' + value % 10);
        value /= 10;
    } while(value);
    mivo_log_tx((const uint8_t*)buffer + sizeof(buffer) - length, length);
}

void mivo_log_puthex32(uint32_t value) {
    char buffer[8];
    size_t length = 0;
    do {
        // Lowercase hex, no prefix and no leading zeros: 0xBE40 gives be40.
        buffer[sizeof(buffer) - 1 - length++] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while(value);
    mivo_log_tx((const uint8_t*)buffer + sizeof(buffer) - length, length);
}

bool mivo_log_add_handler(MivoLogHandlerCallback callback, void* context) {
    mivo_assert(callback != nullptr);
    mivo_check(log_lock(MivoWaitForever));
    bool added = true;
    LogHandler** tail = &handlers;
    // Walks to the tail, so newer handlers run after older ones; if the same pair is already
    // present, nothing is added and the call returns false.
    for(; *tail; tail = &(*tail)->next) {
        if((*tail)->callback == callback && (*tail)->context == context) added = false;
    }
    if(added) {
        LogHandler* handler = (LogHandler*)mivo_malloc(sizeof(LogHandler));
        handler->callback = callback;
        handler->context = context;
        *tail = handler;
    }
    log_unlock();
    return added;
}

bool mivo_log_remove_handler(MivoLogHandlerCallback callback, void* context) {
    mivo_check(log_lock(MivoWaitForever));
    bool removed = false;
    // Only the first node that matches both callback and context is unlinked; the same callback
    // with another context stays.
    for(LogHandler** it = &handlers; *it; it = &(*it)->next) {
        if((*it)->callback == callback && (*it)->context == context) {
            LogHandler* handler = *it;
            *it = handler->next;
            mivo_free(handler);
            removed = true;
            break;
        }
    }
    log_unlock();
    return removed;
}

void mivo_log_set_level(MivoLogLevel level) {
    mivo_check(level <= MivoLogLevelTrace);
    // Default is stored as Info, so mivo_log_get_level never reports Default; any value above
    // Trace fails the check.
    log_level = level == MivoLogLevelDefault ? MivoLogLevelInfo : level;
}

MivoLogLevel mivo_log_get_level(void) {
    return log_level;
}

bool mivo_log_level_to_string(MivoLogLevel level, const char** text) {
    for(const MivoLogLevelDescription& description : MIVO_LOG_LEVEL_DESCRIPTIONS) {
        if(description.level == level) {
            *text = description.str;
            return true;
        }
    }
    return false;
}

bool mivo_log_level_from_string(const char* text, MivoLogLevel* level) {
    for(const MivoLogLevelDescription& description : MIVO_LOG_LEVEL_DESCRIPTIONS) {
        if(strcmp(description.str, text) == 0) {
            *level = description.level;
            return true;
        }
    }
    return false;
}
