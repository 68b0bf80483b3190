// Start-up, hooks and the periodic handler of ui_kit.
#include <stdio.h>
#include <stdlib.h>

#include "ui_kit/ui_internal.h"

UiContext ui_ctx;

static UiAllocCallback s_alloc_cb = malloc;
static UiFreeCallback s_free_cb = free;

void ui_set_allocator(UiAllocCallback alloc_cb, UiFreeCallback free_cb) {
    s_alloc_cb = alloc_cb ? alloc_cb : malloc;
    s_free_cb = free_cb ? free_cb : free;
}

// A zero size is raised to 1, and a failed allocation stops at ui_check.
void* ui_malloc(size_t size) {
    void* p = s_alloc_cb(size ? size : 1);
    ui_check(p != nullptr);
    return p;
}

// Zeroes the block by hand because the allocator hook need not return zero-filled memory.
void* ui_calloc(size_t count, size_t size) {
    void* p = ui_malloc(count * size);
    memset(p, 0, count * size);
    return p;
}

// With no realloc hook, it always allocates a new block, copies the smaller of the two sizes and
// frees the old one; a null pointer gives a plain allocation.
void* ui_realloc(void* pointer, size_t old_size, size_t new_size) {
    void* p = ui_malloc(new_size);
    if(pointer) {
        memcpy(p, pointer, old_size < new_size ? old_size : new_size);
        ui_free(pointer);
    }
    return p;
}

void ui_free(void* pointer) {
    if(pointer) s_free_cb(pointer);
}

char* ui_strdup(const char* text) {
    size_t n = strlen(text) + 1;
    char* p = (char*)ui_malloc(n);
    memcpy(p, text, n);
    return p;
}

static UiFatalCallback s_fatal_cb;

void ui_set_fatal_callback(UiFatalCallback callback) {
    s_fatal_cb = callback;
}

// If the fatal callback returns anyway, the message goes to stderr and the process aborts.
void ui_fatal(const char* what) {
    ui_log(UiLogLevelError, "fatal: %s", what);
    if(s_fatal_cb) s_fatal_cb(what);
    fprintf(stderr, "ui_kit fatal: %s\n", what);
    abort();
}

// The log, tick and lock hooks are saved across the memset so hooks set before ui_init survive;
// the allocator and fatal hooks live in file statics and are untouched.
void ui_init(void) {
    ui_check(!ui_ctx.initialized);
    UiLogCallback log_cb = ui_ctx.log_cb;
    void* log_ctx = ui_ctx.log_ctx;
    UiTickCallback tick_cb = ui_ctx.tick_cb;
    void* tick_ctx = ui_ctx.tick_ctx;
    UiLockCallback lock_cb = ui_ctx.lock_cb, unlock_cb = ui_ctx.unlock_cb;
    void* lock_ctx = ui_ctx.lock_ctx;
    memset(&ui_ctx, 0, sizeof(ui_ctx));
    ui_ctx.log_cb = log_cb;
    ui_ctx.log_ctx = log_ctx;
    ui_ctx.tick_cb = tick_cb;
    ui_ctx.tick_ctx = tick_ctx;
    ui_ctx.lock_cb = lock_cb;
    ui_ctx.unlock_cb = unlock_cb;
    ui_ctx.lock_ctx = lock_ctx;
    ui_ctx.initialized = true;
    ui_font_builtin_init();
}

void ui_deinit(void) {
    if(!ui_ctx.initialized) return;
    // Each delete removes the last display from the list, so the count falls to 0.
    while(ui_ctx.display_count > 0) {
        ui_display_delete(ui_ctx.displays[ui_ctx.display_count - 1]);
    }
    ui_groups_delete_all();
    ui_anims_delete_all();
    ui_timers_delete_all();
    ui_image_cache_clear_all();
    ui_free(ui_ctx.anims);
    ui_ctx.anims = nullptr;
    ui_ctx.anim_count = ui_ctx.anim_capacity = 0;
    ui_ctx.initialized = false;
    ui_ctx.fs_driver_count = 0;
    ui_ctx.fs_default = nullptr;
    ui_ctx.virtual_tick = 0;
}

bool ui_is_initialized(void) {
    return ui_ctx.initialized;
}

void ui_set_log_callback(UiLogCallback callback, void* context) {
    ui_ctx.log_cb = callback;
    ui_ctx.log_ctx = context;
}

void ui_log(UiLogLevel level, const char* format, ...) {
    if(!ui_ctx.log_cb) return;
    // vsnprintf cuts output beyond 159 characters; trailing newlines are stripped.
    char line[160];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    size_t n = strlen(line);
    while(n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    ui_ctx.log_cb(level, line, ui_ctx.log_ctx);
}

void ui_set_tick_callback(UiTickCallback callback, void* context) {
    ui_ctx.tick_cb = callback;
    ui_ctx.tick_ctx = context;
}

void ui_tick_set(uint32_t now_ms) {
    ui_ctx.virtual_tick = now_ms;
}

void ui_tick_inc(uint32_t delta_ms) {
    ui_ctx.virtual_tick += delta_ms;
}

// A tick callback takes precedence over the virtual tick.
uint32_t ui_tick_get(void) {
    if(ui_ctx.tick_cb) return ui_ctx.tick_cb(ui_ctx.tick_ctx);
    return ui_ctx.virtual_tick;
}

// For example, since 0xFFFFFFF0 with now at 0x10 gives 0x20.
uint32_t ui_tick_elaps(uint32_t since_ms) {
    return ui_tick_get() - since_ms; // wraps correctly in 32 bits
}

void ui_set_lock_callbacks(UiLockCallback lock_cb, UiLockCallback unlock_cb, void* context) {
    ui_ctx.lock_cb = lock_cb;
    ui_ctx.unlock_cb = unlock_cb;
    ui_ctx.lock_ctx = context;
}

void ui_lock(void) {
    if(ui_ctx.lock_cb) ui_ctx.lock_cb(ui_ctx.lock_ctx);
}

void ui_unlock(void) {
    if(ui_ctx.unlock_cb) ui_ctx.unlock_cb(ui_ctx.lock_ctx);
}

// The lock is held throughout, so animation, timer, draw and flush callbacks all run under it.
// Animations run before timers, and the next delay is capped at 8 ms while animations remain so
// they keep stepping.
uint32_t ui_timer_handler(void) {
    ui_check(ui_ctx.initialized);
    ui_lock();
    uint32_t now = ui_tick_get();
    ui_anims_run(now);
    ui_timers_run(now);
    for(uint32_t i = 0; i < ui_ctx.display_count; i++) {
        ui_display_refresh(ui_ctx.displays[i]);
    }
    uint32_t next = ui_timers_next_due(ui_tick_get());
    if(ui_ctx.anim_count > 0 && next > 8) next = 8;
    ui_unlock();
    return next;
}

// The time takes effect only without a tick callback, since ui_tick_get prefers the callback.
uint32_t ui_timer_handler_at(uint32_t now_ms) {
    ui_tick_set(now_ms);
    return ui_timer_handler();
}
