// Canvas and bar objects of ui_kit. Owner thread only, under the GUI lock.
#pragma once

#include "ui_kit/ui_image.h"
#include "ui_kit/ui_obj.h"

extern const UiObjClass ui_canvas_class;

// A canvas shows a caller-owned buffer in Rgb888 or Argb8888. Drawing functions
// change pixels without invalidating; call ui_obj_invalidate when done.
UiObj* ui_canvas_create(UiObj* parent);
void ui_canvas_set_buffer(UiObj* canvas, uint8_t* buffer, UiCoord width, UiCoord height, UiColorFormat format);
const UiImageDsc* ui_canvas_get_image(const UiObj* canvas);
void ui_canvas_set_px(UiObj* canvas, UiCoord x, UiCoord y, UiColor color, UiOpa opa);
void ui_canvas_get_px(const UiObj* canvas, UiCoord x, UiCoord y, UiColor* color, UiOpa* opa);
void ui_canvas_fill_bg(UiObj* canvas, UiColor color, UiOpa opa);
// A line of the given width between two points (inclusive ends).
void ui_canvas_draw_line(UiObj* canvas, UiPoint from, UiPoint to, UiCoord width, UiColor color, UiOpa opa);
// A rectangle: filled when fill_opa > 0, outlined with border_width > 0.
void ui_canvas_draw_rect(UiObj* canvas, UiCoord x, UiCoord y, UiCoord w, UiCoord h, UiColor fill, UiOpa fill_opa,
    UiColor border, UiCoord border_width);

extern const UiObjClass ui_bar_class;

// A bar: the main part is the background; the indicator part, inside the main
// part's padding, is as wide as the value in the range.
UiObj* ui_bar_create(UiObj* parent);
void ui_bar_set_range(UiObj* bar, int32_t min, int32_t max);
void ui_bar_set_value(UiObj* bar, int32_t value, UiAnimEnable anim);
int32_t ui_bar_get_value(const UiObj* bar);
