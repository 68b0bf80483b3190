// Displays of ui_kit: direct render mode, one always-complete frame buffer per
// display, rendered whole on invalidation from ui_timer_handler. Each display has
// four layers drawn bottom to top: bottom layer, active screen, top layer, system
// layer. Owner thread only, under the GUI lock.
#pragma once

#include "ui_kit/ui_obj.h"
#include "ui_kit/ui_types.h"

typedef struct UiDisplay UiDisplay;

// Receives the whole frame. The display renders again only after
// ui_display_flush_ready (which the callback may call before it returns).
typedef void (*UiFlushCallback)(UiDisplay* display, const uint8_t* buffer, size_t size, void* context);
typedef void (*UiDisplayCallback)(UiDisplay* display, void* context);
typedef void (*UiObjCreatedCallback)(UiObj* obj, void* context);

// A display of width x height in format UiColorFormatRgb888 (3 bytes b, g, r) or
// UiColorFormatL8 (1 byte luminance), rendering into buffer (which the caller owns
// and which holds at least width * height * bytes-per-pixel bytes). The first
// display created becomes the default one.
UiDisplay* ui_display_create(UiCoord width, UiCoord height, UiColorFormat format, uint8_t* buffer, size_t buffer_size);
void ui_display_delete(UiDisplay* display);
UiDisplay* ui_display_get_default(void);
void ui_display_set_default(UiDisplay* display);

UiCoord ui_display_get_width(const UiDisplay* display);
UiCoord ui_display_get_height(const UiDisplay* display);
UiColorFormat ui_display_get_color_format(const UiDisplay* display);
// The active frame: complete at every moment outside rendering.
const uint8_t* ui_display_get_buffer(const UiDisplay* display, size_t* size);

void ui_display_set_flush_callback(UiDisplay* display, UiFlushCallback callback, void* context);
void ui_display_flush_ready(UiDisplay* display);
bool ui_display_is_flushing(const UiDisplay* display);
// Called after each frame has been rendered, before the flush.
void ui_display_set_rendered_callback(UiDisplay* display, UiDisplayCallback callback, void* context);
// Called for every object created on the display after its construction and theme.
void ui_display_set_obj_created_callback(UiDisplay* display, UiObjCreatedCallback callback, void* context);
// The theme: applied to every object created on the display before the created
// callback (it typically adds shared styles).
void ui_display_set_theme(UiDisplay* display, UiObjCreatedCallback apply_cb, void* context);
void ui_display_set_bg_color(UiDisplay* display, UiColor color);
void ui_display_set_user_data(UiDisplay* display, void* user_data);
void* ui_display_get_user_data(const UiDisplay* display);

UiObj* ui_display_get_screen_active(const UiDisplay* display);
UiObj* ui_display_get_layer_bottom(const UiDisplay* display);
UiObj* ui_display_get_layer_top(const UiDisplay* display);
UiObj* ui_display_get_layer_sys(const UiDisplay* display);
// A new screen on the display (not shown until loaded).
UiObj* ui_screen_create(UiDisplay* display);
void ui_screen_load(UiObj* screen);

void ui_display_invalidate(UiDisplay* display);
bool ui_display_is_invalid(const UiDisplay* display);
// Lays out and renders now if invalid and not flushing (tests use it).
void ui_display_refresh(UiDisplay* display);
uint32_t ui_display_get_render_count(const UiDisplay* display);
