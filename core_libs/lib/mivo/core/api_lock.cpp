/*
 * Wraps an event flag as a one-shot latch. Release sets the kDone bit; wait_and_free blocks
 * without limit for that bit, checks that it was returned, then frees the flag.
 */
#include "mivo/core/api_lock.h"

#include "mivo/core/check.h"

namespace {
constexpr uint32_t kDone = 1;
}

MivoApiLock mivo_api_lock_alloc(void) {
    return mivo_event_flag_alloc();
}

void mivo_api_lock_release(MivoApiLock lock) {
    mivo_check(lock != nullptr);
    mivo_event_flag_set(lock, kDone);
}

void mivo_api_lock_wait_and_free(MivoApiLock lock) {
    mivo_check(lock != nullptr);
    mivo_check(mivo_event_flag_wait(lock, kDone, MivoFlagWaitAny, MivoWaitForever) == kDone);
    mivo_event_flag_free(lock);
}
