// Fatal checks for broken invariants. Input from outside the firmware (network,
// co-processor, files, the user) never reaches these: it gets a status instead.
// A failed check writes the crash report and halts or restarts; it never returns.
#pragma once

#include <stdbool.h>

#define MIVO_CRASH_CODE_FATAL ((const char*)0)
#define MIVO_CRASH_CODE_ASSERT ((const char*)1)
#define MIVO_CRASH_CODE_CHECK ((const char*)2)

[[noreturn]] void __mivo_crash_implementation(const char* message);

#define mivo_crash(message) __mivo_crash_implementation(message)

#define mivo_check(condition)                                                                                          \
    do {                                                                                                               \
        if(__builtin_expect(!(condition), 0)) {                                                                        \
            __mivo_crash_implementation(MIVO_CRASH_CODE_CHECK);                                                        \
        }                                                                                                              \
    } while(0)

#define mivo_assert(condition)                                                                                         \
    do {                                                                                                               \
        if(__builtin_expect(!(condition), 0)) {                                                                        \
            __mivo_crash_implementation(MIVO_CRASH_CODE_ASSERT);                                                       \
        }                                                                                                              \
    } while(0)
