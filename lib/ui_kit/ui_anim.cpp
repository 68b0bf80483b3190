// Animations of ui_kit. Each running animation is a heap copy of the caller's
// template in an array; the state machine below recomputes its value from the
// tick at every handler run, catching up over whole phases so a value depends
// only on the time, not on how often the handler ran.
#include "ui_kit/ui_internal.h"

// Phases run in this order within one cycle, and PhaseRepeatDelay leads back to PhaseForward;
// anim_step's default branch treats PhaseDone, or any later value, as finished.
enum { PhaseDelay = 0, PhaseForward, PhasePlaybackDelay, PhaseBackward, PhaseRepeatDelay, PhaseDone };

void ui_anim_init(UiAnim* anim) {
    // Zeroing gives no delay, no playback and repeat_count 0, which means a single run, and clears
    // every private run field.
    memset(anim, 0, sizeof(*anim));
    anim->duration_ms = 500;
    anim->end_value = 100;
    anim->path = UiAnimPathLinear;
    anim->early_apply = true;
}

int32_t ui_anim_path_value(UiAnimPath path, int32_t p, int32_t start, int32_t end) {
    // Progress and the eased q share a fixed-point scale where 1024 means the end. For example,
    // EaseIn at p = 512 gives q = 256, so 0..1000 yields 250.
    p = ui_clamp(p, 0, 1024);
    int32_t q;
    switch(path) {
    case UiAnimPathEaseIn:
        q = p * p / 1024;
        break;
    case UiAnimPathEaseOut:
        q = 1024 - (1024 - p) * (1024 - p) / 1024;
        break;
    case UiAnimPathEaseInOut:
        q = p < 512 ? 2 * p * p / 1024 : 1024 - 2 * (1024 - p) * (1024 - p) / 1024;
        break;
    case UiAnimPathOvershoot: {
        // Ease out to 110 % in the first 80 %, then settle back.
        if(p < 819) {
            // r rescales p from 0..819 to 0..1024, and the factor 1126/1024 lifts the eased curve
            // to about 110 %.
            int32_t r = p * 1024 / 819;
            q = (1024 - (1024 - r) * (1024 - r) / 1024) * 1126 / 1024;
        } else {
            // From p = 819 it falls linearly. At p = 1024 it gives 1126 - 205 * 102 / 205 = 1024,
            // ending exactly on the end value.
            q = 1126 - (p - 819) * 102 / 205;
        }
        break;
    }
    case UiAnimPathStep:
        q = p >= 1024 ? 1024 : 0;
        break;
    case UiAnimPathLinear:
    default:
        q = p;
        break;
    }
    // The span is widened to 64 bits so that (end - start) * 1024 cannot overflow for large value
    // ranges.
    return start + (int32_t)(((int64_t)(end - start) * q) >> 10);
}

uint32_t ui_anim_speed_to_time(uint32_t pixels_per_second, int32_t start, int32_t end) {
    // A zero speed yields 0 ms instead of dividing by zero. For example, 60 px at 120 px/s gives
    // 60000 / 120 = 500 ms.
    if(pixels_per_second == 0) return 0;
    uint32_t d = (uint32_t)(end > start ? end - start : start - end);
    return d * 1000u / pixels_per_second;
}

// Compacts the array in place, keeping the order of live entries and freeing the marked ones.
static void anims_sweep(void) {
    uint32_t w = 0;
    for(uint32_t r = 0; r < ui_ctx.anim_count; r++) {
        UiAnim* a = ui_ctx.anims[r];
        if(a->deleted_) {
            ui_free(a);
        } else {
            ui_ctx.anims[w++] = a;
        }
    }
    ui_ctx.anim_count = w;
}

