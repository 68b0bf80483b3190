// Focus timer service: the state machine, wall-clock accounting, snapshots and
// profiles with their rate-limited publication, and the request handlers.
#include "tovi_timer/tovi_timer_internal.h"

#include <string.h>

#include "mivo_hal/mivo_hal_rtc.h"
#include "tovi_timer/tovi_timer_config.h"
#include "tovi_timer/tovi_timer_profile.h"
#include "tovi_timer/tovi_timer_settings.h"
#include "tovi_timer/tovi_timer_snapshot.h"

#define TAG "ToviTimer"

namespace {

constexpr uint32_t kInboxEvent = 1;
constexpr uint32_t kAddTimeMinS = 300;
constexpr uint32_t kSimpleMaxS = 86400;
// An interval snapshot may not hold more than this left, so add-time stays inside it.
constexpr uint32_t kIntervalMaxS = 28800;

const char* const kModeNames[] = {"Off", "Simple", "Interval"};
const char* const kProfileNames[] = {"tovi", "custom"};

// Every time stamp the service uses comes from here: tick bookkeeping, snapshot and profile
// stamps, and the saved-state comparison. They all share one wall clock, and that clock can be set
// back or forward, which is why the code below checks for that in several places.
int64_t now_ms() {
    return mivo_hal_rtc_get_timestamp_ms();
}

// The store is atomic because tovi_timer_is_running reads this flag from other threads with an
// atomic load. Relaxed order makes only the flag itself visible; it orders no other field of the
// timer.
void set_running(ToviTimer* timer, bool running) {
    __atomic_store_n(&timer->is_timer_running, running, __ATOMIC_RELAXED);
}

// A plain read for the service's own code; outside callers go through tovi_timer_is_running
// instead.
bool running(const ToviTimer* timer) {
    return timer->is_timer_running;
}

// Every timer event goes out on event_pubsub; publish_profile also sends profile changes on
// profiles_pubsub.
void publish(ToviTimer* timer, ToviTimerEvent* event) {
    mivo_pubsub_publish(timer->event_pubsub, event);
}

void publish_tick(ToviTimer* timer) {
    ToviTimerEvent event = {};
    event.type = ToviTimerEventTypeTick;
    event.tick.time_elapsed_s = timer->time_elapsed_s;
    event.tick.time_remaining_s = timer->time_remaining_s;
    publish(timer, &event);
}

void publish_mode(ToviTimer* timer) {
    ToviTimerEvent event = {};
    event.type = ToviTimerEventTypeModeChanged;
    event.mode = timer->timer_config.mode;
    publish(timer, &event);
}

void publish_state(ToviTimer* timer) {
    ToviTimerEvent event = {};
    event.type = ToviTimerEventTypeStateChanged;
    event.state = timer->state;
    publish(timer, &event);
}

void publish_interval_ended(ToviTimer* timer, bool is_forced) {
    ToviTimerEvent event = {};
    event.type = ToviTimerEventTypeIntervalEnded;
    event.is_forced = is_forced;
    publish(timer, &event);
}

// is_paused is taken from the running flag, so call this after start_counting or stop_counting has
// changed it.
void publish_paused(ToviTimer* timer) {
    ToviTimerEvent event = {};
    event.type = ToviTimerEventTypePaused;
    event.is_paused = !running(timer);
    publish(timer, &event);
}

// What a newcomer needs to show the run.
void publish_initial_state(ToviTimer* timer) {
    publish_mode(timer);
    publish_tick(timer);
    publish_state(timer);
    publish_paused(timer);
}

// Setting prev_tick_timestamp_ms to now means the next update counts only from this moment, so
// time spent paused is never counted. In infinite mode the flag is set but no poll timer runs, so
// remaining and elapsed stay as they are.
void start_counting(ToviTimer* timer) {
    timer->prev_tick_timestamp_ms = now_ms();
    set_running(timer, true);
    // An infinite run has nothing to count down.
    if(timer->timer_config.mode != ToviTimerModeInfinite) {
        mivo_event_loop_timer_start(timer->poll_timer, TOVI_TIMER_POLL_PERIOD_MS);
    }
}

// Used for pause, stop, an interval that waits for Start, and before a snapshot is adopted.
void stop_counting(ToviTimer* timer) {
    mivo_event_loop_timer_stop(timer->poll_timer);
    set_running(timer, false);
}

// Gives the length, in whole seconds, of the interval that the current state begins; the division
// by 1000 truncates, so 90500 ms gives 90 s. A simple run only has Work and an interval run only
// Work or Rest; any other pair crashes.
uint32_t interval_length_s(const ToviTimer* timer) {
    switch(timer->timer_config.mode) {
    case ToviTimerModeInfinite:
        return 0;
    case ToviTimerModeSimple:
        if(timer->state != ToviTimerStateWork) mivo_crash("Invalid timer state in simple mode");
        return timer->timer_config.simple.total_time_ms / 1000;
    case ToviTimerModeInterval:
        if(timer->state == ToviTimerStateWork) return timer->timer_config.interval.work_time_ms / 1000;
        if(timer->state == ToviTimerStateRest) return timer->timer_config.interval.rest_time_ms / 1000;
        mivo_crash("Invalid timer state in interval mode");
    default:
        mivo_crash("Invalid ToviTimerMode value");
    }
}

// A normal run counts one second per elapsed second. Demo mode makes each elapsed second take a
// larger step while much is left. With 400 s left a step is 60; with 45 left it is 30; with 20 it
// is 15; with 10 it is 5; and from 5 down it is 1.
uint32_t increment_s(const ToviTimer* timer) {
    if(!timer->is_demo_mode_enabled) return 1;
    uint32_t remaining = timer->time_remaining_s;
    if(remaining > 60) return 60;
    if(remaining > 30) return 30;
    if(remaining > 15) return 15;
    if(remaining > 5) return 5;
    return 1;
}

// Fires every TOVI_TIMER_POLL_PERIOD_MS while counting. The update works from the clock, not from
// the number of calls, so a late or missed poll loses no time.
void poll_callback(void* context) {
    tovi_timer_update((ToviTimer*)context, now_ms());
}

// Writes the last known snapshot to the saved-state file. The write is skipped when the stored
// copy is already at least as new and its stamp is not ahead of the clock.
void store_snapshot(ToviTimer* timer) {
    const ToviTimerSnapshot* last = &timer->last_known_snapshot;
    int64_t stored = timer->saved_state.snapshot.timestamp_ms;
    // A stored time stamp ahead of the clock (clock set back, or a file from a
    // clock that ran ahead) would otherwise block every later save.
    if(last->timestamp_ms <= stored && stored <= now_ms()) return;
    // saved_state is updated before the write, so the check above counts this snapshot as stored
    // whether or not the write succeeds.
    timer->saved_state.snapshot = *last;
    if(!tovi_timer_saved_state_save(&timer->saved_state)) MIVO_LOG_W(TAG, "Saving the run failed");
}

// The snapshot is broadcast first and persisted after. Two paths call this: the first change of a
// burst, and the snapshot timer at the end of a burst.
void publish_snapshot(ToviTimer* timer) {
    MIVO_LOG_D(TAG, "Snapshot created with timestamp: %lld", (long long)timer->last_known_snapshot.timestamp_ms);
    ToviTimerEvent event = {};
    event.type = ToviTimerEventTypeSnapshotCreated;
    event.snapshot = timer->last_known_snapshot;
    publish(timer, &event);
    store_snapshot(timer);
}

// Fires TOVI_TIMER_PUBLISH_DELAY_MS after it was last started. A count of 1 means the only change
// went out at once. Above 1, later changes were held back, and the latest last_known_snapshot goes
// out now. For example, three captures close together publish the first at once, raise the count
// to 3, and this sends the third. The count is reset so the next change publishes at once.
void snapshot_timer_callback(void* context) {
    auto* timer = (ToviTimer*)context;
    if(timer->snapshot_update_count > 1) publish_snapshot(timer);
    timer->snapshot_update_count = 0;
}

// The profile is copied into the event as it stands now, then sent on both the event and the
// profiles pubsub.
void publish_profile(ToviTimer* timer, ToviTimerProfileId profile_id) {
    const ToviTimerProfile* profile = &timer->settings[profile_id].profile;
    MIVO_LOG_D(TAG, "Profile changed: \"%s\"\r\n\ttitle:     %s\r\n\tcard id:   %s\r\n\ttimestamp: %lld",
        kProfileNames[profile_id], profile->metadata.title, profile->metadata.card_id,
        (long long)profile->timestamp_ms);
    ToviTimerEvent event = {};
    event.type = ToviTimerEventTypeProfileChanged;
    event.profile_changed.profile_id = profile_id;
    event.profile_changed.profile = *profile;
    publish(timer, &event);
    mivo_pubsub_publish(timer->profiles_pubsub, &event);
}

// The same rule as the snapshot timer, kept per profile id. One timer serves all ids, so each id's
// count is checked and cleared whenever it fires.
void profile_timer_callback(void* context) {
    auto* timer = (ToviTimer*)context;
    for(uint8_t id = 0; id < ToviTimerProfileIdCount; id++) {
        if(timer->profile_update_count[id] > 1) publish_profile(timer, (ToviTimerProfileId)id);
        timer->profile_update_count[id] = 0;
    }
}

// A failed write is only logged; the in-memory settings keep the new values.
void save_settings(ToviTimer* timer, ToviTimerProfileId profile_id) {
    if(!tovi_timer_settings_save(profile_id, &timer->settings[profile_id])) {
        MIVO_LOG_W(TAG, "Saving profile \"%s\" failed", kProfileNames[profile_id]);
    }
}

// The shared ending of every change to the run: take a fresh snapshot, then broadcast and save it
// at a limited rate.
void capture_and_publish(ToviTimer* timer) {
    tovi_timer_capture_snapshot(timer);
    tovi_timer_schedule_publish_last_known_snapshot(timer);
}

// Handlers, indexed by message type.

void handle_start(ToviTimer* timer, ToviTimerApiMessage* message) {
    if(timer->state == ToviTimerStateIdle && !tovi_timer_apply_profile_settings(timer, message->data.profile_id)) {
        return;
    }
    tovi_timer_run_start(timer);
}

void handle_stop(ToviTimer* timer, ToviTimerApiMessage*) {
    tovi_timer_run_stop(timer);
}

// Amounts that are zero or out of range are refused. So is any add-time while paused, because
// running() is false then.
void handle_add_time(ToviTimer* timer, ToviTimerApiMessage* message) {
    int32_t minutes = message->data.time_minutes;
    if(minutes == 0 || minutes > TOVI_TIMER_ADD_TIME_MAX_MINUTES || minutes < -TOVI_TIMER_ADD_TIME_MAX_MINUTES) {
        MIVO_LOG_W(TAG, "Ignoring add-time of %ld minutes", (long)minutes);
        return;
    }
    if(!running(timer)) return;
    // A positive add-time on an infinite run turns it into a simple run with kAddTimeMinS left.
    // The requested amount is not added in this case. A negative one is ignored.
    if(timer->timer_config.mode == ToviTimerModeInfinite) {
        if(minutes < 0) return;
        timer->timer_config.mode = ToviTimerModeSimple;
        timer->time_remaining_s = kAddTimeMinS;
        timer->time_elapsed_s = 0;
        start_counting(timer);
        publish_initial_state(timer);
        MIVO_LOG_I(TAG, "Interval override: now a simple run");
        // The run changed its kind: peers and the state file must learn it.
        capture_and_publish(timer);
        return;
    }
    // Remaining time snaps to multiples of the step size. Take 440 s left. Plus 5 minutes gives
    // rest 140 and 440+160=600. Minus 5 minutes gives 440-140=300. With 600 left, minus 5 minutes
    // has rest 0 and gives 300.
    int64_t step = (int64_t)minutes * 60;
    int64_t remaining = timer->time_remaining_s;
    // Below five minutes left, a negative step does nothing at all.
    if(step < 0 && remaining < kAddTimeMinS) return;
    int64_t magnitude = step < 0 ? -step : step;
    int64_t rest = remaining % magnitude;
    if(rest == 0) {
        remaining += step;
    } else if(step > 0) {
        remaining += step - rest;
    } else {
        remaining -= rest;
    }
    int64_t max_s = timer->timer_config.mode == ToviTimerModeInterval ? kIntervalMaxS : kSimpleMaxS;
    // The result is clamped to [kAddTimeMinS, the mode's cap]; for example 20 minutes are removed
    // from a 10-minute interval only down to 300 s.
    if(remaining < kAddTimeMinS) remaining = kAddTimeMinS;
    if(remaining > max_s) remaining = max_s;
    timer->time_remaining_s = (uint32_t)remaining;
    // Restarts counting from now, which drops the part of a second already under way.
    start_counting(timer);
    publish_tick(timer);
    capture_and_publish(timer);
    MIVO_LOG_I(TAG, "Interval override");
}

void handle_toggle(ToviTimer* timer, ToviTimerApiMessage*) {
    tovi_timer_run_toggle(timer);
}

void handle_skip(ToviTimer* timer, ToviTimerApiMessage*) {
    tovi_timer_run_skip(timer);
}

// Only with no run: this restamps and rebroadcasts the NotStarted snapshot, so peers holding an
// older run state adopt the idle one.
void handle_finalize(ToviTimer* timer, ToviTimerApiMessage*) {
    if(timer->state != ToviTimerStateIdle) return;
    capture_and_publish(timer);
    MIVO_LOG_I(TAG, "Finalized");
}

// Answers are written straight into the caller's struct; the public getter waits for this with
// post_and_wait.
void handle_get_run_info(ToviTimer* timer, ToviTimerApiMessage* message) {
    ToviTimerRunInfo* info = message->data.run_info;
    info->state = timer->state;
    info->config = timer->timer_config;
    info->current_interval_idx = timer->current_interval_index;
}

// This is the snapshot from the last capture, not a fresh one, so its time left is as of that
// capture.
void handle_get_snapshot(ToviTimer* timer, ToviTimerApiMessage* message) {
    *message->data.snapshot_out = timer->last_known_snapshot;
}

// The result pointer is null when the request came through tovi_timer_set_snapshot, which does not
// wait.
void handle_set_snapshot(ToviTimer* timer, ToviTimerApiMessage* message) {
    ToviTimerSetSnapshotResult result = tovi_timer_apply_snapshot(timer, &message->data.set_snapshot.snapshot);
    if(message->data.set_snapshot.result) *message->data.set_snapshot.result = result;
}

void handle_get_profile(ToviTimer* timer, ToviTimerApiMessage* message) {
    *message->data.get_profile.profile = timer->settings[message->data.get_profile.profile_id].profile;
}

void handle_set_profile(ToviTimer* timer, ToviTimerApiMessage* message) {
    ToviTimerSetProfileResult result =
        tovi_timer_apply_profile(timer, message->data.set_profile.profile_id, &message->data.set_profile.profile);
    if(message->data.set_profile.result) *message->data.set_profile.result = result;
}

void handle_get_preset(ToviTimer* timer, ToviTimerApiMessage* message) {
    tovi_timer_preset_from_settings(
        &timer->settings[message->data.get_preset.profile_id], message->data.get_preset.preset);
}

// The preset is built on a copy, so a refused preset leaves the stored profile as it was. Metadata
// such as title and card id carries over from the current profile. The timestamp is set from the
// local clock so the change counts as new.
void handle_set_preset(ToviTimer* timer, ToviTimerApiMessage* message) {
    ToviTimerProfileId id = message->data.set_preset.profile_id;
    const ToviTimerPreset* preset = &message->data.set_preset.preset;
    ToviTimerSettings candidate = timer->settings[id];
    candidate.profile.app_config = preset->app_config;
    candidate.profile.timer_config = preset->timer_config;
    candidate.is_demo_mode_enabled = preset->is_demo_mode_enabled;
    candidate.profile.timestamp_ms = now_ms();
    // A preset becomes the profile that the next Start runs, so it must be one that
    // can run.
    if(!tovi_timer_profile_is_valid(&candidate.profile)) {
        MIVO_LOG_E(TAG, "Ignoring invalid preset for profile \"%s\"", kProfileNames[id]);
        return;
    }
    timer->settings[id] = candidate;
    save_settings(timer, id);
    tovi_timer_schedule_publish_profile(timer, id);
}

// The switch state goes to the handler installed by tovi_timer_set_matter_handler; without one it
// is dropped with a debug log.
void handle_matter(ToviTimer* timer, ToviTimerApiMessage* message) {
    if(!timer->matter_handler) {
        MIVO_LOG_D(TAG, "No smart-home coupling for switch state %u", (unsigned)message->data.switch_state);
        return;
    }
    timer->matter_handler(timer, message->data.switch_state, timer->matter_context);
}

// Entries are positional: kHandlers[type] must be the handler for that ToviTimerApiMessageType
// value.
typedef void (*Handler)(ToviTimer* timer, ToviTimerApiMessage* message);
const Handler kHandlers[ToviTimerApiMessageTypeCount] = {
    handle_start,
    handle_stop,
    handle_add_time,
    handle_toggle,
    handle_skip,
    handle_finalize,
    handle_get_run_info,
    handle_get_snapshot,
    handle_set_snapshot,
    handle_get_profile,
    handle_set_profile,
    handle_get_preset,
    handle_set_preset,
    handle_matter,
};

// Requests sent without waiting carry a null request, because the public functions zero the
// message. Such requests skip the take and complete steps.
void handle(ToviTimer* timer, ToviTimerApiMessage* message) {
    mivo_check(message->type < ToviTimerApiMessageTypeCount);
    // The answer pointers belong to a caller that may have given up.
    if(message->request && !mivo_request_take(message->request)) return;
    kHandlers[message->type](timer, message);
    if(message->request) mivo_request_complete(message->request);
}

// The next request in the order it was made: a kept one once nothing older is
// queued ahead of it, otherwise the head of the queue.
bool take_request(ToviTimer* timer, ToviTimerApiMessage* message) {
    ToviTimerInbox* inbox = &timer->inbox;
    mivo_check(mivo_mutex_acquire(timer->inbox_mutex, MivoWaitForever) == MivoStatusOk);
    bool taken = false;
    // Kinds are scanned in index order. The first kept request with nothing older still queued is
    // served ahead of the queue.
    for(uint8_t kind = 0; kind < ToviTimerInboxKindCount && !taken; kind++) {
        if(inbox->pending[kind] && inbox->ahead[kind] == 0) {
            *message = inbox->kept[kind];
            inbox->pending[kind] = false;
            taken = true;
        }
    }
    // The get does not block. Each message taken from the queue was older than every kept request,
    // so each pending kind's ahead count drops by one. Say the queue held 3 when a snapshot was
    // kept: after three gets, ahead is 0 and the kept snapshot is served before anything queued
    // later.
    if(!taken && mivo_message_queue_get(timer->api_queue, message, 0) == MivoStatusOk) {
        for(uint8_t kind = 0; kind < ToviTimerInboxKindCount; kind++) {
            if(inbox->pending[kind]) inbox->ahead[kind]--;
        }
        taken = true;
    }
    // The mutex guards the inbox against post_or_keep running on other threads; handlers run after
    // it is released.
    mivo_mutex_release(timer->inbox_mutex);
    return taken;
}

// Drains until both the inbox and the queue are empty. Queue arrivals and the custom inbox event
// both lead here.
void serve(ToviTimer* timer) {
    ToviTimerApiMessage message;
    while(take_request(timer, &message)) handle(timer, &message);
}

void queue_callback(void*, void* context) {
    serve((ToviTimer*)context);
}

void inbox_callback(uint32_t, void* context) {
    serve((ToviTimer*)context);
}

// Callers may block on the queue, but never the service on itself.
void post(ToviTimer* timer, ToviTimerApiMessage* message) {
    mivo_check(timer != nullptr);
    // The service thread is the queue's only consumer. Waiting forever on a full queue from that
    // thread could never end, so such a post crashes instead.
    mivo_check(mivo_thread_get_current_id() != timer->thread_id);
    mivo_check(mivo_message_queue_put(timer->api_queue, message, MivoWaitForever) == MivoStatusOk);
}

// A request the service did not answer in time leaves the answer as it was.
void post_and_wait(ToviTimer* timer, ToviTimerApiMessage* message) {
    mivo_check(timer != nullptr);
    // The request is tied to the service thread. handle() takes it before writing any answer and
    // completes it afterwards, and that completion ends the wait here.
    message->request = mivo_request_alloc(timer->thread_id);
    if(mivo_request_post_and_wait(message->request, timer->api_queue, message, TOVI_TIMER_REQUEST_TIMEOUT_MS) !=
        MivoStatusOk) {
        MIVO_LOG_E(TAG, "Request %d timed out", (int)message->type);
    }
}

// Queued while there is room; otherwise kept as the newest of its kind. Once one is
// kept, later ones of that kind replace it, so an older one never overtakes it.
void post_or_keep(ToviTimer* timer, ToviTimerApiMessage* message, ToviTimerInboxKind kind) {
    mivo_check(timer != nullptr);
    ToviTimerInbox* inbox = &timer->inbox;
    mivo_check(mivo_mutex_acquire(timer->inbox_mutex, MivoWaitForever) == MivoStatusOk);
    // A new request is queued only when none of its kind is kept. Otherwise it replaces the kept
    // one, so a burst that overflows the queue applies only its newest request.
    if(!inbox->pending[kind] && mivo_message_queue_put(timer->api_queue, message, 0) == MivoStatusOk) {
        mivo_mutex_release(timer->inbox_mutex);
        return;
    }
    if(!inbox->pending[kind]) {
        inbox->pending[kind] = true;
        // ahead records how many older messages are queued right now; take_request serves those
        // before this one.
        inbox->ahead[kind] = mivo_message_queue_get_count(timer->api_queue);
    }
    inbox->kept[kind] = *message;
    mivo_mutex_release(timer->inbox_mutex);
    // Wakes the loop so serve() runs and picks up the kept request once nothing older is ahead of
    // it.
    mivo_event_loop_set_custom_event(timer->event_loop, kInboxEvent);
}

// Crashes on an id that would index settings out of range; public calls check before queuing.
void check_profile_id(ToviTimerProfileId profile_id) {
    mivo_check(profile_id < ToviTimerProfileIdCount);
}

} // namespace

