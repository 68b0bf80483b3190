// Private state and helpers shared by the kit's source files. Not for users.
#pragma once

#include <string.h>

#include "ui_kit/ui_kit.h"

// Fixed capacities: ui_ctx.displays holds at most UI_MAX_DISPLAYS display pointers, and each
// display's screens array holds at most UI_MAX_SCREENS screen roots.
#define UI_MAX_DISPLAYS 4
#define UI_MAX_SCREENS 8

// One display: a pixel buffer of buffer_size bytes in its colour format, plus four kinds of root
// objects. ui_layout_update_display lays them out in the order layer_bottom, every screen,
// layer_top, layer_sys. Each callback is paired with the context pointer that follows it.
struct UiDisplay {
    UiCoord width, height;
    UiColorFormat format;
    uint8_t* buffer;
    size_t buffer_size;
    UiObj* layer_bottom;
    UiObj* layer_top;
    UiObj* layer_sys;
    UiObj* screen_active;
    // Only the first screen_count entries are set. Layout walks all of them, not just
    // screen_active.
    UiObj* screens[UI_MAX_SCREENS];
    uint32_t screen_count;
    UiColor bg_color;
    // invalid asks for a redraw and layout_invalid asks for coordinates to be recomputed. Geometry
    // setters set both flags, while label text and mode changes set layout_invalid and also
    // invalidate the object.
    bool invalid;
    bool layout_invalid;
    bool flushing;
    bool rendering;
    uint32_t render_count;
    UiFlushCallback flush_cb;
    void* flush_ctx;
    UiDisplayCallback rendered_cb;
    void* rendered_ctx;
    UiObjCreatedCallback created_cb;
    void* created_ctx;
    UiObjCreatedCallback theme_cb;
    void* theme_ctx;
    void* user_data;
};

// One cached image, found by its path string. Entries form a singly linked list through next, with
// its head in ui_ctx.image_cache.
typedef struct UiImageCacheEntry {
    char* path;
    UiImageDsc dsc;
    struct UiImageCacheEntry* next;
} UiImageCacheEntry;

// Timers form a singly linked list through next, with its head in ui_ctx.timers. owner is the
// object the timer is tied to, or null.
struct UiTimer {
    UiTimerCallback callback;
    void* user_data;
    UiObj* owner;
    uint32_t period_ms;
    uint32_t last_run;
    int32_t repeat_count;
    bool paused;
    bool deleted;
    UiTimer* next;
};

// All global kit state lives in the single instance ui_ctx. Allocation, logging, tick and locking
// are injected as callbacks, each with its own context pointer where one is declared.
typedef struct {
    bool initialized;
    UiAllocCallback alloc_cb;
    UiFreeCallback free_cb;
    UiLogCallback log_cb;
    void* log_ctx;
    UiTickCallback tick_cb;
    void* tick_ctx;
    // Time source used by ui_tick_set and ui_tick_inc when no tick callback is injected, which
    // keeps tests deterministic.
    uint32_t virtual_tick;
    UiLockCallback lock_cb;
    UiLockCallback unlock_cb;
    void* lock_ctx;
    UiDisplay* displays[UI_MAX_DISPLAYS];
    uint32_t display_count;
    UiDisplay* default_display;
    UiTimer* timers;
    uint32_t timer_running_depth;
    // Growable array of animation pointers: anim_count entries in use out of anim_capacity
    // allocated.
    UiAnim** anims;
    uint32_t anim_count;
    uint32_t anim_capacity;
    uint32_t anim_running_depth;
    UiImageCacheEntry* image_cache;
    // File system drivers keyed by a drive letter, for example 'T' in the test fixture. At most 8
    // fit, and only the first fs_driver_count are set.
    struct UiFsSlot {
        char letter;
        const UiFsDriver* driver;
    } fs_drivers[8];
    uint32_t fs_driver_count;
    const UiFsDriver* fs_default;
} UiContext;

extern UiContext ui_ctx;

// Bumped by every change to any style or style list: objects rebuild their
// cached property masks when it moved.
extern uint32_t ui_style_generation;

void* ui_malloc(size_t size);
void* ui_calloc(size_t count, size_t size);
void* ui_realloc(void* pointer, size_t old_size, size_t new_size);
void ui_free(void* pointer);
char* ui_strdup(const char* text);

