#include "status_lights/status_lights_internal.h"

#include "mivo/core/core.h"

#define TAG "StatusLights"

namespace {

// Custom loop events, handled in this order.
constexpr uint32_t kEventLinkLost = 1U << 1;
constexpr uint32_t kEventRequest = 1U << 2;
constexpr uint32_t kEventLinkUp = 1U << 0;
constexpr uint32_t kEventLatest = 1U << 3;

constexpr uint8_t kCommandIdRunPreset = 0;
constexpr uint8_t kCommandIdSetBrightness = 1;
constexpr uint8_t kBrightnessMax = 100;

typedef enum {
    StatusLightsApiMessageTypeSetBrightness = 0,
    StatusLightsApiMessageTypeGetBrightness = 1,
    StatusLightsApiMessageTypeRunPreset = 2,
} StatusLightsApiMessageType;

typedef struct {
    StatusLightsApiMessageType type;
    StatusLightsStatus* status;
    MivoRequest* request;
    union {
        StatusLightsBrightness set_brightness;
        StatusLightsBrightness* get_brightness;
        struct {
            StatusLightsPreset preset;
            Color color;
        } run_preset;
    };
} StatusLightsApiMessage;

} // namespace

struct StatusLights {
    MivoThreadId thread_id; // the service thread, which must never wait on itself
    MivoEventLoop* event_loop;
    // One request at a time. Taken at start so nothing passes before the link is
    // up; `held_since_start` says no request holds it then.
    MivoSemaphore* api_semaphore;
    IntercomLink* link;
    // Service thread only.
    bool held_since_start;
    bool channel_open;
    bool opened;
    bool link_lost;
    StatusLightsBrightness brightness;
    // Written by the caller holding api_semaphore, read by the service on kEventRequest.
    StatusLightsApiMessage api_message;
    // The newest preset from callers that must not wait; guarded by latest_mutex.
    MivoMutex* latest_mutex;
    bool latest_pending;
    StatusLightsPreset latest_preset;
    Color latest_color;
};

namespace {

StatusLightsStatus send_command(StatusLights* sl, const uint8_t command[STATUS_LIGHTS_COMMAND_SIZE]) {
    if(!sl->channel_open) return StatusLightsStatusError;
    size_t sent = sl->link->send(command, STATUS_LIGHTS_COMMAND_SIZE, STATUS_LIGHTS_SEND_TIMEOUT_MS);
    return sent == STATUS_LIGHTS_COMMAND_SIZE ? StatusLightsStatusOk : StatusLightsStatusTimeout;
}

StatusLightsStatus handle(StatusLights* sl, StatusLightsApiMessage* message) {
    switch(message->type) {
    case StatusLightsApiMessageTypeSetBrightness: {
        uint8_t value = message->set_brightness.val;
        sl->brightness.val = value > kBrightnessMax ? kBrightnessMax : value;
        uint8_t command[STATUS_LIGHTS_COMMAND_SIZE] = {kCommandIdSetBrightness, sl->brightness.val, 0, 0, 0, 0};
        return send_command(sl, command);
    }
    case StatusLightsApiMessageTypeGetBrightness:
        *message->get_brightness = sl->brightness;
        return StatusLightsStatusOk;
    case StatusLightsApiMessageTypeRunPreset: {
        const Color& color = message->run_preset.color;
        uint8_t command[STATUS_LIGHTS_COMMAND_SIZE] = {
            kCommandIdRunPreset, (uint8_t)message->run_preset.preset, color.b, color.g, color.r, color.a};
        return send_command(sl, command);
    }
    }
    mivo_crash("unknown status lights request");
}

// Sends the kept preset once the channel is open (or the link is lost, which
// ends it with an error); until then it waits for the link.
void send_latest(StatusLights* sl) {
    if(!sl->opened && !sl->link_lost) return;
    mivo_check(mivo_mutex_acquire(sl->latest_mutex, MivoWaitForever) == MivoStatusOk);
    bool pending = sl->latest_pending;
    StatusLightsPreset preset = sl->latest_preset;
    Color color = sl->latest_color;
    sl->latest_pending = false;
    mivo_mutex_release(sl->latest_mutex);
    if(!pending) return;
    uint8_t command[STATUS_LIGHTS_COMMAND_SIZE] = {
        kCommandIdRunPreset, (uint8_t)preset, color.b, color.g, color.r, color.a};
    if(send_command(sl, command) != StatusLightsStatusOk) MIVO_LOG_W(TAG, "Preset %u not sent", (unsigned)preset);
}

// Each request is completed here and only here, once: a link event never answers
// one, so a lost link can neither write through a stale result nor answer twice.
void on_events(uint32_t events, void* context) {
    StatusLights* sl = (StatusLights*)context;
    if(events & kEventLinkLost) {
        if(!sl->link_lost) MIVO_LOG_W(TAG, "Link lost");
        sl->link_lost = true;
        sl->channel_open = false;
        // From now on requests pass and are answered Error at once.
        if(sl->held_since_start) {
            sl->held_since_start = false;
            mivo_semaphore_release(sl->api_semaphore);
        }
    }
    if(events & kEventRequest) {
        StatusLightsApiMessage message = sl->api_message;
        // The status and answer pointers belong to a caller that may have given up.
        if(mivo_request_take(message.request)) {
            *message.status = handle(sl, &message);
            mivo_request_complete(message.request);
        }
        mivo_semaphore_release(sl->api_semaphore);
    }
    if((events & kEventLinkUp) && !sl->link_lost && !sl->opened) {
        sl->opened = true;
        sl->channel_open = sl->link->open(IntercomChannelIdStatusLights, nullptr, nullptr);
        if(!sl->channel_open) MIVO_LOG_E(TAG, "Failed to open the channel");
        if(sl->held_since_start) {
            sl->held_since_start = false;
            mivo_semaphore_release(sl->api_semaphore);
        }
    }
    if(events & (kEventLatest | kEventLinkUp | kEventLinkLost)) send_latest(sl);
}

StatusLightsStatus request(StatusLights* sl, StatusLightsApiMessage message) {
    // Taken by value: the answer pointers below point into this frame and must not
    // outlive it in the caller's message.
    if(mivo_semaphore_acquire(sl->api_semaphore, STATUS_LIGHTS_REQUEST_TIMEOUT_MS) != MivoStatusOk) {
        MIVO_LOG_E(TAG, "Request timed out");
        return StatusLightsStatusTimeout;
    }
    StatusLightsStatus status = StatusLightsStatusError;
    message.status = &status;
    message.request = mivo_request_alloc(sl->thread_id);
    sl->api_message = message;
    mivo_event_loop_set_custom_event(sl->event_loop, kEventRequest);
    if(mivo_request_wait(message.request, STATUS_LIGHTS_ANSWER_TIMEOUT_MS) != MivoStatusOk) {
        MIVO_LOG_E(TAG, "Request got no answer");
        return StatusLightsStatusTimeout;
    }
    return status;
}

// The link status changed; on the link's thread, never blocks.
void on_link_status(IntercomStatus status, void* context) {
    StatusLights* sl = (StatusLights*)context;
    if(status == IntercomStatusOk) {
        mivo_event_loop_set_custom_event(sl->event_loop, kEventLinkUp);
    } else if(status != IntercomStatusUnknown) {
        mivo_event_loop_set_custom_event(sl->event_loop, kEventLinkLost);
    }
}

} // namespace

