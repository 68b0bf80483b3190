// The focus timer service's object, its request messages and the engine steps, for
// the service itself, its couplings (smart-home switch, status lights, cloud, timer
// application) and its tests. Everything here runs on the service thread unless
// marked otherwise.
#pragma once

#include "mivo/core/core.h"
#include "tovi_timer/tovi_timer.h"

#define TOVI_TIMER_POLL_PERIOD_MS 33
#define TOVI_TIMER_PUBLISH_DELAY_MS 250
#define TOVI_TIMER_API_QUEUE_SIZE 4
// Opening the timer application may hold the service for a second or two; a request
// left longer than this means it is stuck, and the caller goes on without the answer.
#define TOVI_TIMER_REQUEST_TIMEOUT_MS 10000U
// Opening or closing the timer application waits this long for its record, and as
// long again for the desktop to take the request.
#define TOVI_TIMER_APP_WAIT_TICKS 500
#define TOVI_TIMER_APP_POLL_TICKS 2
#define TOVI_TIMER_APP_RECORD "tovi_app"
// Whole minutes accepted by add-time, either way.
#define TOVI_TIMER_ADD_TIME_MAX_MINUTES 1440

typedef enum : uint8_t {
    ToviTimerApiMessageTypeStart = 0,
    ToviTimerApiMessageTypeStop = 1,
    ToviTimerApiMessageTypeAddTime = 2,
    ToviTimerApiMessageTypeToggle = 3,
    ToviTimerApiMessageTypeSkip = 4,
    ToviTimerApiMessageTypeFinalize = 5,
    ToviTimerApiMessageTypeGetRunInfo = 6,
    ToviTimerApiMessageTypeGetSnapshot = 7,
    ToviTimerApiMessageTypeSetSnapshot = 8,
    ToviTimerApiMessageTypeGetProfile = 9,
    ToviTimerApiMessageTypeSetProfile = 10,
    ToviTimerApiMessageTypeGetPreset = 11,
    ToviTimerApiMessageTypeSetPreset = 12,
    ToviTimerApiMessageTypeHandleMatter = 13,
    ToviTimerApiMessageTypeCount = 14,
} ToviTimerApiMessageType;

typedef struct {
    ToviTimerApiMessageType type;
    union {
        ToviTimerProfileId profile_id; // Start
        int32_t time_minutes;
        ToviTimerRunInfo* run_info;
        ToviTimerSnapshot* snapshot_out;
        struct {
            ToviTimerSnapshot snapshot;
            ToviTimerSetSnapshotResult* result; // null: nobody waits for it
        } set_snapshot;
        struct {
            ToviTimerProfileId profile_id;
            ToviTimerProfile* profile;
        } get_profile;
        struct {
            ToviTimerProfileId profile_id;
            ToviTimerProfile profile;
            ToviTimerSetProfileResult* result; // null: nobody waits for it
        } set_profile;
        struct {
            ToviTimerProfileId profile_id;
            ToviTimerPreset* preset;
        } get_preset;
        struct {
            ToviTimerProfileId profile_id;
            ToviTimerPreset preset;
        } set_preset;
        MatterSwitchState switch_state;
    } data;
    MivoRequest* request; // null for requests nobody waits on
} ToviTimerApiMessage;

// How the service reaches the desktop and the timer application. Set by the
// application's coupling at start-up; without it runs open and close nothing.
typedef struct {
    // Asks the desktop for the timer application in place of the current one; false
    // when the desktop could not take the request yet.
    bool (*replace_current_app)(void* context);
    // `app` is the timer application's record.
    void (*set_config)(void* app, const ToviAppConfig* app_config, void* context);
    void (*show_timer)(void* app, void* context);
    void (*request_exit)(void* app, void* context);
    void* context;
} ToviTimerAppHooks;

// Receives the switch state passed to tovi_timer_handle_matter.
typedef void (*ToviTimerMatterHandler)(ToviTimer* timer, MatterSwitchState switch_state, void* context);

// A coupling attaches itself at start-up, before the stored run is restored, so it
// sees the restore's events.
typedef struct {
    const char* name;
    void (*attach)(ToviTimer* timer);
} ToviTimerCoupling;

extern const ToviTimerCoupling TOVI_TIMER_COUPLINGS[];
extern const size_t TOVI_TIMER_COUPLINGS_COUNT;

