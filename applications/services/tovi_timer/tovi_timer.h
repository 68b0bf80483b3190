// Focus timer service: owns the device's single focus timer (modes, states, wall-clock
// accounting), the two stored profiles and the last known snapshot of the run, and
// announces every change on its channels. Runs on the "ToviTimer" thread; any other
// thread may call the functions below; one that waits for an answer gives up after a
// bound and leaves it unfilled. Event subscribers run on the service thread and only
// copy what they need.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "matter/matter.h"
#include "mivo/core/pubsub.h"
#include "tovi_timer/tovi_timer_types.h"

#define RECORD_TOVI_TIMER "tovi_timer"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ToviTimer ToviTimer;

typedef struct {
    ToviTimerState state;
    ToviTimerConfig config;
    uint32_t current_interval_idx;
} ToviTimerRunInfo;

typedef enum : uint8_t {
    ToviTimerEventTypeTick = 0,
    ToviTimerEventTypeModeChanged = 1,
    ToviTimerEventTypeStateChanged = 2,
    ToviTimerEventTypeIntervalEnded = 3,
    ToviTimerEventTypePaused = 4,
    ToviTimerEventTypeProfileChanged = 5,
    ToviTimerEventTypeSnapshotCreated = 6,
} ToviTimerEventType;

// Published by value on both channels; valid only during the callback.
typedef struct {
    ToviTimerEventType type;
    union {
        struct {
            uint32_t time_elapsed_s;
            uint32_t time_remaining_s;
        } tick;
        ToviTimerMode mode;
        ToviTimerState state;
        bool is_forced; // IntervalEnded: true when Skip ended it
        bool is_paused;
        struct {
            ToviTimerProfileId profile_id;
            ToviTimerProfile profile;
        } profile_changed;
        ToviTimerSnapshot snapshot;
    };
} ToviTimerEvent;

// Outcome of adopting a snapshot from outside: only a valid, strictly newer one is
// taken. Equal timestamps are the service's own snapshot coming back.
typedef enum : uint8_t {
    ToviTimerSetSnapshotResultRejectedInvalid = 0,
    ToviTimerSetSnapshotResultRejectedOutdated = 1,
    ToviTimerSetSnapshotResultRejectedOwn = 2,
    ToviTimerSetSnapshotResultAccepted = 3,
} ToviTimerSetSnapshotResult;

int32_t tovi_timer_srv(void* p);

// Requests; they take effect later on the service thread, in order. They wait while
// the service's queue is full, so the service's own callbacks must not call them.
void tovi_timer_start(ToviTimer* timer, ToviTimerProfileId profile_id);
void tovi_timer_stop(ToviTimer* timer);
void tovi_timer_toggle(ToviTimer* timer);
void tovi_timer_skip(ToviTimer* timer);
void tovi_timer_finalize(ToviTimer* timer);
// Whole minutes, positive or negative; 0 and more than a day either way are ignored.
void tovi_timer_add_time(ToviTimer* timer, int32_t time_minutes);
// Validated like a profile; an invalid preset is logged and dropped.
void tovi_timer_set_preset(ToviTimer* timer, ToviTimerProfileId profile_id, const ToviTimerPreset* preset);

// These wait for the answer.
void tovi_timer_get_run_info(ToviTimer* timer, ToviTimerRunInfo* run_info);
void tovi_timer_get_snapshot(ToviTimer* timer, ToviTimerSnapshot* snapshot);
void tovi_timer_get_profile(ToviTimer* timer, ToviTimerProfileId profile_id, ToviTimerProfile* profile);
void tovi_timer_get_preset(ToviTimer* timer, ToviTimerProfileId profile_id, ToviTimerPreset* preset);

// Never block, so other services may call them from their own callbacks: when the
// queue is full the newest value is kept and applied as soon as the service runs.
void tovi_timer_set_snapshot(ToviTimer* timer, const ToviTimerSnapshot* snapshot);
void tovi_timer_set_profile(ToviTimer* timer, ToviTimerProfileId profile_id, const ToviTimerProfile* profile);
void tovi_timer_handle_matter(ToviTimer* timer, MatterSwitchState switch_state);

// The same, waiting for the outcome (for callers that must answer it, e.g. HTTP).
ToviTimerSetSnapshotResult tovi_timer_set_snapshot_with_result(ToviTimer* timer, const ToviTimerSnapshot* snapshot);
ToviTimerSetProfileResult tovi_timer_set_profile_with_result(
    ToviTimer* timer, ToviTimerProfileId profile_id, const ToviTimerProfile* profile);

// Read without a lock: true while a run is started and not paused.
bool tovi_timer_is_running(ToviTimer* timer);
// Every event.
MivoPubSub* tovi_timer_get_pubsub(ToviTimer* timer);
// ProfileChanged only.
MivoPubSub* tovi_timer_get_profiles_pubsub(ToviTimer* timer);
// "Off", "Simple", "Interval", in mode order.
const char* const* tovi_timer_get_mode_names(void);

#ifdef __cplusplus
}
#endif