StatusLights* status_lights_alloc(IntercomLink* link) {
    mivo_check(link != nullptr);
    StatusLights* sl = (StatusLights*)mivo_malloc(sizeof(StatusLights));
    sl->thread_id = mivo_thread_get_current_id();
    sl->event_loop = mivo_event_loop_alloc();
    sl->api_semaphore = mivo_semaphore_alloc(1, 0);
    sl->held_since_start = true;
    sl->link = link;
    sl->brightness.val = kBrightnessMax;
    sl->latest_mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    sl->latest_pending = false;
    mivo_event_loop_set_custom_event_callback(sl->event_loop, on_events, sl);
    return sl;
}

void status_lights_run(StatusLights* sl) {
    sl->link->subscribe_status(on_link_status, sl);
    mivo_event_loop_run(sl->event_loop);
}

void status_lights_stop(StatusLights* sl) {
    mivo_event_loop_stop(sl->event_loop);
}

void status_lights_free(StatusLights* sl) {
    mivo_event_loop_free(sl->event_loop);
    mivo_semaphore_free(sl->api_semaphore);
    mivo_mutex_free(sl->latest_mutex);
    mivo_free(sl);
}

StatusLightsStatus status_lights_run_preset(StatusLights* sl, StatusLightsPreset preset, Color color) {
    mivo_check(preset <= StatusLightsPresetBlink);
    StatusLightsApiMessage message = {};
    message.type = StatusLightsApiMessageTypeRunPreset;
    message.run_preset.preset = preset;
    message.run_preset.color = color;
    return request(sl, message);
}

void status_lights_run_preset_latest(StatusLights* sl, StatusLightsPreset preset, Color color) {
    mivo_check(sl != nullptr && preset <= StatusLightsPresetBlink);
    mivo_check(mivo_mutex_acquire(sl->latest_mutex, MivoWaitForever) == MivoStatusOk);
    sl->latest_pending = true;
    sl->latest_preset = preset;
    sl->latest_color = color;
    mivo_mutex_release(sl->latest_mutex);
    mivo_event_loop_set_custom_event(sl->event_loop, kEventLatest);
}

StatusLightsStatus status_lights_set_brightness(StatusLights* sl, uint8_t brightness) {
    StatusLightsApiMessage message = {};
    message.type = StatusLightsApiMessageTypeSetBrightness;
    message.set_brightness.val = brightness;
    return request(sl, message);
}

StatusLightsStatus status_lights_get_brightness(StatusLights* sl, StatusLightsBrightness* brightness) {
    mivo_check(brightness != nullptr);
    StatusLightsApiMessage message = {};
    message.type = StatusLightsApiMessageTypeGetBrightness;
    message.get_brightness = brightness;
    return request(sl, message);
}

int32_t status_lights_srv(void* p) {
    (void)p;
    StatusLights* sl = status_lights_alloc(intercom_link_alloc());
    mivo_record_create(RECORD_STATUS_LIGHTS, sl);
    status_lights_run(sl);
    return 0;
}
