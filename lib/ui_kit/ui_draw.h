// Software drawing of ui_kit: rectangles with radius, gradients and borders, text,
// images, and layers with opacity and blend modes, into a draw buffer clipped to
// an area. Used by the kit's classes and by custom drawing in UiEventDrawPost.
// Owner thread only, under the GUI lock.
#pragma once

#include "ui_kit/ui_image.h"
#include "ui_kit/ui_label.h"
#include "ui_kit/ui_style.h"

// A target: Rgb888, L8 or Argb8888 pixels whose top-left pixel is at absolute
// coordinates (x, y).
typedef struct {
    UiColorFormat format;
    UiCoord x, y;
    UiCoord width, height;
    uint32_t stride;
    uint8_t* data;
} UiDrawBuf;

struct UiDrawCtx {
    UiDrawBuf* buf;
    UiArea clip; // absolute; drawing never leaves it
};

typedef struct {
    UiColor bg_color;
    UiOpa bg_opa;
    const UiGradient* grad; // overrides bg_color when set
    UiCoord radius;
    UiColor border_color;
    UiOpa border_opa;
    UiCoord border_width;
} UiRectDsc;

typedef struct {
    const UiFont* font;
    UiColor color;
    UiOpa opa;
    UiCoord letter_space;
    UiCoord line_space;
    UiTextAlign align;
    bool recolor;
    UiCoord offset_x; // shifts the text left (scrolling)
    UiCoord offset_y;
} UiTextDsc;

typedef struct {
    UiOpa opa;
    UiColor recolor;
    UiOpa recolor_opa;
} UiImageDrawDsc;

void ui_rect_dsc_init(UiRectDsc* dsc);
void ui_text_dsc_init(UiTextDsc* dsc);
void ui_image_draw_dsc_init(UiImageDrawDsc* dsc);

void ui_draw_fill(UiDrawCtx* ctx, const UiArea* area, UiColor color, UiOpa opa);
void ui_draw_rect(UiDrawCtx* ctx, const UiArea* area, const UiRectDsc* dsc);
// Text laid out in area: lines break at '\n' only (callers break long lines).
void ui_draw_text(UiDrawCtx* ctx, const UiArea* area, const char* text, const UiTextDsc* dsc);
// Draws one line of text with its top-left at (x, y); returns the pen's end x.
UiCoord ui_draw_text_line(UiDrawCtx* ctx, UiCoord x, UiCoord y, const char* text, uint32_t length, const UiTextDsc* dsc,
    UiColor* recolor_state, bool* recolor_active);
// The picture with its top-left at area's, tiled to fill area.
void ui_draw_image(UiDrawCtx* ctx, const UiArea* area, const UiImageDsc* image, const UiImageDrawDsc* dsc);
void ui_draw_pixel(UiDrawCtx* ctx, UiCoord x, UiCoord y, UiColor color, UiOpa opa);