// From Idle, the mode is announced and the forced transition moves to Work with index 0. Otherwise
// the existing run resumes, and listeners get the full state again.
void tovi_timer_run_start(ToviTimer* timer) {
    if(timer->state == ToviTimerStateIdle) {
        publish_mode(timer);
        tovi_timer_next_state(timer, true);
        MIVO_LOG_I(TAG, "Started");
    } else {
        // Already counting: keep the second that is under way.
        if(!running(timer)) start_counting(timer);
        publish_initial_state(timer);
        MIVO_LOG_I(TAG, "Resumed");
    }
    capture_and_publish(timer);
}

// The counters are left as they are; the snapshot taken afterwards has type NotStarted because the
// state is Idle.
void tovi_timer_run_stop(ToviTimer* timer) {
    if(timer->state == ToviTimerStateIdle) return;
    timer->state = ToviTimerStateIdle;
    stop_counting(timer);
    publish_state(timer);
    MIVO_LOG_I(TAG, "Stopped");
    capture_and_publish(timer);
}

void tovi_timer_run_toggle(ToviTimer* timer) {
    // Without a run there is nothing to pause, and nothing configured to count.
    if(timer->state == ToviTimerStateIdle) return;
    if(running(timer)) {
        stop_counting(timer);
        MIVO_LOG_I(TAG, "Paused");
    } else {
        start_counting(timer);
        MIVO_LOG_I(TAG, "Resumed");
    }
    publish_paused(timer);
    capture_and_publish(timer);
}

