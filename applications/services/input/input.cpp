/*
 * Turns co-processor messages and direct key calls into event bits on the service's own event
 * loop, then turns those bits into timed key events published on a pub-sub channel. Any thread may
 * raise bits through input_key_press, input_key_release or input_key_toggle. on_events runs on the
 * loop thread: it numbers each press, starts the key's periodic timer and publishes Press.
 * on_press_timer counts held periods into Long and Repeat, and a release publishes Short only if
 * Long never came. Switch keys also write their position into a one-byte state cell, which a
 * one-shot timer sets to Tovi if nothing has set it in time.
 */
#include "input/input_internal.h"

#include <string.h>

#include <atomic>

#include "intercom/intercom.h"
#include "mivo/core/core.h"

#define TAG "Input"

namespace {

// A press raises bit `key`, a release bit `key + InputKeyMAX`.
constexpr uint32_t kReleaseShift = InputKeyMAX;

// The first byte of a four-byte message picks the source. The button source carries up to
// kButtonCount buttons, mapped from InputKeyOk onward.
constexpr uint8_t kSourceButton = 0;
constexpr uint8_t kSourceSwitch = 1;
constexpr uint8_t kSourceEncoder = 2;
constexpr uint8_t kButtonCount = 3;
constexpr size_t kMessageSize = 4;

// Indexed by InputKey and InputType. The name lookups below compare against these same strings, so
// each name maps back to its value.
const char* const kKeyNames[InputKeyMAX] = {
    "InputKeyUp",
    "InputKeyDown",
    "InputKeyRight",
    "InputKeyLeft",
    "InputKeyOk",
    "InputKeyBack",
    "InputKeyStart",
    "InputKeyTovi",
    "InputKeyCustom",
    "InputKeyOff",
    "InputKeyApps",
    "InputKeySettings",
};

const char* const kTypeNames[InputTypeMAX] = {
    "InputTypePress",
    "InputTypeRelease",
    "InputTypeShort",
    "InputTypeLong",
    "InputTypeRepeat",
};

// Holds the timing state of one key. The key's timer gets a pointer to this as its context, and
// input points back to the owner so the timer callback can publish.
struct InputPinState {
    MivoEventLoopTimer* press_timer;
    uint32_t sequence;
    InputKey key;
    uint8_t press_counter; // press periods while held, saturating at the long-press count
    Input* input;
};

} // namespace

struct Input {
    MivoEventLoop* event_loop;
    MivoPubSub* event_pubsub;
    MivoState* switch_pos;
    MivoEventLoopTimer* switch_startup_timer;
    InputPinState pin_states[InputKeyMAX];
    uint32_t sequence; // presses so far, all keys; input thread
};