// Only marks matches, and sweeps just when no ui_anims_run is active, so a callback that deletes
// inside the run loop never frees an entry the loop still reads.
static bool anim_delete_where(void* var, UiAnimExecCallback exec_cb, UiObj* owner) {
    bool found = false;
    for(uint32_t i = 0; i < ui_ctx.anim_count; i++) {
        UiAnim* a = ui_ctx.anims[i];
        if(a->deleted_) continue;
        // In owner mode an animation matches if its owner is the object or its var is the object
        // itself. Otherwise var must match, along with exec_cb unless that is null.
        bool match = owner ? (a->owner == owner || a->var == (void*)owner)
                           : (a->var == var && (exec_cb == nullptr || a->exec_cb == exec_cb));
        if(match) {
            a->deleted_ = true;
            found = true;
        }
    }
    if(found && ui_ctx.anim_running_depth == 0) anims_sweep();
    return found;
}

bool ui_anim_delete(void* var, UiAnimExecCallback exec_cb) {
    return anim_delete_where(var, exec_cb, nullptr);
}

void ui_anim_delete_owned_by(UiObj* obj) {
    anim_delete_where(nullptr, nullptr, obj);
}

UiAnim* ui_anim_get(void* var, UiAnimExecCallback exec_cb) {
    for(uint32_t i = 0; i < ui_ctx.anim_count; i++) {
        UiAnim* a = ui_ctx.anims[i];
        if(!a->deleted_ && a->var == var && (exec_cb == nullptr || a->exec_cb == exec_cb)) return a;
    }
    return nullptr;
}

bool ui_anim_is_running_for(const void* var) {
    for(uint32_t i = 0; i < ui_ctx.anim_count; i++) {
        if(!ui_ctx.anims[i]->deleted_ && ui_ctx.anims[i]->var == var) return true;
    }
    return false;
}

uint32_t ui_anim_count(void) {
    uint32_t n = 0;
    for(uint32_t i = 0; i < ui_ctx.anim_count; i++) {
        if(!ui_ctx.anims[i]->deleted_) n++;
    }
    return n;
}

UiAnim* ui_anim_start(const UiAnim* tmpl) {
    ui_check(ui_ctx.initialized);
    if(tmpl->exec_cb) ui_anim_delete(tmpl->var, tmpl->exec_cb);
    UiAnim* a = (UiAnim*)ui_malloc(sizeof(UiAnim));
    *a = *tmpl;
    a->start_tick_ = ui_tick_get();
    a->phase_start_ = a->start_tick_;
    a->phase_ = PhaseDelay;
    a->deleted_ = false;
    a->repeats_left_ = tmpl->repeat_count;
    a->current_value_ = tmpl->start_value;
    if(ui_ctx.anim_count == ui_ctx.anim_capacity) {
        // The array doubles, starting at 16 slots; ui_realloc is given the old byte size as well.
        uint32_t cap = ui_ctx.anim_capacity ? ui_ctx.anim_capacity * 2 : 16;
        ui_ctx.anims =
            (UiAnim**)ui_realloc(ui_ctx.anims, ui_ctx.anim_capacity * sizeof(UiAnim*), cap * sizeof(UiAnim*));
        ui_ctx.anim_capacity = cap;
    }
    ui_ctx.anims[ui_ctx.anim_count++] = a;
    // With early_apply the start value is applied now, before any delay, and current_value_
    // already equals it, so the first run does not repeat the call.
    if(a->early_apply && a->exec_cb) a->exec_cb(a->var, a->start_value);
    return a;
}