// Requests from callers that must not block: while the queue is full, the newest
// one of each kind is kept here, in the queue position of the first one kept, so it
// is served after everything that was queued before it and before anything later.
typedef enum : uint8_t {
    ToviTimerInboxKindSwitchState = 0,
    ToviTimerInboxKindSnapshot = 1,
    ToviTimerInboxKindProfileTovi = 2,
    ToviTimerInboxKindProfileCustom = 3,
    ToviTimerInboxKindCount = 4,
} ToviTimerInboxKind;

// Guarded by inbox_mutex, which the service also holds while it takes a message.
typedef struct {
    bool pending[ToviTimerInboxKindCount];
    uint32_t ahead[ToviTimerInboxKindCount]; // queued requests older than the kept one
    ToviTimerApiMessage kept[ToviTimerInboxKindCount];
} ToviTimerInbox;

struct ToviTimer {
    MivoEventLoop* event_loop;
    MivoEventLoopTimer* poll_timer;
    MivoEventLoopTimer* snapshot_timer;
    MivoEventLoopTimer* profile_timer;
    MivoMessageQueue* api_queue;
    MivoPubSub* event_pubsub;
    MivoPubSub* profiles_pubsub;

    MatterSwitchState matter_switch_state;
    ToviTimerMatterHandler matter_handler;
    void* matter_context;
    ToviTimerAppHooks app_hooks;

    ToviTimerSnapshot last_known_snapshot;
    ToviTimerSettings settings[ToviTimerProfileIdCount];
    ToviTimerSavedState saved_state;
    ToviTimerState state;
    ToviAppConfig app_config;
    ToviTimerConfig timer_config;
    int64_t prev_tick_timestamp_ms;
    uint32_t current_interval_index;
    uint32_t time_elapsed_s;
    uint32_t time_remaining_s;
    char card_id[TOVI_TIMER_CARD_ID_SIZE];
    uint32_t snapshot_update_count;
    uint32_t profile_update_count[ToviTimerProfileIdCount];
    bool is_timer_running; // written atomically: other threads read it without a lock
    bool is_demo_mode_enabled;

    MivoThreadId thread_id; // the service thread
    MivoMutex* inbox_mutex;
    ToviTimerInbox inbox;
};

// The object and its loop, owned by the calling thread, which becomes the service
// thread. Profiles start as the factory defaults until tovi_timer_restore.
ToviTimer* tovi_timer_alloc(void);
void tovi_timer_free(ToviTimer* timer);
// Loads both profile slots and the saved run, and adopts the run directly (the
// queue may already be full of other requests at start-up).
void tovi_timer_restore(ToviTimer* timer);
void tovi_timer_run(ToviTimer* timer);
// Any thread: ends tovi_timer_run (tests).
void tovi_timer_exit(ToviTimer* timer);

void tovi_timer_set_app_hooks(ToviTimer* timer, const ToviTimerAppHooks* hooks);
void tovi_timer_set_matter_handler(ToviTimer* timer, ToviTimerMatterHandler handler, void* context);

// Engine steps, called by the handlers, the poll and the couplings.
// Start, Stop, Toggle and Skip as the requests do them. Start from Idle runs the
// run's current configuration: the caller applies a profile first if it wants one.
void tovi_timer_run_start(ToviTimer* timer);
void tovi_timer_run_stop(ToviTimer* timer);
void tovi_timer_run_toggle(ToviTimer* timer);
void tovi_timer_run_skip(ToviTimer* timer);
void tovi_timer_update(ToviTimer* timer, int64_t now_ms);
void tovi_timer_next_state(ToviTimer* timer, bool is_forced);
void tovi_timer_capture_snapshot(ToviTimer* timer);
ToviTimerSetSnapshotResult tovi_timer_apply_snapshot(ToviTimer* timer, const ToviTimerSnapshot* snapshot);
ToviTimerSetProfileResult tovi_timer_apply_profile(
    ToviTimer* timer, ToviTimerProfileId profile_id, const ToviTimerProfile* profile);
void tovi_timer_schedule_publish_last_known_snapshot(ToviTimer* timer);
void tovi_timer_schedule_publish_profile(ToviTimer* timer, ToviTimerProfileId profile_id);
bool tovi_timer_apply_profile_settings(ToviTimer* timer, ToviTimerProfileId profile_id);
void tovi_timer_start_app(ToviTimer* timer, const ToviAppConfig* app_config);
void tovi_timer_exit_app(ToviTimer* timer);
const char* tovi_timer_state_name(ToviTimerState state);
