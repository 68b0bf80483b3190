#include "front_display/front_display_internal.h"

#include <string.h>

#include <atomic>
#include <new>

#include "front_display/front_display_driver.h"
#include "mivo/core/core.h"
#include "mivo_hal/mivo_hal_led_matrix.h"
#include "power/power.h"

#define TAG "FrontDisplaySrv"

namespace {

// Custom loop events. Each stands for a newest value or a flag, so none is ever
// lost to a full queue: a lost transfer end would freeze the display for good.
constexpr uint32_t kEventPower = 1U << 0;
constexpr uint32_t kEventBrightness = 1U << 1;
constexpr uint32_t kEventBlanking = 1U << 2;
constexpr uint32_t kEventDrawEnd = 1U << 3;

constexpr uint32_t kDrawTimeoutMs = 1000;
constexpr uint8_t kBrightnessMax = 100;

// Power requests seen since the loop last looked, as bits, and the newest one: an
// Off followed by On still restarts the chain, which lost its registers meanwhile.
constexpr uint8_t kPowerOn = 1U << 0;
constexpr uint8_t kPowerOff = 1U << 1;

typedef struct {
    MivoRequest* request;
    const uint8_t* frame_buffer;
} DrawMessage;

} // namespace

struct FrontDisplay {
    FrontDisplayConfig config;
    MivoThreadId thread_id;
    MivoEventLoop* event_loop;
    MivoEventLoopTimer* transition_timer;
    MivoMessageQueue* message_queue; // DrawMessage
    FrontDisplayDriver* driver;

    // Newest values posted by other threads and interrupts, read on kEvent*.
    std::atomic<uint8_t> requested_brightness;
    std::atomic<bool> requested_blanked;
    std::atomic<uint8_t> power_seen;
    std::atomic<uint8_t> power_newest;

    // Service thread only.
    bool enabled; // the chain is powered and running
    bool send_in_progress;
    bool need_update; // last_frame must go out again
    bool is_blanked;
    uint8_t brightness_override; // what was asked for, 0..100
    uint8_t brightness_current;  // what a fade shows
    uint8_t last_frame[FRONT_DISPLAY_FRAME_SIZE];
};

uint8_t front_display_fade_step(uint8_t current, uint8_t requested, bool blanking, bool* done) {
    uint8_t target = blanking ? 0 : requested;
    *done = current == target;
    if(*done) return current;
    uint8_t step = requested / FRONT_DISPLAY_FADE_STEPS;
    if(step == 0) step = 1;
    if(current > target) return (uint8_t)(current - target > step ? current - step : target);
    // Stop at the requested value: a step of a twelfth overshoots most of them.
    return (uint8_t)(target - current > step ? current + step : target);
}

