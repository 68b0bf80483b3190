// The snapshot document (cloud, HTTP, state file) and its validity. Pure functions;
// any thread.
#pragma once

#include <stddef.h>

#include <cjson/cJSON.h>

#include "mivo/core/string.h"
#include "tovi_timer/tovi_timer_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// {"snapshot": body, "snapshot_timestamp_ms": n}.
cJSON* tovi_timer_snapshot_to_json(const ToviTimerSnapshot* snapshot);
// Reading does not check validity. False when the document is unreadable.
bool tovi_timer_snapshot_from_json(const cJSON* json, ToviTimerSnapshot* snapshot);
void tovi_timer_snapshot_serialize(const ToviTimerSnapshot* snapshot, MivoString* text);
// `text` need not be zero-terminated.
bool tovi_timer_snapshot_deserialize(const char* text, size_t size, ToviTimerSnapshot* snapshot);

bool tovi_timer_snapshot_is_valid(const ToviTimerSnapshot* snapshot);

// NotStarted, the zero card id, all times 0, empty app config, timestamp 0.
void tovi_timer_snapshot_get_default(ToviTimerSnapshot* snapshot);

#ifdef __cplusplus
}
#endif