// Only a running run can be skipped; a paused one must be resumed first. The transition is forced,
// so the next interval starts counting even without autostart.
void tovi_timer_run_skip(ToviTimer* timer) {
    if(!running(timer)) return;
    tovi_timer_next_state(timer, true);
    MIVO_LOG_I(TAG, "Skipped");
    capture_and_publish(timer);
}

const char* tovi_timer_state_name(ToviTimerState state) {
    switch(state) {
    case ToviTimerStateIdle:
        return "Idle";
    case ToviTimerStateWork:
        return "Work";
    case ToviTimerStateRest:
        return "Rest";
    }
    return "?";
}

// Counts whole seconds of wall-clock time since prev_tick_timestamp_ms, in steps of increment_s,
// and moves through interval ends as it meets them.
void tovi_timer_update(ToviTimer* timer, int64_t now) {
    if(!running(timer)) return;
    if(now < timer->prev_tick_timestamp_ms) {
        // A clock that went back loses no time and counts none.
        timer->prev_tick_timestamp_ms = now;
        publish_tick(timer);
        return;
    }
    // Any forward gap is time that passed, however long the device was off: no
    // valid run outlasts it, so the catch-up ends intervals and the run as usual.
    uint64_t dt = (uint64_t)now - (uint64_t)timer->prev_tick_timestamp_ms;
    // Under a second since the last count: prev is kept, so the fractions add up over the next
    // polls.
    if(dt < 1000) return;
    uint64_t n = dt / 1000;
    while(n > 0) {
        uint32_t increment = increment_s(timer);
        // Fewer seconds left than one step means the interval is over. With 3 s left and a step of
        // 1, three seconds bring it to 0, and the next second triggers the transition.
        if(timer->time_remaining_s < increment) {
            // The second in which the interval changes is not counted against the new one.
            n--;
            tovi_timer_next_state(timer, false);
            // Once the run has ended, the seconds still left in the gap are dropped.
            if(timer->state == ToviTimerStateIdle) break;
            // Without autostart the next interval stays stopped, so the rest of the gap is not
            // counted against it.
            if(timer->timer_config.mode == ToviTimerModeInterval && !timer->timer_config.interval.is_autostart_enabled)
                break;
            continue;
        }
        // Seconds of one step size are counted at once, so a gap of months costs no
        // more than one of minutes. The demo steps shrink as time runs out: one each.
        uint64_t steps = timer->is_demo_mode_enabled ? 1 : timer->time_remaining_s / increment;
        // In a normal run, 1500 s left and a 100 s gap give 1500 steps, capped to 100, which
        // leaves 1400. In demo mode, 400 s left gives one step of 60, which leaves 340.
        if(steps > n) steps = n;
        timer->time_remaining_s -= (uint32_t)steps * increment;
        timer->time_elapsed_s += (uint32_t)steps * increment;
        n -= steps;
        // A long catch-up sends one tick at the end; the transitions along the way send their own
        // events.
        if(n == 0) publish_tick(timer);
    }
    // The part of a second not counted is carried over. dt 2750 counts 2 s and sets prev to now
    // minus 750, so those 750 ms count toward the next second.
    timer->prev_tick_timestamp_ms = now - (int64_t)(dt % 1000);
}

