// Simulated real-time clock: CLOCK_REALTIME plus an offset kept in the state
// directory. The offset is loaded on first use, so the firmware program and tests
// need no set-up; writes go to a temporary file and are renamed.
#include "mivo_hal/rtc/mivo_hal_rtc_host.h"
#include "mivo_hal/mivo_hal_rtc.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <mutex>

#include "mivo/core/log.h"
#include "mivo_hal/host_config.h"
#include "mivo_hal/host_control.h"

// The reading is host wall-clock milliseconds plus a stored offset, so setting the clock only
// changes the offset and the reading keeps advancing with the host. Every public entry takes
// rtc_mutex and goes through now_locked and set_locked. While a test has frozen the clock, both
// work on frozen_ms and leave the offset and its file alone. The rtc control command reads set_ms
// or jump_ms from a JSON request and replies with the resulting time and offset.
#define TAG "Rtc"

namespace {

std::mutex rtc_mutex;
// Set on the first load attempt even when no file exists, so the file is read at most once until
// mivo_hal_rtc_test_release clears it.
bool offset_loaded;
int64_t offset_ms;
// While true, readings are frozen_ms and do not follow the host clock.
bool frozen;
int64_t frozen_ms;

int64_t host_now_ms() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Saturating, so a jump by any amount never overflows.
int64_t add_saturating(int64_t a, int64_t b) {
    int64_t sum;
    // Overflow needs both operands to have the same sign, so b's sign gives the direction; for
    // example INT64_MAX - 1 plus 5 gives INT64_MAX.
    if(__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

// With no state directory, no file, or unreadable text, the offset stays at its current value,
// which starts at 0.
void offset_load_locked() {
    if(offset_loaded) return;
    offset_loaded = true;
    char path[512];
    if(!host_state_path(path, sizeof(path), "rtc_offset")) return;
    FILE* file = fopen(path, "r");
    if(!file) return;
    long long value = 0;
    if(fscanf(file, "%lld", &value) == 1) {
        offset_ms = value;
    } else {
        MIVO_LOG_W(TAG, "Unreadable clock offset, using the host clock");
    }
    fclose(file);
}

void offset_store_locked() {
    char path[512];
    char temp[520];
    if(!host_state_path(path, sizeof(path), "rtc_offset")) return;
    snprintf(temp, sizeof(temp), "%s.tmp", path);
    FILE* file = fopen(temp, "w");
    if(!file) {
        MIVO_LOG_W(TAG, "Cannot store the clock offset: %d", errno);
        return;
    }
    bool ok = fprintf(file, "%lld\n", (long long)offset_ms) > 0;
    ok = fclose(file) == 0 && ok;
    // The old file is kept when writing or closing the temporary one fails.
    if(ok) rename(temp, path);
}

int64_t now_locked() {
    if(frozen) return frozen_ms;
    offset_load_locked();
    return add_saturating(host_now_ms(), offset_ms);
}

void set_locked(int64_t timestamp_ms) {
    if(frozen) {
        frozen_ms = timestamp_ms;
        return;
    }
    offset_load_locked();
    int64_t offset;
    // For example, host time 5000 and a requested 8000 give an offset of 3000, and later readings
    // are the host time plus 3000.
    if(__builtin_sub_overflow(timestamp_ms, host_now_ms(), &offset)) offset = timestamp_ms > 0 ? INT64_MAX : INT64_MIN;
    offset_ms = offset;
    offset_store_locked();
}

// JSON numbers are doubles; anything that is not a finite whole number in range is
// refused instead of being converted.
bool read_ms(const cJSON* request, const char* key, int64_t* out, cJSON* reply) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(request, key);
    if(!item) return false;
    double value = cJSON_IsNumber(item) ? item->valuedouble : NAN;
    // ±9.2e18 stays inside int64_t, whose limit is about 9.22e18, so the cast below is defined. A
    // fractional value such as 1.5, or a non-number that becomes NaN, is refused.
    if(!std::isfinite(value) || value != std::trunc(value) || value < -9.2e18 || value > 9.2e18) {
        cJSON_AddStringToObject(reply, "error", "expected a whole number of milliseconds");
        return false;
    }
    *out = (int64_t)value;
    return true;
}

} // namespace

int64_t mivo_hal_rtc_get_timestamp_ms(void) {
    std::lock_guard<std::mutex> lock(rtc_mutex);
    return now_locked();
}

void mivo_hal_rtc_set_timestamp_ms(int64_t timestamp_ms) {
    std::lock_guard<std::mutex> lock(rtc_mutex);
    set_locked(timestamp_ms);
}

// While the clock is frozen this moves only frozen_ms, because set_locked goes no further when
// frozen.
void mivo_hal_rtc_jump_ms(int64_t delta_ms) {
    std::lock_guard<std::mutex> lock(rtc_mutex);
    set_locked(add_saturating(now_locked(), delta_ms));
}

// The stored offset and its file are left as they were, so releasing the clock returns to the
// persisted time.
void mivo_hal_rtc_test_freeze(int64_t timestamp_ms) {
    std::lock_guard<std::mutex> lock(rtc_mutex);
    frozen = true;
    frozen_ms = timestamp_ms;
}

void mivo_hal_rtc_test_step(int64_t delta_ms) {
    std::lock_guard<std::mutex> lock(rtc_mutex);
    frozen_ms = add_saturating(frozen_ms, delta_ms);
}

// Dropping the in-memory offset makes the next reading load it again from the state file.
void mivo_hal_rtc_test_release(void) {
    std::lock_guard<std::mutex> lock(rtc_mutex);
    frozen = false;
    offset_ms = 0;
    offset_loaded = false;
}

// Both keys together are refused before the lock is taken. With neither key, the call only reports
// the clock. On a bad value, reply carries an "error" string and the result is false.
bool mivo_hal_rtc_control(const cJSON* request, cJSON* reply, void*) {
    int64_t value = 0;
    bool has_set = cJSON_HasObjectItem(request, "set_ms");
    bool has_jump = cJSON_HasObjectItem(request, "jump_ms");
    if(has_set && has_jump) {
        cJSON_AddStringToObject(reply, "error", "give set_ms or jump_ms, not both");
        return false;
    }
    std::lock_guard<std::mutex> lock(rtc_mutex);
    if(has_set) {
        if(!read_ms(request, "set_ms", &value, reply)) return false;
        set_locked(value);
    } else if(has_jump) {
        if(!read_ms(request, "jump_ms", &value, reply)) return false;
        set_locked(add_saturating(now_locked(), value));
    }
    cJSON_AddNumberToObject(reply, "timestamp_ms", (double)now_locked());
    // Reported as 0 while frozen, since frozen readings do not use the offset.
    cJSON_AddNumberToObject(reply, "offset_ms", (double)(frozen ? 0 : offset_ms));
    return true;
}

void mivo_hal_rtc_register_control(void) {
    // call_once makes repeated calls register the command a single time.
    static std::once_flag once;
    std::call_once(once, [] {
        host_control_register("rtc", "set_ms jump_ms",
            "the board clock in ms since 1970: reads it; \"set_ms\" sets it, \"jump_ms\" moves it (kept across "
            "restarts)",
            mivo_hal_rtc_control, nullptr);
    });
}
