// Logging and fatal checks: one line format for every module, a list of output
// sinks, and the crash path that every failed check ends in.
// Callable from any thread; mivo_log_tx and the crash path also from simulated
// interrupts. Handler list and line emission are guarded by the log's recursive lock.
#pragma once

#include <stdarg.h>
#include <stdbool.h>

#include "mivo/core/base.h"

typedef enum {
    MivoLogLevelDefault = 0,
    MivoLogLevelNone = 1,
    MivoLogLevelError = 2,
    MivoLogLevelWarn = 3,
    MivoLogLevelInfo = 4,
    MivoLogLevelDebug = 5,
    MivoLogLevelTrace = 6,
} MivoLogLevel;

typedef struct {
    const char* str;
    MivoLogLevel level;
} MivoLogLevelDescription;

extern const MivoLogLevelDescription MIVO_LOG_LEVEL_DESCRIPTIONS[7];

typedef void (*MivoLogHandlerCallback)(const uint8_t* data, size_t size, void* context);

void mivo_log_init(void);

void mivo_log_print_format(MivoLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void mivo_log_print_vformat(MivoLogLevel level, const char* tag, const char* format, va_list args);

void mivo_log_puts(const char* text);
void mivo_log_putu32(uint32_t value);
void mivo_log_puthex32(uint32_t value);
void mivo_log_tx(const uint8_t* data, size_t size);

bool mivo_log_add_handler(MivoLogHandlerCallback callback, void* context);
bool mivo_log_remove_handler(MivoLogHandlerCallback callback, void* context);

void mivo_log_set_level(MivoLogLevel level);
MivoLogLevel mivo_log_get_level(void);
bool mivo_log_level_to_string(MivoLogLevel level, const char** text);
bool mivo_log_level_from_string(const char* text, MivoLogLevel* level);

#define MIVO_LOG_E(tag, ...) mivo_log_print_format(MivoLogLevelError, tag, __VA_ARGS__)
#define MIVO_LOG_W(tag, ...) mivo_log_print_format(MivoLogLevelWarn, tag, __VA_ARGS__)
#define MIVO_LOG_I(tag, ...) mivo_log_print_format(MivoLogLevelInfo, tag, __VA_ARGS__)
#define MIVO_LOG_D(tag, ...) mivo_log_print_format(MivoLogLevelDebug, tag, __VA_ARGS__)
#define MIVO_LOG_T(tag, ...) mivo_log_print_format(MivoLogLevelTrace, tag, __VA_ARGS__)