// Moves the run to its next state and sets the counters and events that go with it. is_forced
// marks a transition asked for by Start or Skip, not one that the countdown reached.
void tovi_timer_next_state(ToviTimer* timer, bool is_forced) {
    ToviTimerState old_state = timer->state;
    bool is_interval = timer->timer_config.mode == ToviTimerModeInterval;
    // Intervals are numbered from 0: even indexes are Work and odd ones are Rest, which is the
    // same parity tovi_timer_apply_snapshot uses. Leaving Idle, or any non-interval run, gives
    // index 0.
    uint32_t index = old_state != ToviTimerStateIdle && is_interval ? timer->current_interval_index + 1 : 0;
    ToviTimerState next = ToviTimerStateIdle;
    switch(old_state) {
    case ToviTimerStateIdle:
        next = ToviTimerStateWork;
        break;
    case ToviTimerStateWork:
        // With 3 cycles, Work runs at 0, 2 and 4 and Rest at 1 and 3. Ending Work at 2 gives index
        // 3, and 4<6 means Rest. Ending Work at 4 gives index 5, and 6 is not below 6, so the run
        // goes Idle: the last Work has no Rest after it. Simple and infinite Work always go Idle.
        // The 64-bit math keeps 2*cycles from overflowing.
        next = is_interval && (uint64_t)index + 1 < 2 * (uint64_t)timer->timer_config.interval.cycles_count
                   ? ToviTimerStateRest
                   : ToviTimerStateIdle;
        break;
    case ToviTimerStateRest:
        if(!is_interval) mivo_crash("Invalid timer mode in rest state");
        next = ToviTimerStateWork;
        break;
    }
    timer->current_interval_index = index;
    timer->state = next;
    MIVO_LOG_I(TAG, "State change: %s -> %s", tovi_timer_state_name(old_state), tovi_timer_state_name(next));

    if(next != ToviTimerStateIdle) {
        timer->time_elapsed_s = 0;
        timer->time_remaining_s = interval_length_s(timer);
        // The state event is not sent in the waiting case. The later Start goes through the resume
        // path of tovi_timer_run_start, and that path publishes the full state.
        if((is_interval && timer->timer_config.interval.is_autostart_enabled) || is_forced) {
            start_counting(timer);
            publish_state(timer);
            publish_tick(timer);
        } else {
            // The next interval waits for a Start.
            stop_counting(timer);
            publish_interval_ended(timer, is_forced);
        }
    } else {
        stop_counting(timer);
        publish_state(timer);
        publish_interval_ended(timer, is_forced);
    }
}