namespace {

bool fading(FrontDisplay* fd) {
    return mivo_event_loop_timer_is_running(fd->transition_timer);
}

uint8_t effective_brightness(FrontDisplay* fd) {
    return fd->is_blanked || fading(fd) ? fd->brightness_current : fd->brightness_override;
}

// Interrupt: a frame went out, or the chain finished its start frames.
void on_load_done(void* context) {
    FrontDisplay* fd = (FrontDisplay*)context;
    mivo_event_loop_set_custom_event(fd->event_loop, kEventDrawEnd);
}

// Interrupt: the supply's power-good pin changed.
void post_power(FrontDisplay* fd, uint8_t request) {
    fd->power_newest.store(request);
    fd->power_seen.fetch_or(request);
    mivo_event_loop_set_custom_event(fd->event_loop, kEventPower);
}

void on_power_pin(bool powered, void* context) {
    post_power((FrontDisplay*)context, powered ? kPowerOn : kPowerOff);
}

bool start_hardware(FrontDisplay* fd) {
    if(!mivo_hal_led_matrix_power_pin_read()) {
        MIVO_LOG_W(TAG, "Display supply is off");
        return false;
    }
    if(!fd->config.battery_ready(fd->config.battery_context)) {
        MIVO_LOG_W(TAG, "Battery not ready, display stays off");
        return false;
    }
    if(!front_display_driver_init(fd->driver, effective_brightness(fd))) return false;
    front_display_driver_set_load_done_callback(fd->driver, on_load_done, fd);
    front_display_driver_start(fd->driver);
    mivo_delay_ms(fd->config.hardware_settle_ms);
    return true;
}

// The chain is marked enabled only once it runs: a transfer started on stopped
// hardware never ends, and an enabled flag would make On ignore the restart.
void try_enable(FrontDisplay* fd) {
    if(fd->enabled) return;
    fd->enabled = start_hardware(fd);
    if(fd->enabled) fd->need_update = true;
}

void handle_on(FrontDisplay* fd) {
    if(fd->enabled) return;
    mivo_hal_led_matrix_power_pin_set_callback(nullptr, nullptr);
    mivo_hal_led_matrix_supply_set(false);
    mivo_delay_ms(fd->config.supply_settle_ms);
    mivo_hal_led_matrix_supply_set(true);
    mivo_delay_ms(fd->config.supply_settle_ms);
    mivo_hal_led_matrix_power_pin_set_callback(on_power_pin, fd);
    try_enable(fd);
}

void handle_off(FrontDisplay* fd) {
    front_display_driver_stop(fd->driver);
    fd->enabled = false;
    fd->send_in_progress = false;
}

void apply_brightness(FrontDisplay* fd) {
    front_display_driver_set_brightness(fd->driver, effective_brightness(fd));
    fd->need_update = true;
}

void handle_blanking(FrontDisplay* fd, bool is_blanked) {
    if(is_blanked == fd->is_blanked) return;
    fd->is_blanked = is_blanked;
    // A running fade turns round from where it is.
    if(fading(fd)) return;
    fd->brightness_current = is_blanked ? fd->brightness_override : 0;
    mivo_event_loop_timer_start(fd->transition_timer, mivo_ms_to_ticks(FRONT_DISPLAY_TRANSITION_PERIOD_MS));
}

void send_if_due(FrontDisplay* fd) {
    if(!fd->enabled || fd->send_in_progress || !fd->need_update) return;
    fd->need_update = false;
    if(front_display_driver_send(fd->driver, fd->last_frame)) {
        fd->send_in_progress = true;
    } else {
        // The chain is still starting; its load-done tells when it takes frames.
        fd->need_update = true;
    }
}

void on_transition_tick(void* context) {
    FrontDisplay* fd = (FrontDisplay*)context;
    bool done;
    uint8_t next = front_display_fade_step(fd->brightness_current, fd->brightness_override, fd->is_blanked, &done);
    if(done) {
        mivo_event_loop_timer_stop(fd->transition_timer);
        return;
    }
    fd->brightness_current = next;
    apply_brightness(fd);
    send_if_due(fd);
}

void on_events(uint32_t events, void* context) {
    FrontDisplay* fd = (FrontDisplay*)context;
    if(events & kEventPower) {
        uint8_t seen = fd->power_seen.exchange(0);
        if(seen & kPowerOff) handle_off(fd);
        if(fd->power_newest.load() == kPowerOn) handle_on(fd);
    }
    if(events & kEventBrightness) {
        fd->brightness_override = fd->requested_brightness.load();
        apply_brightness(fd);
    }
    if(events & kEventBlanking) handle_blanking(fd, fd->requested_blanked.load());
    if(events & kEventDrawEnd) fd->send_in_progress = false;
    send_if_due(fd);
}

void on_draw(void* object, void* context) {
    (void)object;
    FrontDisplay* fd = (FrontDisplay*)context;
    DrawMessage message;
    while(mivo_message_queue_get(fd->message_queue, &message, 0) == MivoStatusOk) {
        if(!mivo_request_take(message.request)) continue; // the caller gave up
        // Frames drawn while blanked are not shown, not even after unblanking.
        if(!fd->is_blanked) {
            memcpy(fd->last_frame, message.frame_buffer, FRONT_DISPLAY_FRAME_SIZE);
            fd->need_update = true;
        }
        mivo_request_complete(message.request);
        try_enable(fd);
    }
    send_if_due(fd);
}

bool battery_ready_from_power(void* context) {
    return power_is_battery_ready((Power*)context);
}

} // namespace

