// Labels of ui_kit: UTF-8 text in a font with inline recolouring and long modes.
// Owner thread only, under the GUI lock.
#pragma once

#include <stdarg.h>

#include "ui_kit/ui_obj.h"

typedef enum {
    UiLabelLongWrap = 0,       // lines break at the width; height grows with content
    UiLabelLongDots,           // as wrap; the last line that fits ends with "..."
    UiLabelLongScrollCircular, // one line that scrolls round with a 3-space gap
    UiLabelLongClip,           // as wrap; what does not fit is cut off
} UiLabelLongMode;

extern const UiObjClass ui_label_class;

// A label, width and height sized to its content, text "".
UiObj* ui_label_create(UiObj* parent);
void ui_label_set_text(UiObj* label, const char* text);
void ui_label_set_text_fmt(UiObj* label, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ui_label_set_text_vfmt(UiObj* label, const char* format, va_list args);
const char* ui_label_get_text(const UiObj* label);
void ui_label_set_long_mode(UiObj* label, UiLabelLongMode mode);
UiLabelLongMode ui_label_get_long_mode(const UiObj* label);
// Inline recolouring: "#RRGGBB text#" draws text in that colour.
void ui_label_set_recolor(UiObj* label, bool enable);
// Period of one full circular-scroll cycle (text width + 3 spaces), default 3000 ms.
void ui_label_set_scroll_period(UiObj* label, uint32_t period_ms);
uint32_t ui_label_get_scroll_period(const UiObj* label);
// The current scroll offset in pixels (0 when not scrolling).
UiCoord ui_label_get_scroll_offset(const UiObj* label);

typedef struct {
    const UiFont* font;
    UiCoord letter_space;
    UiCoord line_space;
    bool recolor;
} UiTextStyle;

// Size of text laid out with a maximum width (no limit when max_width < 0).
void ui_text_get_size(const char* text, const UiTextStyle* style, UiCoord max_width, UiCoord* width, UiCoord* height);
// Width of one line of text (no wrapping).
UiCoord ui_text_get_width(const char* text, uint32_t length, const UiTextStyle* style);