// A broken invariant inside the kit or in its use: log and stop.
[[noreturn]] void ui_fatal(const char* what);
// Stringizes the condition as the message for ui_fatal. __builtin_expect marks failure as the
// unlikely branch, and do/while(0) makes the macro a single statement inside if/else.
#define ui_check(cond)                                                                                                 \
    do {                                                                                                               \
        if(__builtin_expect(!(cond), 0)) ui_fatal(#cond);                                                              \
    } while(0)

static inline int32_t ui_min(int32_t a, int32_t b) {
    return a < b ? a : b;
}
static inline int32_t ui_max(int32_t a, int32_t b) {
    return a > b ? a : b;
}
// Below lo gives lo, above hi gives hi, else v unchanged.
static inline int32_t ui_clamp(int32_t v, int32_t lo, int32_t hi) {
    return v < lo ? lo : v > hi ? hi : v;
}
// x / 255 rounded, for x in 0..65025.
static inline uint32_t ui_div255(uint32_t x) {
    // Adding 128 rounds to nearest, and the (x + 128) >> 8 term corrects dividing by 256 instead
    // of 255. For 65025 = 255 * 255: (65153 + 254) >> 8 = 255. For 128: (256 + 1) >> 8 = 1. For
    // 127: 255 >> 8 = 0.
    return (x + 128 + ((x + 128) >> 8)) >> 8;
}
// Per-channel linear blend: a = 255 gives fg, a = 0 gives bg, and a = 128 with fg 255 over bg 0
// gives ui_div255(32640) = 128. The sum is at most 65025, within ui_div255's range.
static inline UiColor ui_color_mix(UiColor fg, UiColor bg, UiOpa a) {
    UiColor c;
    c.red = (uint8_t)ui_div255(fg.red * a + bg.red * (255u - a));
    c.green = (uint8_t)ui_div255(fg.green * a + bg.green * (255u - a));
    c.blue = (uint8_t)ui_div255(fg.blue * a + bg.blue * (255u - a));
    return c;
}

// Objects.
void ui_obj_delete_all_of_display(UiDisplay* display);
void ui_layout_update_display(UiDisplay* display);
void ui_obj_draw_tree(UiObj* obj, UiDrawCtx* ctx);
void ui_obj_get_content_area(UiObj* obj, UiArea* area);
int32_t ui_obj_style_num(const UiObj* obj, UiPart part, UiStyleProp prop);
UiColor ui_obj_style_color(const UiObj* obj, UiPart part, UiStyleProp prop);
const void* ui_obj_style_ptr(const UiObj* obj, UiPart part, UiStyleProp prop);
void ui_obj_get_text_dsc(const UiObj* obj, UiPart part, UiTextDsc* dsc);
void ui_obj_draw_scrollbar(UiObj* obj, UiDrawCtx* ctx);
void ui_obj_content_extent(UiObj* obj, UiCoord* width, UiCoord* height);

// Timers and animations owned by objects.
void ui_timer_delete_owned_by(UiObj* obj);
void ui_anim_delete_owned_by(UiObj* obj);
void ui_timers_run(uint32_t now);
void ui_anims_run(uint32_t now);
void ui_timers_delete_all(void);
void ui_anims_delete_all(void);
bool ui_anim_is_running_for(const void* var);
uint32_t ui_timers_next_due(uint32_t now);

// Groups.
void ui_group_obj_deleted(UiObj* obj);
void ui_groups_delete_all(void);

// Images and fonts.
void ui_image_cache_clear_all(void);
void ui_font_builtin_init(void);

uint32_t ui_text_recolor_cmd(const char* text, uint32_t i, uint32_t end, bool active, UiColor* color);

// Draw buffers.
uint32_t ui_draw_buf_bpp(UiColorFormat format);
void ui_draw_blend_span(
    UiDrawBuf* buf, UiCoord x, UiCoord y, UiCoord len, UiColor color, UiOpa opa, const uint8_t* mask);
void ui_draw_blend_span_px(UiDrawBuf* buf, UiCoord x, UiCoord y, UiCoord len, const UiColor* colors,
    const uint8_t* alphas, UiOpa opa, UiBlendMode mode);
// Draws obj (with its children) into a new Argb8888 layer and composes it.
void ui_draw_layer_begin(UiDrawCtx* parent, const UiArea* area, UiDrawBuf* layer, UiDrawCtx* layer_ctx);
void ui_draw_layer_end(UiDrawCtx* parent, UiDrawBuf* layer, UiOpa opa, UiBlendMode mode);
