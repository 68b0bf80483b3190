/*
 * Turns one brightness level into settings for the front display, the back display's contrast and
 * the status lights. Callers on any thread post four-byte messages to a queue, while the sensor's
 * thread stores the newest light level in an atomic and raises a custom event. Both are handled on
 * the service loop thread, which alone touches the fields after light_level_posted. Each change
 * recomputes the level and pushes it through apply to the configured output callback; mode or
 * manual changes also save settings and refresh the published state. Overrides pin one output to a
 * fixed level until reset.
 */
#include "brightness_control/brightness_control_internal.h"

#include <atomic>
#include <new>

#include "back_display/back_display.h"
#include "brightness_control/settings/brightness_settings.h"
#include "front_display/front_display.h"
#include "light_sensor/light_sensor.h"
#include "mivo/core/core.h"
#include "status_lights/status_lights.h"

#define TAG "BrightCtrl"

namespace {

typedef enum : uint8_t {
    MessageTypeSetManualBrightness = 0,
    MessageTypeSetAutoBrightness = 1,
    MessageTypeLightSensor = 2,
    MessageTypeSetOverride = 3,
    MessageTypesCount = 4,
} MessageType;

typedef struct {
    MessageType type;
    union {
        UserBrightness user_brightness;
        struct {
            bool enabled;
            BrightnessControlModule module;
            InternalBrightness value;
        } override;
    };
} Message;
// The queue is allocated with sizeof(Message) slots, and this keeps each slot at four bytes.
static_assert(sizeof(Message) == 4, "four-byte messages");

// A light level change is a newest value behind this flag, not a queued message: a
// change lost to a full queue would leave automatic brightness behind for good.
constexpr uint32_t kEventLightLevel = 1U << 0;

// Indexed by internal level 0..10. For example, level 5 gives front 43, back contrast 17 and
// status 50.
constexpr uint8_t kFront[11] = {25, 25, 28, 31, 37, 43, 52, 61, 73, 85, 100};
constexpr uint8_t kBack[11] = {4, 5, 7, 9, 13, 17, 23, 30, 40, 53, 71};
constexpr uint8_t kStatus[11] = {5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 90};

} // namespace

struct BrightnessControl {
    BrightnessControlConfig config;
    MivoEventLoop* event_loop;
    MivoMessageQueue* message_queue;
    MivoPubSubSubscription* subscription;
    MivoState* state;
    SettingProvider* setting_provider;
    std::atomic<uint8_t> light_level_posted; // newest level from the sensor's thread
    // Service thread only.
    bool is_auto;
    UserBrightness manual_brightness;
    LightSensorLevelValue last_light_sensor_level;
    bool is_overridden[BrightnessControlModuleMax];
    InternalBrightness brightness_override[BrightnessControlModuleMax];
};

// Clamps to the user range 0..100: -5 gives 0 and 150 gives 100.
UserBrightness brightness_conv_int_to_user_clamped(int32_t value) {
    return (UserBrightness)(value < 0 ? 0 : value > 100 ? 100 : value);
}

// Integer division after clamping: 57 becomes 5 and 100 becomes 10, so internal levels run 0..10.
InternalBrightness brightness_conv_user_to_internal(UserBrightness value) {
    return (InternalBrightness)(brightness_conv_int_to_user_clamped(value) / 10);
}

// Maps back in steps of ten: 7 gives 70, and anything above 10 reports 100.
UserBrightness brightness_conv_internal_to_user(InternalBrightness value) {
    return (UserBrightness)(value > 10 ? 100 : value * 10);
}

// The sensor level is used unchanged as the internal level; the table lookups below clamp anything
// above 10.
InternalBrightness brightness_conv_light_sensor_to_internal(LightSensorLevelValue value) {
    return value;
}

// Clamping to index 10 keeps an out-of-range level from reading past the table, as in the two
// lookups that follow.
uint8_t brightness_conv_internal_to_front(InternalBrightness value) {
    return kFront[value > 10 ? 10 : value];
}