// Advances one animation to now; returns true when it has completed.
static bool anim_step(UiAnim* a, uint32_t now, int32_t* value) {
    // Bounded: an animation whose phases all last 0 ms advances one cycle per run.
    for(int guard = 0; guard < 64; guard++) {
        // The unsigned subtraction stays correct when the tick wraps around.
        uint32_t t = now - a->phase_start_;
        switch(a->phase_) {
        case PhaseDelay:
            if(t < a->delay_ms) return false;
            a->phase_start_ += a->delay_ms;
            a->phase_ = PhaseForward;
            if(a->start_cb) a->start_cb(a);
            break;
        case PhaseForward:
            if(t < a->duration_ms) {
                *value = ui_anim_path_value(
                    a->path, (int32_t)((uint64_t)t * 1024 / a->duration_ms), a->start_value, a->end_value);
                return false;
            }
            *value = a->end_value;
            a->phase_start_ += a->duration_ms;
            // A playback delay on its own is enough to enter the backward half.
            if(a->playback_duration_ms > 0 || a->playback_delay_ms > 0) {
                a->phase_ = PhasePlaybackDelay;
                break;
            }
            goto cycle_end;
        case PhasePlaybackDelay:
            if(t < a->playback_delay_ms) return false;
            a->phase_start_ += a->playback_delay_ms;
            a->phase_ = PhaseBackward;
            break;
        case PhaseBackward:
            if(t < a->playback_duration_ms) {
                *value = ui_anim_path_value(
                    a->path, (int32_t)((uint64_t)t * 1024 / a->playback_duration_ms), a->end_value, a->start_value);
                return false;
            }
            *value = a->start_value;
            a->phase_start_ += a->playback_duration_ms;
            goto cycle_end;
        case PhaseRepeatDelay:
            if(t < a->repeat_delay_ms) return false;
            a->phase_start_ += a->repeat_delay_ms;
            a->phase_ = PhaseForward;
            *value = a->start_value;
            break;
        default:
            return true;
        }
        continue;
    cycle_end:
        if(a->repeats_left_ == 0) {
            a->phase_ = PhaseDone;
            return true;
        }
        if(a->repeats_left_ != UI_ANIM_REPEAT_INFINITE) a->repeats_left_--;
        a->phase_ = PhaseRepeatDelay;
        {
            // Skip whole cycles at once when the handler ran late.
            uint32_t cycle = a->repeat_delay_ms + a->duration_ms + a->playback_delay_ms + a->playback_duration_ms;
            // For example, with a 10 ms duration, infinite repeats and the handler first run at
            // 1005, the first cycle ends at 10. Then k = 995 / 10 = 99 moves phase_start_ to 1000,
            // and the next pass yields value 5.
            uint32_t behind = now - a->phase_start_;
            if(cycle > 0 && behind >= cycle) {
                uint32_t k = behind / cycle;
                if(a->repeats_left_ != UI_ANIM_REPEAT_INFINITE) {
                    // Finite repeats never skip more cycles than remain, so the last cycles still
                    // run through the phases and end in PhaseDone.
                    if(k > a->repeats_left_) k = a->repeats_left_;
                    a->repeats_left_ = (uint16_t)(a->repeats_left_ - k);
                }
                a->phase_start_ += k * cycle;
            }
        }
        // With every phase lasting 0 ms, no time passes inside the loop, so it stops after one
        // cycle per run.
        if(a->duration_ms + a->playback_duration_ms + a->repeat_delay_ms + a->playback_delay_ms == 0) return false;
    }
    return false;
}

void ui_anims_run(uint32_t now) {
    // Raising the depth makes deletions from callbacks only mark entries until the sweep at the
    // end.
    ui_ctx.anim_running_depth++;
    for(uint32_t i = 0; i < ui_ctx.anim_count; i++) {
        UiAnim* a = ui_ctx.anims[i];
        if(a->deleted_) continue;
        int32_t value = a->current_value_;
        bool before_start = a->phase_ == PhaseDelay;
        bool done = anim_step(a, now, &value);
        // exec_cb is called on a changed value, on leaving the delay during this run, or on
        // completion, so the final value is applied even if it equals the last one.
        if(a->exec_cb && (value != a->current_value_ || (before_start && a->phase_ != PhaseDelay) || done)) {
            a->current_value_ = value;
            a->exec_cb(a->var, value);
        }
        a->current_value_ = value;
        // If a callback deleted the animation, ready_cb is not called. Marking it before ready_cb
        // lets that callback delete things freely.
        if(done && !a->deleted_) {
            a->deleted_ = true;
            if(a->ready_cb) a->ready_cb(a);
        }
    }
    ui_ctx.anim_running_depth--;
    // Only the outermost run sweeps, so nested runs leave the array intact for the outer loop.
    if(ui_ctx.anim_running_depth == 0) anims_sweep();
}

void ui_anims_delete_all(void) {
    for(uint32_t i = 0; i < ui_ctx.anim_count; i++) ui_ctx.anims[i]->deleted_ = true;
    anims_sweep();
}
