// Timers of ui_kit: periodic or one-shot callbacks run from ui_timer_handler.
// Owner thread only, under the GUI lock. A timer may belong to an object; deleting
// the object deletes its timers.
#pragma once

#include "ui_kit/ui_types.h"

typedef struct UiTimer UiTimer;
typedef struct UiObj UiObj;
typedef void (*UiTimerCallback)(UiTimer* timer);

#define UI_TIMER_REPEAT_INFINITE (-1)

// A periodic timer, first due period_ms from now. It runs until deleted, or for
// repeat_count runs when that is set (a one-shot has 1) and then deletes itself.
UiTimer* ui_timer_create(UiTimerCallback callback, uint32_t period_ms, void* user_data);
// The same, owned by obj: deleted together with it.
UiTimer* ui_timer_create_for(UiObj* owner, UiTimerCallback callback, uint32_t period_ms, void* user_data);
void ui_timer_delete(UiTimer* timer);
void ui_timer_pause(UiTimer* timer);
void ui_timer_resume(UiTimer* timer);
bool ui_timer_is_paused(const UiTimer* timer);
void ui_timer_set_period(UiTimer* timer, uint32_t period_ms);
void ui_timer_set_repeat_count(UiTimer* timer, int32_t repeat_count);
// Makes the timer due at the next handler run.
void ui_timer_ready(UiTimer* timer);
// Restarts the period from now.
void ui_timer_reset(UiTimer* timer);
void* ui_timer_get_user_data(const UiTimer* timer);
uint32_t ui_timer_count(void);
