// Timers of ui_kit: a singly linked list scanned by ui_timer_handler. Deletion
// while the list is being run only marks the timer; the run sweeps it.
#include "ui_kit/ui_internal.h"

static UiTimer* timer_new(UiObj* owner, UiTimerCallback callback, uint32_t period_ms, void* user_data) {
    ui_check(ui_ctx.initialized);
    UiTimer* t = (UiTimer*)ui_calloc(1, sizeof(UiTimer));
    t->callback = callback;
    t->user_data = user_data;
    t->owner = owner;
    t->period_ms = period_ms;
    t->last_run = ui_tick_get();
    t->repeat_count = UI_TIMER_REPEAT_INFINITE;
    t->next = ui_ctx.timers;
    ui_ctx.timers = t;
    return t;
}

UiTimer* ui_timer_create(UiTimerCallback callback, uint32_t period_ms, void* user_data) {
    return timer_new(nullptr, callback, period_ms, user_data);
}

UiTimer* ui_timer_create_for(UiObj* owner, UiTimerCallback callback, uint32_t period_ms, void* user_data) {
    return timer_new(owner, callback, period_ms, user_data);
}

static void timers_sweep(void) {
    UiTimer** link = &ui_ctx.timers;
    while(*link) {
        UiTimer* t = *link;
        if(t->deleted) {
            *link = t->next;
            ui_free(t);
        } else {
            link = &t->next;
        }
    }
}

void ui_timer_delete(UiTimer* timer) {
    if(!timer) return;
    timer->deleted = true;
    if(ui_ctx.timer_running_depth == 0) timers_sweep();
}

void ui_timer_pause(UiTimer* timer) {
    timer->paused = true;
}

void ui_timer_resume(UiTimer* timer) {
    timer->paused = false;
}

bool ui_timer_is_paused(const UiTimer* timer) {
    return timer->paused;
}

void ui_timer_set_period(UiTimer* timer, uint32_t period_ms) {
    timer->period_ms = period_ms;
}

void ui_timer_set_repeat_count(UiTimer* timer, int32_t repeat_count) {
    timer->repeat_count = repeat_count;
}

void ui_timer_ready(UiTimer* timer) {
    timer->last_run = ui_tick_get() - timer->period_ms - 1;
}

void ui_timer_reset(UiTimer* timer) {
    timer->last_run = ui_tick_get();
}

void* ui_timer_get_user_data(const UiTimer* timer) {
    return timer->user_data;
}

uint32_t ui_timer_count(void) {
    uint32_t n = 0;
    for(UiTimer* t = ui_ctx.timers; t; t = t->next) {
        if(!t->deleted) n++;
    }
    return n;
}

void ui_timer_delete_owned_by(UiObj* obj) {
    for(UiTimer* t = ui_ctx.timers; t; t = t->next) {
        if(t->owner == obj) t->deleted = true;
    }
    if(ui_ctx.timer_running_depth == 0) timers_sweep();
}

void ui_timers_run(uint32_t now) {
    ui_ctx.timer_running_depth++;
    // Each due timer runs once per handler call; a timer created during the run
    // starts counting from now and is not run in this pass (it sits at the head).
    UiTimer* first = ui_ctx.timers;
    for(UiTimer* t = first; t; t = t->next) {
        if(t->deleted || t->paused) continue;
        if((uint32_t)(now - t->last_run) < t->period_ms) continue;
        // Keep the cadence: advance by whole periods, but never fall behind by more than one.
        uint32_t late = now - t->last_run - t->period_ms;
        t->last_run = late < t->period_ms ? now - late : now;
        if(t->repeat_count > 0) t->repeat_count--;
        if(t->callback) t->callback(t);
        if(t->repeat_count == 0) t->deleted = true;
    }
    ui_ctx.timer_running_depth--;
    if(ui_ctx.timer_running_depth == 0) timers_sweep();
}

uint32_t ui_timers_next_due(uint32_t now) {
    uint32_t next = 1000;
    for(UiTimer* t = ui_ctx.timers; t; t = t->next) {
        if(t->deleted || t->paused) continue;
        uint32_t elapsed = now - t->last_run;
        uint32_t left = elapsed >= t->period_ms ? 0 : t->period_ms - elapsed;
        if(left < next) next = left;
    }
    return next;
}

void ui_timers_delete_all(void) {
    for(UiTimer* t = ui_ctx.timers; t; t = t->next) t->deleted = true;
    timers_sweep();
}