namespace {

// Every event carries the sequence number of the key's latest press, so Short, Long, Repeat and
// Release match their Press. The source byte is always 0.
void publish(Input* input, const InputPinState* pin, InputType type) {
    InputEvent event = {(uint8_t)pin->key, (uint8_t)type, 0, pin->sequence};
    MIVO_LOG_D(TAG, "%s %s #%lu", kKeyNames[pin->key], kTypeNames[type], (unsigned long)pin->sequence);
    mivo_pubsub_publish(input->event_pubsub, &event);
}

// Only the five keys from InputKeyTovi to InputKeySettings move the switch, as positions 0 to 4.
// For example, InputKeyCustom (8) gives position 1, Status. Any other key returns without touching
// the cell.
void update_switch_position(Input* input, InputKey key) {
    if(key < InputKeyTovi || key > InputKeySettings) return;
    uint8_t position = (uint8_t)(key - InputKeyTovi);
    mivo_state_set(input->switch_pos, &position);
}

// Runs every INPUT_PRESS_PERIOD_MS while the key is held. With 150 ms periods and a count of two,
// the tick at 150 ms only counts and the tick at 300 ms publishes Long. Each later tick, at 450,
// 600 and so on, publishes Repeat because the counter stays saturated.
void on_press_timer(void* context) {
    InputPinState* pin = (InputPinState*)context;
    if(pin->press_counter < INPUT_LONG_PRESS_PERIODS) {
        pin->press_counter++;
        if(pin->press_counter == INPUT_LONG_PRESS_PERIODS) publish(pin->input, pin, InputTypeLong);
    } else {
        publish(pin->input, pin, InputTypeRepeat);
    }
}

// Bits raised since the last call arrive together. For each key the press is handled before the
// release, so a toggle that raises both at once yields Press, Short and Release, with the timer
// started and stopped in the same pass.
void on_events(uint32_t events, void* context) {
    Input* input = (Input*)context;
    for(uint32_t key = 0; key < InputKeyMAX; key++) {
        InputPinState* pin = &input->pin_states[key];
        if(events & (1U << key)) {
            // The counter is shared by all keys, so a second key pressed while the first is held
            // gets the next number.
            pin->sequence = ++input->sequence;
            mivo_event_loop_timer_start(pin->press_timer, INPUT_PRESS_PERIOD_MS);
            update_switch_position(input, (InputKey)key);
            publish(input, pin, InputTypePress);
        }
        if(events & (1U << (key + kReleaseShift))) {
            mivo_event_loop_timer_stop(pin->press_timer);
            // Short is published only when the key is let go before reaching the long-press count,
            // so no press gets both Short and Long.
            if(pin->press_counter < INPUT_LONG_PRESS_PERIODS) publish(input, pin, InputTypeShort);
            // Reset here so the next press of this key counts from zero.
            pin->press_counter = 0;
            update_switch_position(input, (InputKey)key);
            publish(input, pin, InputTypeRelease);
        }
    }
}

// Fires once. A position already set, by a switch message or a switch key, is kept. The default
// sets the cell without publishing any key event.
void on_switch_startup_timer(void* context) {
    Input* input = (Input*)context;
    uint8_t position = InputSwitchPositionMAX;
    mivo_state_get(input->switch_pos, &position);
    if(position == InputSwitchPositionMAX) {
        MIVO_LOG_I(TAG, "No switch position reported, assuming Tovi");
        position = InputSwitchPositionTovi;
        mivo_state_set(input->switch_pos, &position);
    }
}

// Every entry point ends here, and the loop hands the bits to on_events on its own thread.
void raise(Input* input, uint32_t bits) {
    mivo_event_loop_set_custom_event(input->event_loop, bits);
}

// Adapts the intercom receive callback to input_on_intercom_rx. The accepted-or-refused result is
// dropped here.
void intercom_received(const uint8_t* data, size_t size, void* context) {
    input_on_intercom_rx((Input*)context, data, size);
}

} // namespace

Input* input_alloc(void) {
    Input* input = (Input*)mivo_malloc(sizeof(Input));
    input->event_loop = mivo_event_loop_alloc();
    input->event_pubsub = mivo_pubsub_alloc();
    input->switch_pos = mivo_state_alloc(sizeof(uint8_t));
    // MAX marks the position as unknown until a message or the startup timer sets it.
    uint8_t unknown = InputSwitchPositionMAX;
    mivo_state_set(input->switch_pos, &unknown);
    for(uint32_t key = 0; key < InputKeyMAX; key++) {
        InputPinState* pin = &input->pin_states[key];
        pin->key = (InputKey)key;
        pin->input = input;
        pin->press_timer =
            mivo_event_loop_timer_alloc(input->event_loop, on_press_timer, MivoEventLoopTimerTypePeriodic, pin);
    }
    input->switch_startup_timer =
        mivo_event_loop_timer_alloc(input->event_loop, on_switch_startup_timer, MivoEventLoopTimerTypeOnce, input);
    // The default-position timer counts from allocation.
    mivo_event_loop_timer_start(input->switch_startup_timer, INPUT_SWITCH_DEFAULT_MS);
    mivo_event_loop_set_custom_event_callback(input->event_loop, on_events, input);
    return input;
}

void input_run(Input* input) {
    mivo_event_loop_run(input->event_loop);
}

void input_stop(Input* input) {
    mivo_event_loop_stop(input->event_loop);
}

void input_free(Input* input) {
    // The timers are freed before the loop they were allocated on.
    for(InputPinState& pin : input->pin_states) mivo_event_loop_timer_free(pin.press_timer);
    mivo_event_loop_timer_free(input->switch_startup_timer);
    mivo_event_loop_free(input->event_loop);
    mivo_pubsub_free(input->event_pubsub);
    // A state cell has no free: it lives as long as the program.
    mivo_free(input);
}

MivoPubSub* input_get_event_pubsub(Input* input) {
    return input->event_pubsub;
}