FrontDisplay* front_display_alloc(const FrontDisplayConfig* config) {
    mivo_check(config != nullptr && config->battery_ready != nullptr);
    FrontDisplay* fd = new(mivo_malloc(sizeof(FrontDisplay))) FrontDisplay();
    fd->config = *config;
    fd->thread_id = mivo_thread_get_current_id();
    fd->brightness_override = kBrightnessMax;
    fd->brightness_current = kBrightnessMax;
    fd->requested_brightness.store(kBrightnessMax);
    fd->event_loop = mivo_event_loop_alloc();
    fd->transition_timer =
        mivo_event_loop_timer_alloc(fd->event_loop, on_transition_tick, MivoEventLoopTimerTypePeriodic, fd);
    fd->message_queue = mivo_message_queue_alloc(FRONT_DISPLAY_QUEUE_SIZE, sizeof(DrawMessage));
    fd->driver = front_display_driver_alloc();
    mivo_event_loop_subscribe_message_queue(fd->event_loop, fd->message_queue, MivoEventLoopEventIn, on_draw, fd);
    mivo_event_loop_set_custom_event_callback(fd->event_loop, on_events, fd);
    return fd;
}

void front_display_start_up(FrontDisplay* fd) {
    mivo_hal_led_matrix_supply_set(true);
    mivo_hal_led_matrix_power_pin_set_callback(on_power_pin, fd);
    mivo_delay_ms(fd->config.supply_settle_ms);
    try_enable(fd);
}

void front_display_run(FrontDisplay* fd) {
    mivo_event_loop_run(fd->event_loop);
}

void front_display_stop(FrontDisplay* fd) {
    mivo_event_loop_stop(fd->event_loop);
}

void front_display_free(FrontDisplay* fd) {
    mivo_hal_led_matrix_power_pin_set_callback(nullptr, nullptr);
    front_display_driver_free(fd->driver);
    mivo_event_loop_unsubscribe(fd->event_loop, fd->message_queue);
    mivo_event_loop_timer_free(fd->transition_timer);
    mivo_event_loop_free(fd->event_loop);
    mivo_message_queue_free(fd->message_queue);
    fd->~FrontDisplay();
    mivo_free(fd);
}

void front_display_draw(FrontDisplay* fd, const uint8_t* frame_buffer) {
    mivo_check(frame_buffer != nullptr);
    DrawMessage message = {mivo_request_alloc(fd->thread_id), frame_buffer};
    if(mivo_request_post_and_wait(message.request, fd->message_queue, &message, kDrawTimeoutMs) != MivoStatusOk) {
        MIVO_LOG_E(TAG, "Frame not taken in time");
    }
}

void front_display_set_brightness(FrontDisplay* fd, uint8_t brightness) {
    fd->requested_brightness.store(brightness > kBrightnessMax ? kBrightnessMax : brightness);
    mivo_event_loop_set_custom_event(fd->event_loop, kEventBrightness);
}

void front_display_set_blanked(FrontDisplay* fd, bool is_blanked) {
    fd->requested_blanked.store(is_blanked);
    mivo_event_loop_set_custom_event(fd->event_loop, kEventBlanking);
}

void front_display_power_on(FrontDisplay* fd) {
    post_power(fd, kPowerOn);
}

void front_display_power_off(FrontDisplay* fd) {
    post_power(fd, kPowerOff);
}

int32_t front_display_srv(void* p) {
    (void)p;
    Power* power = (Power*)mivo_record_open(RECORD_POWER);
    FrontDisplayConfig config = {battery_ready_from_power, power, 50, 5};
    FrontDisplay* fd = front_display_alloc(&config);
    front_display_start_up(fd);
    mivo_record_create(RECORD_FRONT_DISPLAY, fd);
    MIVO_LOG_I(TAG, "Front Display Service started");
    front_display_run(fd);
    return 0;
}
