// ui_kit core: start-up, the virtual tick, the periodic handler, and the hooks the
// owner injects (log, allocator, lock). The kit has no threads of its own: every
// call is made by the owner (the GUI service) holding its single lock.
#pragma once

#include <stdarg.h>

#include "ui_kit/ui_types.h"

typedef enum {
    UiLogLevelTrace = 0,
    UiLogLevelInfo = 1,
    UiLogLevelWarn = 2,
    UiLogLevelError = 3,
} UiLogLevel;

typedef void (*UiLogCallback)(UiLogLevel level, const char* text, void* context);
typedef uint32_t (*UiTickCallback)(void* context);
typedef void (*UiLockCallback)(void* context);
typedef void* (*UiAllocCallback)(size_t size);
typedef void (*UiFreeCallback)(void* pointer);

// Brings the kit up: an empty display list, the built-in font, the virtual tick
// at 0. Calling it twice without ui_deinit is a broken invariant.
void ui_init(void);
// Deletes every display, object, timer, animation, cached image and loaded
// font. Tests call it to leave nothing behind.
void ui_deinit(void);
bool ui_is_initialized(void);

// Memory for everything the kit allocates (default: malloc/free). Set before
// ui_init; blocks are not required to be zero-filled.
void ui_set_allocator(UiAllocCallback alloc_cb, UiFreeCallback free_cb);

typedef void (*UiFatalCallback)(const char* what);

// Log output: one line per call without the final newline. Default: dropped.
void ui_set_log_callback(UiLogCallback callback, void* context);
// Where a broken invariant in the kit's use ends (the firmware's crash path);
// it must not return. Default: log and abort.
void ui_set_fatal_callback(UiFatalCallback callback);

// Time source. With a callback the kit reads the millisecond clock from it;
// without one it uses the virtual tick moved by ui_tick_set/ui_tick_inc.
void ui_set_tick_callback(UiTickCallback callback, void* context);
void ui_tick_set(uint32_t now_ms);
void ui_tick_inc(uint32_t delta_ms);
uint32_t ui_tick_get(void);
uint32_t ui_tick_elaps(uint32_t since_ms);

// The owner's lock, taken by ui_timer_handler around its work; ui_lock and
// ui_unlock take it for other callers. Default: no lock.
void ui_set_lock_callbacks(UiLockCallback lock_cb, UiLockCallback unlock_cb, void* context);
void ui_lock(void);
void ui_unlock(void);

// The periodic handler (the GUI service runs it every 8 ms): runs due timers and
// animations, lays out and renders every invalidated display and hands each
// finished frame to the display's flush callback. Returns the milliseconds until
// the next timer is due (at most 1000).
uint32_t ui_timer_handler(void);
// The same at an explicit time: sets the virtual tick to now_ms first.
uint32_t ui_timer_handler_at(uint32_t now_ms);

// Log helpers used inside the kit.
void ui_log(UiLogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
