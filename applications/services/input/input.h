// Input: turns the key, mode-switch and encoder reports of the co-processor into
// timed key events on the "input_events" channel, and keeps the mode-switch
// position. Thread "InputSrv" runs the timing; the entry points below may be called
// from any thread and only raise event bits. Subscribers of "input_events" run on
// the input thread and must not block.
#pragma once

#include <stdint.h>

#include "mivo/core/pubsub.h"
#include "mivo/core/state.h"

#define RECORD_INPUT "input"
#define RECORD_INPUT_EVENTS "input_events"

typedef struct Input Input;

typedef enum {
    InputKeyUp = 0,
    InputKeyDown = 1,
    InputKeyRight = 2,
    InputKeyLeft = 3,
    InputKeyOk = 4,
    InputKeyBack = 5,
    InputKeyStart = 6,
    InputKeyTovi = 7,
    InputKeyCustom = 8,
    InputKeyOff = 9,
    InputKeyApps = 10,
    InputKeySettings = 11,
    InputKeyMAX = 12,
} InputKey;

typedef enum {
    InputTypePress = 0,
    InputTypeRelease = 1,
    InputTypeShort = 2,
    InputTypeLong = 3,
    InputTypeRepeat = 4,
    InputTypeMAX = 5,
} InputType;

typedef struct {
    uint8_t key;              // InputKey
    uint8_t type;             // InputType
    uint8_t sequence_source;  // always 0 here
    uint32_t sequence_number; // the press this event belongs to
} InputEvent;

// One byte in the switch state cell; MAX until a position is known.
typedef enum {
    InputSwitchPositionTovi = 0,
    InputSwitchPositionStatus = 1,
    InputSwitchPositionOff = 2,
    InputSwitchPositionApps = 3,
    InputSwitchPositionSettings = 4,
    InputSwitchPositionMAX = 5,
} InputSwitchPosition;

#define INPUT_LONG_PRESS_PERIODS 2U
#define INPUT_PRESS_PERIOD_MS 150U
#define INPUT_SWITCH_DEFAULT_MS 1500U

void input_key_press(Input* input, InputKey key);
void input_key_release(Input* input, InputKey key);
// Press and release at once: Press, Short and Release of the key.
void input_key_toggle(Input* input, InputKey key);

// The switch position (one InputSwitchPosition byte).
MivoState* input_get_switch_pos(Input* input);

// Unknown keys or types are programming errors (fatal check).
const char* input_get_key_name(InputKey key);
const char* input_get_type_name(InputType type);
// Name to value; false when no name matches.
bool input_get_key_from_name(const char* name, InputKey* key);
bool input_get_type_from_name(const char* name, InputType* type);

// Service entry; never returns.
int32_t input_srv(void* p);