void tovi_timer_capture_snapshot(ToviTimer* timer) {
    ToviTimerSnapshot* snapshot = &timer->last_known_snapshot;
    // Each change must outrank the one before, or peers drop it as their own echo
    // and it is never saved: two changes in one millisecond, or a clock set back.
    int64_t now = now_ms();
    // For example, a last stamp of 5000 with the clock at 4990 gives 5001.
    snapshot->timestamp_ms = now > snapshot->timestamp_ms ? now : snapshot->timestamp_ms + 1;
    // In Idle only type, timestamp and app_config change; the other fields keep what the last run
    // left there.
    if(timer->state == ToviTimerStateIdle) {
        snapshot->type = ToviTimerSnapshotTypeNotStarted;
    } else {
        memcpy(snapshot->common.card_id, timer->card_id, sizeof(snapshot->common.card_id));
        snapshot->common.is_paused = !running(timer);
        switch(timer->timer_config.mode) {
        case ToviTimerModeInfinite:
            snapshot->type = ToviTimerSnapshotTypeInfinite;
            break;
        case ToviTimerModeSimple:
            snapshot->type = ToviTimerSnapshotTypeSimple;
            snapshot->simple.time_left_ms = timer->time_remaining_s * 1000;
            break;
        case ToviTimerModeInterval: {
            snapshot->type = ToviTimerSnapshotTypeInterval;
            snapshot->interval.state.index = timer->current_interval_index;
            snapshot->interval.state.time_left_ms = timer->time_remaining_s * 1000;
            // The interval's total is remaining plus elapsed, so it follows any add-time. It is
            // computed in 64 bits and clamped to UINT32_MAX.
            uint64_t total_ms = ((uint64_t)timer->time_remaining_s + timer->time_elapsed_s) * 1000;
            snapshot->interval.state.time_total_ms = total_ms > UINT32_MAX ? UINT32_MAX : (uint32_t)total_ms;
            snapshot->interval.config = timer->timer_config.interval;
            break;
        }
        default:
            mivo_crash("Invalid ToviTimerMode value");
        }
    }
    snapshot->app_config = timer->app_config;
}

ToviTimerSetSnapshotResult tovi_timer_apply_snapshot(ToviTimer* timer, const ToviTimerSnapshot* snapshot) {
    int64_t known = timer->last_known_snapshot.timestamp_ms;
    // The stamps are compared before anything else. An equal stamp is this service's own snapshot
    // coming back; a lower one is outdated.
    if(known >= snapshot->timestamp_ms) {
        MIVO_LOG_D(TAG, "Ignoring stale/own snapshot with timestamp %lld", (long long)snapshot->timestamp_ms);
        return known == snapshot->timestamp_ms ? ToviTimerSetSnapshotResultRejectedOwn
                                               : ToviTimerSetSnapshotResultRejectedOutdated;
    }
    if(!tovi_timer_snapshot_is_valid(snapshot)) {
        MIVO_LOG_W(TAG, "Ignoring invalid snapshot with timestamp %lld", (long long)snapshot->timestamp_ms);
        return ToviTimerSetSnapshotResultRejectedInvalid;
    }
    ToviTimerSnapshot adopted = *snapshot;
    int64_t now = now_ms();
    if(adopted.timestamp_ms > now) {
        // Left as it is, it would outrank every later change made here.
        MIVO_LOG_W(TAG, "Snapshot from the future with timestamp %lld", (long long)adopted.timestamp_ms);
        adopted.timestamp_ms = now;
    }

    // Counting stops before the run is rebuilt. It is restarted below only for a run that the
    // snapshot did not mark as paused.
    stop_counting(timer);
    // ModeMax, the same value alloc uses, stands for no mode while idle.
    ToviTimerMode mode = ToviTimerModeMax;
    ToviTimerState state = ToviTimerStateIdle;
    switch(adopted.type) {
    case ToviTimerSnapshotTypeNotStarted:
        break;
    case ToviTimerSnapshotTypeInfinite:
        mode = ToviTimerModeInfinite;
        state = ToviTimerStateWork;
        break;
    case ToviTimerSnapshotTypeSimple:
        mode = ToviTimerModeSimple;
        state = ToviTimerStateWork;
        timer->time_elapsed_s = 0;
        // Elapsed time restarts at 0 and the time left is truncated to whole seconds: 90500 ms
        // becomes 90 s.
        timer->time_remaining_s = adopted.simple.time_left_ms / 1000;
        break;
    case ToviTimerSnapshotTypeInterval: {
        const ToviTimerSnapshotInterval* interval = &adopted.interval;
        mode = ToviTimerModeInterval;
        timer->current_interval_index = interval->state.index;
        state = interval->state.index % 2 ? ToviTimerStateRest : ToviTimerStateWork;
        // Elapsed time comes from total minus left. For example, 1500000 total with 600000 left
        // gives 900 s elapsed and 600 s remaining.
        timer->time_elapsed_s = (interval->state.time_total_ms - interval->state.time_left_ms) / 1000;
        timer->time_remaining_s = interval->state.time_left_ms / 1000;
        timer->timer_config.interval = interval->config;
        break;
    }
    }

    // Storing the adopted stamp means a later copy of this same snapshot is answered as
    // RejectedOwn.
    timer->last_known_snapshot = adopted;
    timer->timer_config.mode = mode;
    timer->state = state;
    memcpy(timer->card_id, adopted.common.card_id, sizeof(timer->card_id));
    // The copy fills the whole buffer, so the last byte is forced to end the string.
    timer->card_id[sizeof(timer->card_id) - 1] = '\0';
    timer->app_config = adopted.app_config;

    if(state != ToviTimerStateIdle) {
        if(!adopted.common.is_paused) start_counting(timer);
        // The next poll counts what passed since the snapshot was taken.
        timer->prev_tick_timestamp_ms = adopted.timestamp_ms;
        // This may block the service thread while it waits for the timer application; see
        // tovi_timer_start_app.
        tovi_timer_start_app(timer, &adopted.app_config);
        publish_initial_state(timer);
    } else {
        publish_state(timer);
        tovi_timer_exit_app(timer);
    }
    // The adopted state is rebroadcast and saved at a limited rate, like a local change.
    tovi_timer_schedule_publish_last_known_snapshot(timer);
    return ToviTimerSetSnapshotResultAccepted;
}

