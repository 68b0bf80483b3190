// Host side of the real-time clock: the host's own wall clock plus an offset that
// survives restarts as "<state>/rtc_offset", so setting or jumping the device clock
// never touches the host's. Tests freeze the clock and step it by hand; the board
// control socket reads, sets and jumps it. Any thread; guarded by its own lock.
#pragma once

#include <stdint.h>

#include <cjson/cJSON.h>

// Moves the clock by `delta_ms` (either direction, any size).
void mivo_hal_rtc_jump_ms(int64_t delta_ms);

// Test hook: the clock stands still at `timestamp_ms` until stepped, set, jumped or
// released. Nothing is persisted while frozen.
void mivo_hal_rtc_test_freeze(int64_t timestamp_ms);
void mivo_hal_rtc_test_step(int64_t delta_ms);
// Back to the host clock; the offset is read again from the state directory (none
// without one) on next use, as after a restart.
void mivo_hal_rtc_test_release(void);

// Board control command "rtc": {"cmd":"rtc"} reads; "set_ms": n sets; "jump_ms": n
// jumps. Each replies {"timestamp_ms": n, "offset_ms": n}. Registered once.
void mivo_hal_rtc_register_control(void);
bool mivo_hal_rtc_control(const cJSON* request, cJSON* reply, void* context);