uint8_t brightness_conv_internal_to_back(InternalBrightness value) {
    return kBack[value > 10 ? 10 : value];
}

uint8_t brightness_conv_internal_to_status(InternalBrightness value) {
    return kStatus[value > 10 ? 10 : value];
}

namespace {

// Auto mode follows the last sensor level; manual mode follows the stored user setting reduced to
// 0..10.
InternalBrightness effective_level(BrightnessControl* bc) {
    return bc->is_auto ? brightness_conv_light_sensor_to_internal(bc->last_light_sensor_level)
                       : brightness_conv_user_to_internal(bc->manual_brightness);
}

void apply(BrightnessControl* bc) {
    InternalBrightness level = effective_level(bc);
    MIVO_LOG_D(TAG, "Set brightness %hhu", level);
    // Indexed by module value, so the order front, back, status must follow
    // BrightnessControlModule's numbering.
    static uint8_t (*const kConvert[BrightnessControlModuleMax])(InternalBrightness) = {
        brightness_conv_internal_to_front, brightness_conv_internal_to_back, brightness_conv_internal_to_status};
    for(uint8_t module = 0; module < BrightnessControlModuleMax; module++) {
        // An overridden module shows its own internal level and ignores both the mode and the
        // sensor.
        InternalBrightness shown = bc->is_overridden[module] ? bc->brightness_override[module] : level;
        // Every module is set on each apply, even when its value has not changed.
        bc->config.set_output((BrightnessControlModule)module, kConvert[module](shown), bc->config.output_context);
    }
}

void update_state(BrightnessControl* bc) {
    BrightnessControlState* state = (BrightnessControlState*)mivo_state_acquire(bc->state);
    state->mode = bc->is_auto ? BrightnessControlBrightnessModeAuto : BrightnessControlBrightnessModeManual;
    // Reported on the user scale after the round trip, so a manual 57 shows as 50.
    state->effective_brightness = brightness_conv_internal_to_user(effective_level(bc));
    state->brightness_setting = bc->manual_brightness;
    mivo_state_release(bc->state);
}

void save(BrightnessControl* bc) {
    // Only the mode and the manual brightness are stored; overrides and the light level start
    // afresh on each alloc.
    BrightnessSettingsV1 settings = {
        (uint8_t)(bc->is_auto ? BrightnessControlBrightnessModeAuto : BrightnessControlBrightnessModeManual),
        bc->manual_brightness};
    if(!setting_provider_save(bc->setting_provider, &brightness_settings_v1_root, &settings)) {
        // A failed save is only logged; the new values still take effect in memory.
        MIVO_LOG_E(TAG, "Failed to save settings");
    }
}

void handle(BrightnessControl* bc, const Message& message) {
    switch(message.type) {
    case MessageTypeSetManualBrightness:
        // Choosing a manual level also leaves auto mode.
        bc->is_auto = false;
        bc->manual_brightness = message.user_brightness;
        apply(bc);
        save(bc);
        update_state(bc);
        return;
    case MessageTypeSetAutoBrightness:
        bc->is_auto = true;
        apply(bc);
        save(bc);
        update_state(bc);
        return;
    // Overrides change only the outputs; they are neither saved nor reflected in the published
    // state.
    case MessageTypeSetOverride:
        mivo_check(message.override.module < BrightnessControlModuleMax);
        bc->is_overridden[message.override.module] = message.override.enabled;
        bc->brightness_override[message.override.module] = message.override.value;
        apply(bc);
        return;
    // Light levels arrive through kEventLightLevel and never through the queue, so this type, like
    // the count, falls through to the crash.
    case MessageTypeLightSensor:
    case MessageTypesCount:
        break;
    }
    mivo_crash("unknown brightness message");
}

void on_queue(void* object, void* context) {
    (void)object;
    BrightnessControl* bc = (BrightnessControl*)context;
    // The zero-timeout loop below drains every queued message in one callback and stops when the
    // queue is empty.
    Message message;
    while(mivo_message_queue_get(bc->message_queue, &message, 0) == MivoStatusOk) handle(bc, message);
}

void on_events(uint32_t events, void* context) {
    BrightnessControl* bc = (BrightnessControl*)context;
    if(!(events & kEventLightLevel)) return;
    // Several level changes before the loop wakes collapse into one read of the newest level.
    LightSensorLevelValue level = bc->light_level_posted.load();
    MIVO_LOG_I(TAG, "Light sensor brightness: %hhu", level);
    bc->last_light_sensor_level = level;
    // In manual mode the level is only recorded, so a later switch to auto uses it at once.
    if(bc->is_auto) {
        apply(bc);
        update_state(bc);
    }
}

// On the light sensor's thread: keep the newest level and return.
void on_light_event(const void* message, void* context) {
    BrightnessControl* bc = (BrightnessControl*)context;
    const LightSensorEvent* event = (const LightSensorEvent*)message;
    // Other sensor event types are ignored.
    if(event->type != LightSensorEventTypeLightLevelChanged) return;
    // Stored before the event is raised, so the loop cannot wake and read a level older than this
    // one.
    bc->light_level_posted.store(event->light_level.val);
    mivo_event_loop_set_custom_event(bc->event_loop, kEventLightLevel);
}

void post(BrightnessControl* bc, const Message& message) {
    // Blocks the caller while the queue, BRIGHTNESS_CONTROL_QUEUE_SIZE deep, is full.
    mivo_message_queue_put(bc->message_queue, &message, MivoWaitForever);
}

void set_output_on_services(BrightnessControlModule module, uint8_t value, void* context) {
    (void)context;
    switch(module) {
    case BrightnessControlModuleFrontDisplay:
        // Each output opens its record for the call and closes it afterwards.
        front_display_set_brightness((FrontDisplay*)mivo_record_open(RECORD_FRONT_DISPLAY), value);
        mivo_record_close(RECORD_FRONT_DISPLAY);
        return;
    case BrightnessControlModuleBackDisplay:
        back_display_set_contrast((BackDisplaySrv*)mivo_record_open(RECORD_BACK_DISPLAY), value);
        mivo_record_close(RECORD_BACK_DISPLAY);
        return;
    case BrightnessControlModuleStatusLights:
        status_lights_set_brightness((StatusLights*)mivo_record_open(RECORD_STATUS_LIGHTS), value);
        mivo_record_close(RECORD_STATUS_LIGHTS);
        return;
    case BrightnessControlModuleMax:
        break;
    }
    mivo_crash("unknown brightness output");
}

} // namespace