ToviTimerSetProfileResult tovi_timer_apply_profile(
    ToviTimer* timer, ToviTimerProfileId profile_id, const ToviTimerProfile* profile) {
    check_profile_id(profile_id);
    // Validity is checked before the timestamps, so an invalid profile is refused even when it is
    // newer.
    if(!tovi_timer_profile_is_valid(profile)) {
        MIVO_LOG_E(TAG, "Ignoring invalid profile with timestamp %lld", (long long)profile->timestamp_ms);
        return ToviTimerSetProfileResultRejectedInvalid;
    }
    ToviTimerProfile* stored = &timer->settings[profile_id].profile;
    // A strictly older profile is refused, and the stored one is published so the sender can learn
    // the newer state.
    if(profile->timestamp_ms < stored->timestamp_ms) {
        MIVO_LOG_D(TAG, "Ignoring stale profile with timestamp %lld", (long long)profile->timestamp_ms);
        // Answer the outdated sender with the newer one.
        tovi_timer_schedule_publish_profile(timer, profile_id);
        return ToviTimerSetProfileResultRejectedOutdated;
    }
    if(profile->timestamp_ms == stored->timestamp_ms) {
        MIVO_LOG_D(TAG, "Ignoring own profile with timestamp %lld", (long long)profile->timestamp_ms);
        return ToviTimerSetProfileResultRejectedOwn;
    }
    *stored = *profile;
    int64_t now = now_ms();
    // A stamp ahead of the clock is brought back to now, so that later local edits can still
    // outrank it. It is saved and published with that stamp.
    if(stored->timestamp_ms > now) {
        MIVO_LOG_W(TAG, "Profile from the future with timestamp %lld", (long long)profile->timestamp_ms);
        stored->timestamp_ms = now;
    }
    save_settings(timer, profile_id);
    tovi_timer_schedule_publish_profile(timer, profile_id);
    return ToviTimerSetProfileResultAccepted;
}

// The first change after a quiet period goes out at once. Later changes only raise the count and
// start the one-shot timer, and its callback sends the latest state if any change was held back.
void tovi_timer_schedule_publish_last_known_snapshot(ToviTimer* timer) {
    if(timer->snapshot_update_count == 0) publish_snapshot(timer);
    timer->snapshot_update_count++;
    mivo_event_loop_timer_start(timer->snapshot_timer, TOVI_TIMER_PUBLISH_DELAY_MS);
}

// The per-profile counterpart of the snapshot rate limit, sharing the single profile timer.
void tovi_timer_schedule_publish_profile(ToviTimer* timer, ToviTimerProfileId profile_id) {
    if(timer->profile_update_count[profile_id] == 0) publish_profile(timer, profile_id);
    timer->profile_update_count[profile_id]++;
    mivo_event_loop_timer_start(timer->profile_timer, TOVI_TIMER_PUBLISH_DELAY_MS);
}

// Copies the stored profile into the run's config. The state is not touched; handle_start calls
// this only from Idle.
bool tovi_timer_apply_profile_settings(ToviTimer* timer, ToviTimerProfileId profile_id) {
    check_profile_id(profile_id);
    const ToviTimerSettings* settings = &timer->settings[profile_id];
    // Stored files are outside input: a slot edited into something that cannot run
    // is refused here instead of reaching the state machine.
    if(!tovi_timer_profile_is_valid(&settings->profile)) {
        MIVO_LOG_E(TAG, "Profile \"%s\" is not valid, not starting", kProfileNames[profile_id]);
        return false;
    }
    timer->app_config = settings->profile.app_config;
    timer->timer_config = settings->profile.timer_config;
    memcpy(timer->card_id, settings->profile.metadata.card_id, sizeof(timer->card_id));
    timer->is_demo_mode_enabled = settings->is_demo_mode_enabled;
    return true;
}

// Waits a bounded time for the timer application's record.
static bool app_record_appears(uint32_t start_tick) {
    for(;;) {
        if(mivo_record_exists(TOVI_TIMER_APP_RECORD)) return true;
        if(mivo_get_tick() - start_tick >= TOVI_TIMER_APP_WAIT_TICKS) return false;
        mivo_delay_tick(TOVI_TIMER_APP_POLL_TICKS);
    }
}

