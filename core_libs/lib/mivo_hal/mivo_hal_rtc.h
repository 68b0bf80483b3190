// Real-time clock: wall-clock milliseconds since the Unix epoch. One implementation
// per target; any thread. The clock can be set (time sync, the owner) and may move
// backwards or far forwards when it is, so callers must not assume it is monotonic.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int64_t mivo_hal_rtc_get_timestamp_ms(void);
void mivo_hal_rtc_set_timestamp_ms(int64_t timestamp_ms);

#ifdef __cplusplus
}
#endif