BrightnessControl* brightness_control_alloc(const BrightnessControlConfig* config) {
    mivo_check(config != nullptr && config->set_output != nullptr);
    // Placement new on mivo_malloc memory value-initialises the object, which zeroes the plain
    // fields and constructs the atomic. brightness_control_free runs the destructor to match.
    BrightnessControl* bc = new(mivo_malloc(sizeof(BrightnessControl))) BrightnessControl();
    bc->config = *config;
    bc->event_loop = mivo_event_loop_alloc();
    bc->message_queue = mivo_message_queue_alloc(BRIGHTNESS_CONTROL_QUEUE_SIZE, sizeof(Message));
    mivo_event_loop_subscribe_message_queue(bc->event_loop, bc->message_queue, MivoEventLoopEventIn, on_queue, bc);
    mivo_event_loop_set_custom_event_callback(bc->event_loop, on_events, bc);
    // Without an event channel no subscription is made, and the level stays at
    // config->light_level.
    if(config->light_sensor_events) {
        bc->subscription = mivo_pubsub_subscribe(config->light_sensor_events, on_light_event, bc);
    }
    // Seeds auto mode with the sensor's current level before any event arrives.
    bc->last_light_sensor_level = config->light_level;
    bc->setting_provider =
        setting_provider_alloc(BRIGHTNESS_CONTROL_SETTINGS_PATH, BRIGHTNESS_SETTINGS_VERSION, nullptr, 0);
    BrightnessSettingsV1 settings;
    setting_provider_load(bc->setting_provider, &brightness_settings_v1_root, &settings);
    bc->is_auto = settings.mode == BrightnessControlBrightnessModeAuto;
    // Clamped again here because loaded data may lie outside 0..100.
    bc->manual_brightness = brightness_conv_int_to_user_clamped(settings.brightness);
    bc->state = mivo_state_alloc(sizeof(BrightnessControlState));
    // The state and outputs are set on the caller's thread, before the loop runs.
    update_state(bc);
    apply(bc);
    return bc;
}