// With no replace_current_app hook set, this does nothing. Otherwise it waits for the application,
// asks the desktop to replace the current one until it agrees, and then waits again. That can
// block the service thread for roughly three TOVI_TIMER_APP_WAIT_TICKS periods.
void tovi_timer_start_app(ToviTimer* timer, const ToviAppConfig* app_config) {
    const ToviTimerAppHooks* hooks = &timer->app_hooks;
    if(!hooks->replace_current_app) return;
    if(!app_record_appears(mivo_get_tick())) {
        uint32_t start = mivo_get_tick();
        while(!hooks->replace_current_app(hooks->context)) {
            if(mivo_get_tick() - start >= TOVI_TIMER_APP_WAIT_TICKS) {
                MIVO_LOG_W(TAG, "Desktop did not take the timer application, run goes on without it");
                return;
            }
            mivo_delay_tick(TOVI_TIMER_APP_POLL_TICKS);
        }
        // The desktop only queued the request; another request may still win.
        if(!app_record_appears(mivo_get_tick())) {
            MIVO_LOG_W(TAG, "Timer application did not start, run goes on without it");
            return;
        }
    }
    // Once the record exists, the application is given the run's app config and then told to show
    // the timer.
    void* app = mivo_record_open(TOVI_TIMER_APP_RECORD);
    hooks->set_config(app, app_config, hooks->context);
    hooks->show_timer(app, hooks->context);
    mivo_record_close(TOVI_TIMER_APP_RECORD);
}

// When the application does not appear within the wait, there is nothing to close, and the call
// returns.
void tovi_timer_exit_app(ToviTimer* timer) {
    const ToviTimerAppHooks* hooks = &timer->app_hooks;
    if(!hooks->request_exit) return;
    if(!app_record_appears(mivo_get_tick())) return;
    void* app = mivo_record_open(TOVI_TIMER_APP_RECORD);
    hooks->request_exit(app, hooks->context);
    mivo_record_close(TOVI_TIMER_APP_RECORD);
}

ToviTimer* tovi_timer_alloc(void) {
    auto* timer = (ToviTimer*)mivo_malloc(sizeof(ToviTimer));
    // The allocating thread is recorded as the service thread, so it must also be the one that
    // runs the loop; post() checks callers against it.
    timer->thread_id = mivo_thread_get_current_id();
    timer->event_loop = mivo_event_loop_alloc();
    timer->poll_timer =
        mivo_event_loop_timer_alloc(timer->event_loop, poll_callback, MivoEventLoopTimerTypePeriodic, timer);
    timer->snapshot_timer =
        mivo_event_loop_timer_alloc(timer->event_loop, snapshot_timer_callback, MivoEventLoopTimerTypeOnce, timer);
    timer->profile_timer =
        mivo_event_loop_timer_alloc(timer->event_loop, profile_timer_callback, MivoEventLoopTimerTypeOnce, timer);
    timer->api_queue = mivo_message_queue_alloc(TOVI_TIMER_API_QUEUE_SIZE, sizeof(ToviTimerApiMessage));
    timer->event_pubsub = mivo_pubsub_alloc();
    timer->profiles_pubsub = mivo_pubsub_alloc();
    timer->inbox_mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    // Each message arriving in the queue runs serve(), and the custom event covers requests kept
    // by post_or_keep.
    mivo_event_loop_subscribe_message_queue(
        timer->event_loop, timer->api_queue, MivoEventLoopEventIn, queue_callback, timer);
    mivo_event_loop_set_custom_event_callback(timer->event_loop, inbox_callback, timer);
    timer->state = ToviTimerStateIdle;
    timer->timer_config.mode = ToviTimerModeMax;
    for(uint8_t id = 0; id < ToviTimerProfileIdCount; id++) {
        // Factory defaults apply until tovi_timer_restore loads the stored profiles.
        tovi_timer_settings_get_factory_default((ToviTimerProfileId)id, &timer->settings[id]);
    }
    tovi_timer_snapshot_get_default(&timer->last_known_snapshot);
    // The saved copy starts equal to the default, so store_snapshot has a stamp to compare against
    // before any file is loaded.
    timer->saved_state.snapshot = timer->last_known_snapshot;
    return timer;
}

void tovi_timer_free(ToviTimer* timer) {
    // The queue is unsubscribed first so no callback runs during teardown. Then queued requests
    // are completed without running their handlers, which releases waiting callers and leaves
    // their answers as they were.
    mivo_event_loop_unsubscribe(timer->event_loop, timer->api_queue);
    ToviTimerApiMessage message;
    while(mivo_message_queue_get(timer->api_queue, &message, 0) == MivoStatusOk) {
        if(message.request && mivo_request_take(message.request)) mivo_request_complete(message.request);
    }
    mivo_event_loop_timer_free(timer->poll_timer);
    mivo_event_loop_timer_free(timer->snapshot_timer);
    mivo_event_loop_timer_free(timer->profile_timer);
    mivo_event_loop_free(timer->event_loop);
    mivo_message_queue_free(timer->api_queue);
    mivo_pubsub_free(timer->event_pubsub);
    mivo_pubsub_free(timer->profiles_pubsub);
    mivo_mutex_free(timer->inbox_mutex);
    mivo_free(timer);
}

void tovi_timer_restore(ToviTimer* timer) {
    for(uint8_t id = 0; id < ToviTimerProfileIdCount; id++) {
        if(!tovi_timer_settings_load((ToviTimerProfileId)id, &timer->settings[id])) {
            MIVO_LOG_W(TAG, "Profile \"%s\" could not be saved back", kProfileNames[id]);
        }
    }
    if(!tovi_timer_saved_state_load(&timer->saved_state)) MIVO_LOG_W(TAG, "Saved run could not be rewritten");
    // Applied here rather than posted: the queue may already be full of requests
    // from services that started first, and this thread is the only consumer.
    ToviTimerSnapshot saved = timer->saved_state.snapshot;
    tovi_timer_apply_snapshot(timer, &saved);
}

void tovi_timer_run(ToviTimer* timer) {
    mivo_event_loop_run(timer->event_loop);
}

void tovi_timer_exit(ToviTimer* timer) {
    mivo_event_loop_stop(timer->event_loop);
}

void tovi_timer_set_app_hooks(ToviTimer* timer, const ToviTimerAppHooks* hooks) {
    timer->app_hooks = *hooks;
}

void tovi_timer_set_matter_handler(ToviTimer* timer, ToviTimerMatterHandler handler, void* context) {
    timer->matter_handler = handler;
    timer->matter_context = context;
}

// Couplings attach before restore, so any hooks they set are in place when a saved run is resumed.
// The record is created once the state is restored, and then the loop runs on this thread, which
// alloc recorded as the service thread.
int32_t tovi_timer_srv(void*) {
    ToviTimer* timer = tovi_timer_alloc();
    for(size_t i = 0; i < TOVI_TIMER_COUPLINGS_COUNT; i++) {
        MIVO_LOG_D(TAG, "Attaching %s", TOVI_TIMER_COUPLINGS[i].name);
        TOVI_TIMER_COUPLINGS[i].attach(timer);
    }
    tovi_timer_restore(timer);
    mivo_record_create(RECORD_TOVI_TIMER, timer);
    tovi_timer_run(timer);
    return 0;
}

// Public requests.