// A message is four bytes. data[0] is the source and data[1] is not read. data[2] is the button
// index, the switch position or the low byte of the encoder step. data[3] is the button state or
// the step's high byte.
bool input_on_intercom_rx(Input* input, const uint8_t* data, size_t size) {
    // Everything here comes from the co-processor: a bad message is refused, never fatal.
    if(size != kMessageSize) {
        MIVO_LOG_W(TAG, "Dropped a message of %u bytes", (unsigned)size);
        return false;
    }
    switch(data[0]) {
    case kSourceButton:
        // Only indices 0 to 2 are accepted, giving Ok, Back and Start; a larger index would name
        // another key.
        if(data[2] >= kButtonCount) {
            MIVO_LOG_W(TAG, "Dropped unknown button %u", data[2]);
            return false;
        }
        // Zero in the last byte means pressed; any other value means released.
        if(data[3] == 0) {
            input_key_press(input, (InputKey)(InputKeyOk + data[2]));
        } else {
            input_key_release(input, (InputKey)(InputKeyOk + data[2]));
        }
        return true;
    case kSourceSwitch:
        if(data[2] >= InputSwitchPositionMAX) {
            MIVO_LOG_W(TAG, "Dropped unknown switch position %u", data[2]);
            return false;
        }
        // A switch message becomes a single toggle of that position's key, which also records the
        // position. For example, position 3 gives InputKeyApps.
        input_key_toggle(input, (InputKey)(InputKeyTovi + data[2]));
        return true;
    case kSourceEncoder: {
        // The step is a signed 16-bit little-endian value, so bytes 0xFF 0xFF give -1. Only the
        // sign matters: a positive step toggles Up once, and zero or a negative step toggles Down
        // once, whatever the size.
        int16_t step = (int16_t)(uint16_t)(data[2] | (data[3] << 8));
        input_key_toggle(input, step > 0 ? InputKeyUp : InputKeyDown);
        return true;
    }
    default:
        MIVO_LOG_D(TAG, "Ignored source %u", data[0]);
        return false;
    }
}

void input_key_press(Input* input, InputKey key) {
    // The check keeps the shift inside the 24 bits that press and release bits use.
    mivo_check(key < InputKeyMAX);
    raise(input, 1U << key);
}

void input_key_release(Input* input, InputKey key) {
    mivo_check(key < InputKeyMAX);
    raise(input, 1U << (key + kReleaseShift));
}

void input_key_toggle(Input* input, InputKey key) {
    mivo_check(key < InputKeyMAX);
    // Both bits go up in one raise, so on_events sees the press and the release in the same pass.
    raise(input, (1U << key) | (1U << (key + kReleaseShift)));
}

MivoState* input_get_switch_pos(Input* input) {
    return input->switch_pos;
}

const char* input_get_key_name(InputKey key) {
    mivo_check(key < InputKeyMAX);
    return kKeyNames[key];
}

const char* input_get_type_name(InputType type) {
    mivo_check(type < InputTypeMAX);
    return kTypeNames[type];
}

// A linear scan with exact, case-sensitive matching. When no name matches, *key is left unchanged.
bool input_get_key_from_name(const char* name, InputKey* key) {
    for(uint32_t i = 0; i < InputKeyMAX; i++) {
        if(strcmp(name, kKeyNames[i]) == 0) {
            *key = (InputKey)i;
            return true;
        }
    }
    return false;
}

bool input_get_type_from_name(const char* name, InputType* type) {
    for(uint32_t i = 0; i < InputTypeMAX; i++) {
        if(strcmp(name, kTypeNames[i]) == 0) {
            *type = (InputType)i;
            return true;
        }
    }
    return false;
}

// Publishes the event channel and the service object as records and hooks the Input intercom
// channel to the message handler. It then runs the loop on this thread, so it returns only if the
// loop is stopped.
int32_t input_srv(void* p) {
    (void)p;
    Input* input = input_alloc();
    mivo_record_create(RECORD_INPUT_EVENTS, input->event_pubsub);
    mivo_record_create(RECORD_INPUT, input);
    Intercom* intercom = (Intercom*)mivo_record_open(RECORD_INTERCOM);
    intercom_channel_open(intercom, IntercomChannelIdInput, intercom_received, input);
    input_run(input);
    return 0;
}
