// The status-light coupling: one light preset and colour per timer state, handed
// to the status-light service without waiting for the co-processor.
#include "tovi_timer/tovi_timer_couplings.h"

// Per-attachment state: the timer whose events are read, the service that is driven, and the
// subscription that detach must cancel.
struct ToviTimerStatusLight {
    ToviTimer* timer;
    StatusLights* status_lights;
    MivoPubSubSubscription* event_subscription;
};

namespace {

typedef struct {
    StatusLightsPreset preset;
    Color color; // b, g, r, a
} LightForState;

// Indexed by ToviTimerState.
const LightForState kLights[] = {
    {StatusLightsPresetOff, {0, 0, 0, 0}},
    {StatusLightsPresetStaticColor, {0, 0, 150, 255}},
    {StatusLightsPresetStaticColor, {5, 150, 10, 255}},
};

// Runs on the thread that publishes the event. Only events that map to a light reach the service,
// through its latest-wins call.
void on_timer_event(const void* message, void* context) {
    auto* status_light = (ToviTimerStatusLight*)context;
    StatusLightsPreset preset;
    Color color;
    if(tovi_timer_status_light_for_event(status_light->timer, (const ToviTimerEvent*)message, &preset, &color)) {
        status_lights_run_preset_latest(status_light->status_lights, preset, color);
    }
}

// Always true; the check aborts on a state beyond kLights, whose rows follow ToviTimerState order.
bool light_of(ToviTimerState state, StatusLightsPreset* preset, Color* color) {
    mivo_check(state < MIVO_COUNT_OF(kLights));
    *preset = kLights[state].preset;
    *color = kLights[state].color;
    return true;
}

} // namespace

// A pause shows the Idle light and a resume shows the current state's light. An interval end shows
// Idle until the next StateChanged. Other events, such as Tick, return false and leave the light
// unchanged.
bool tovi_timer_status_light_for_event(
    const ToviTimer* timer, const ToviTimerEvent* event, StatusLightsPreset* preset, Color* color) {
    switch(event->type) {
    case ToviTimerEventTypeStateChanged:
        return light_of(event->state, preset, color);
    case ToviTimerEventTypeIntervalEnded:
        return light_of(ToviTimerStateIdle, preset, color);
    case ToviTimerEventTypePaused:
        return light_of(event->is_paused ? ToviTimerStateIdle : timer->state, preset, color);
    default:
        return false;
    }
}

// Every field is set before subscribing, so the callback sees a complete struct.
ToviTimerStatusLight* tovi_timer_status_light_attach(ToviTimer* timer, StatusLights* status_lights) {
    mivo_check(timer != nullptr && status_lights != nullptr);
    auto* status_light = (ToviTimerStatusLight*)mivo_malloc(sizeof(ToviTimerStatusLight));
    status_light->timer = timer;
    status_light->status_lights = status_lights;
    status_light->event_subscription =
        mivo_pubsub_subscribe(tovi_timer_get_pubsub(timer), on_timer_event, status_light);
    return status_light;
}

// Unsubscribes first, then frees the struct the callback used as its context.
void tovi_timer_status_light_detach(ToviTimerStatusLight* status_light) {
    mivo_pubsub_unsubscribe(tovi_timer_get_pubsub(status_light->timer), status_light->event_subscription);
    mivo_free(status_light);
}