void tovi_timer_start(ToviTimer* timer, ToviTimerProfileId profile_id) {
    check_profile_id(profile_id);
    ToviTimerApiMessage message = {};
    message.type = ToviTimerApiMessageTypeStart;
    message.data.profile_id = profile_id;
    post(timer, &message);
}

static void post_plain(ToviTimer* timer, ToviTimerApiMessageType type) {
    ToviTimerApiMessage message = {};
    message.type = type;
    post(timer, &message);
}

void tovi_timer_stop(ToviTimer* timer) {
    post_plain(timer, ToviTimerApiMessageTypeStop);
}

void tovi_timer_toggle(ToviTimer* timer) {
    post_plain(timer, ToviTimerApiMessageTypeToggle);
}

void tovi_timer_skip(ToviTimer* timer) {
    post_plain(timer, ToviTimerApiMessageTypeSkip);
}

void tovi_timer_finalize(ToviTimer* timer) {
    post_plain(timer, ToviTimerApiMessageTypeFinalize);
}

// The range check and the rounding happen on the service thread in handle_add_time.
void tovi_timer_add_time(ToviTimer* timer, int32_t time_minutes) {
    ToviTimerApiMessage message = {};
    message.type = ToviTimerApiMessageTypeAddTime;
    message.data.time_minutes = time_minutes;
    post(timer, &message);
}

void tovi_timer_set_preset(ToviTimer* timer, ToviTimerProfileId profile_id, const ToviTimerPreset* preset) {
    check_profile_id(profile_id);
    mivo_check(preset != nullptr);
    ToviTimerApiMessage message = {};
    message.type = ToviTimerApiMessageTypeSetPreset;
    message.data.set_preset.profile_id = profile_id;
    message.data.set_preset.preset = *preset;
    post(timer, &message);
}

// Waits for the answer; on timeout run_info is left as it was.
void tovi_timer_get_run_info(ToviTimer* timer, ToviTimerRunInfo* run_info) {
    mivo_check(run_info != nullptr);
    ToviTimerApiMessage message = {};
    message.type = ToviTimerApiMessageTypeGetRunInfo;
    message.data.run_info = run_info;
    post_and_wait(timer, &message);
}

void tovi_timer_get_snapshot(ToviTimer* timer, ToviTimerSnapshot* snapshot) {
    mivo_check(snapshot != nullptr);
    ToviTimerApiMessage message = {};
    message.type = ToviTimerApiMessageTypeGetSnapshot;
    message.data.snapshot_out = snapshot;
    post_and_wait(timer, &message);
}

void tovi_timer_get_profile(ToviTimer* timer, ToviTimerProfileId profile_id, ToviTimerProfile* profile) {
    check_profile_id(profile_id);
    mivo_check(profile != nullptr);
    ToviTimerApiMessage message = {};
    message.type = ToviTimerApiMessageTypeGetProfile;
    message.data.get_profile.profile_id = profile_id;
    message.data.get_profile.profile = profile;
    post_and_wait(timer, &message);
}

void tovi_timer_get_preset(ToviTimer* timer, ToviTimerProfileId profile_id, ToviTimerPreset* preset) {
    check_profile_id(profile_id);
    mivo_check(preset != nullptr);
    ToviTimerApiMessage message = {};
    message.type = ToviTimerApiMessageTypeGetPreset;
    message.data.get_preset.profile_id = profile_id;
    message.data.get_preset.preset = preset;
    post_and_wait(timer, &message);
}

// When the queue is full, this may be merged with newer snapshots, and no result is returned.
void tovi_timer_set_snapshot(ToviTimer* timer, const ToviTimerSnapshot* snapshot) {
    mivo_check(snapshot != nullptr);
    ToviTimerApiMessage message = {};
    message.type = ToviTimerApiMessageTypeSetSnapshot;
    message.data.set_snapshot.snapshot = *snapshot;
    post_or_keep(timer, &message, ToviTimerInboxKindSnapshot);
}

void tovi_timer_set_profile(ToviTimer* timer, ToviTimerProfileId profile_id, const ToviTimerProfile* profile) {
    check_profile_id(profile_id);
    mivo_check(profile != nullptr);
    ToviTimerApiMessage message = {};
    message.type = ToviTimerApiMessageTypeSetProfile;
    message.data.set_profile.profile_id = profile_id;
    message.data.set_profile.profile = *profile;
    // The Tovi profile has its own kind; any other id shares the custom kind.
    post_or_keep(timer, &message,
        profile_id == ToviTimerProfileIdTovi ? ToviTimerInboxKindProfileTovi : ToviTimerInboxKindProfileCustom);
}

void tovi_timer_handle_matter(ToviTimer* timer, MatterSwitchState switch_state) {
    ToviTimerApiMessage message = {};
    message.type = ToviTimerApiMessageTypeHandleMatter;
    message.data.switch_state = switch_state;
    // When the queue is full, only the newest switch state is kept.
    post_or_keep(timer, &message, ToviTimerInboxKindSwitchState);
}

ToviTimerSetSnapshotResult tovi_timer_set_snapshot_with_result(ToviTimer* timer, const ToviTimerSnapshot* snapshot) {
    mivo_check(snapshot != nullptr);
    // This default is what the caller gets when the request times out.
    ToviTimerSetSnapshotResult result = ToviTimerSetSnapshotResultRejectedInvalid;
    ToviTimerApiMessage message = {};
    message.type = ToviTimerApiMessageTypeSetSnapshot;
    message.data.set_snapshot.snapshot = *snapshot;
    message.data.set_snapshot.result = &result;
    post_and_wait(timer, &message);
    return result;
}

ToviTimerSetProfileResult tovi_timer_set_profile_with_result(
    ToviTimer* timer, ToviTimerProfileId profile_id, const ToviTimerProfile* profile) {
    check_profile_id(profile_id);
    mivo_check(profile != nullptr);
    ToviTimerSetProfileResult result = ToviTimerSetProfileResultRejectedInvalid;
    ToviTimerApiMessage message = {};
    message.type = ToviTimerApiMessageTypeSetProfile;
    message.data.set_profile.profile_id = profile_id;
    message.data.set_profile.profile = *profile;
    message.data.set_profile.result = &result;
    post_and_wait(timer, &message);
    return result;
}

// Answers from any thread without going through the queue.
bool tovi_timer_is_running(ToviTimer* timer) {
    mivo_check(timer != nullptr);
    return __atomic_load_n(&timer->is_timer_running, __ATOMIC_RELAXED);
}

MivoPubSub* tovi_timer_get_pubsub(ToviTimer* timer) {
    mivo_check(timer != nullptr);
    return timer->event_pubsub;
}

MivoPubSub* tovi_timer_get_profiles_pubsub(ToviTimer* timer) {
    mivo_check(timer != nullptr);
    return timer->profiles_pubsub;
}

const char* const* tovi_timer_get_mode_names(void) {
    return kModeNames;
}
