// Animations of ui_kit: a value moved from start to end over a duration through an
// easing path, with delay, repeat, repeat delay and playback. Owner thread only,
// under the GUI lock. Values are computed from the tick, so a test that sets the
// virtual tick gets exact values.
#pragma once

#include "ui_kit/ui_types.h"

typedef struct UiAnim UiAnim;
typedef struct UiObj UiObj;

typedef void (*UiAnimExecCallback)(void* var, int32_t value);
typedef void (*UiAnimReadyCallback)(UiAnim* anim);
typedef void (*UiAnimStartCallback)(UiAnim* anim);

typedef enum {
    UiAnimPathLinear = 0,
    UiAnimPathEaseIn,
    UiAnimPathEaseOut,
    UiAnimPathEaseInOut,
    UiAnimPathOvershoot,
    UiAnimPathStep, // jumps to the end value at the end
} UiAnimPath;

#define UI_ANIM_REPEAT_INFINITE 0xFFFFu

// Fill with ui_anim_init, set the fields, pass to ui_anim_start (which copies it).
struct UiAnim {
    void* var;                    // the animated thing, passed to exec_cb
    UiAnimExecCallback exec_cb;   // applies a value
    UiAnimReadyCallback ready_cb; // called once when the animation has completed
    UiAnimStartCallback start_cb; // called when the delay has passed
    UiObj* owner;                 // deleting this object deletes the animation (default: var
                                  // when var is an object, see ui_anim_set_owner_obj)
    void* user_data;
    int32_t start_value;
    int32_t end_value;
    uint32_t duration_ms;
    uint32_t delay_ms;             // before the first run
    uint32_t playback_duration_ms; // 0: no playback
    uint32_t playback_delay_ms;
    uint32_t repeat_delay_ms;
    uint16_t repeat_count; // runs after the first; UI_ANIM_REPEAT_INFINITE for ever
    UiAnimPath path;
    bool early_apply; // apply start_value at once, before the delay (default true)

    // Private: run state.
    uint32_t start_tick_;
    uint32_t phase_start_;
    uint8_t phase_;
    bool deleted_;
    uint16_t repeats_left_;
    int32_t current_value_;
};

void ui_anim_init(UiAnim* anim);
// Starts a copy of anim; an animation already running with the same var and
// exec_cb is deleted first. Returns the running copy.
UiAnim* ui_anim_start(const UiAnim* anim);
// Deletes the animations of var with exec_cb (any exec_cb when null); returns
// whether one was deleted. The ready callback is not called.
bool ui_anim_delete(void* var, UiAnimExecCallback exec_cb);
UiAnim* ui_anim_get(void* var, UiAnimExecCallback exec_cb);
uint32_t ui_anim_count(void);
// The easing path's value for progress 0..1024 (a table-free integer curve).
int32_t ui_anim_path_value(UiAnimPath path, int32_t progress_1024, int32_t start, int32_t end);
// Time of a run at the given speed (pixels per second) for a distance.
uint32_t ui_anim_speed_to_time(uint32_t pixels_per_second, int32_t start, int32_t end);