void brightness_control_run(BrightnessControl* bc) {
    mivo_event_loop_run(bc->event_loop);
}

void brightness_control_stop(BrightnessControl* bc) {
    mivo_event_loop_stop(bc->event_loop);
}

void brightness_control_free(BrightnessControl* bc) {
    // Unsubscribing first stops the sensor's thread from calling into the object while it is torn
    // down.
    if(bc->subscription) mivo_pubsub_unsubscribe(bc->config.light_sensor_events, bc->subscription);
    mivo_event_loop_unsubscribe(bc->event_loop, bc->message_queue);
    mivo_event_loop_free(bc->event_loop);
    mivo_message_queue_free(bc->message_queue);
    setting_provider_free(bc->setting_provider);
    // Matches the placement new in brightness_control_alloc.
    bc->~BrightnessControl();
    mivo_free(bc);
}

void brightness_control_set_manual_brightness(BrightnessControl* bc, int32_t brightness) {
    Message message = {};
    message.type = MessageTypeSetManualBrightness;
    // Clamped on the caller's side, so the queue only carries values in 0..100.
    message.user_brightness = brightness_conv_int_to_user_clamped(brightness);
    post(bc, message);
}

void brightness_control_set_auto_brightness(BrightnessControl* bc) {
    Message message = {};
    message.type = MessageTypeSetAutoBrightness;
    post(bc, message);
}

void brightness_control_set_brightness_override(BrightnessControl* bc, BrightnessControlModule module, int32_t value) {
    mivo_check(module < BrightnessControlModuleMax);
    Message message = {};
    message.type = MessageTypeSetOverride;
    // Converted to the internal scale up front: 250 clamps to 100, which gives level 10.
    message.override = {true, module, brightness_conv_user_to_internal(brightness_conv_int_to_user_clamped(value))};
    post(bc, message);
}

void brightness_control_reset_brightness_override(BrightnessControl* bc, BrightnessControlModule module) {
    mivo_check(module < BrightnessControlModuleMax);
    Message message = {};
    message.type = MessageTypeSetOverride;
    // The value is unused when the override is disabled; apply falls back to the shared level for
    // this module.
    message.override = {false, module, 0};
    post(bc, message);
}

MivoState* brightness_control_get_state(BrightnessControl* bc) {
    return bc->state;
}

int32_t brightness_control_srv(void* p) {
    (void)p;
    // The three output records are opened before alloc, whose apply already writes to each of
    // them, and they are not closed here.
    mivo_record_open(RECORD_FRONT_DISPLAY);
    mivo_record_open(RECORD_BACK_DISPLAY);
    mivo_record_open(RECORD_STATUS_LIGHTS);
    MivoPubSub* events = (MivoPubSub*)mivo_record_open(RECORD_LIGHT_SENSOR_EVENTS);
    // No output context is passed, since set_output_on_services ignores it and opens the records
    // itself.
    BrightnessControlConfig config = {set_output_on_services, nullptr, events, light_sensor_get_light_level()};
    BrightnessControl* bc = brightness_control_alloc(&config);
    mivo_record_create(RECORD_BRIGHTNESS_CONTROL, bc);
    brightness_control_run(bc);
    return 0;
}
