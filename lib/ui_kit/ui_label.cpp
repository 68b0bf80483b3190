// Labels of ui_kit: text in the object's text style, laid out per long mode. The
// circular scroll is an animation of the scroll offset from 0 to (text width + 3
// space widths) over the scroll period, repeated for ever; it runs only while the
// text is wider than the label.
#include <stdio.h>

#include "ui_kit/ui_internal.h"
#include "ui_kit/ui_text.h"

// UiObj comes first so an object pointer casts to UiLabel*. The class registers sizeof(UiLabel) so
// the kit allocates room for these fields.
typedef struct {
    UiObj obj;
    char* text;
    uint8_t long_mode;
    bool recolor;
    uint32_t scroll_period_ms;
    // scroll_ofs is written by the animation through scroll_exec. scroll_span is the span the
    // running animation was started with, and scroll_update compares it to decide on a restart.
    UiCoord scroll_ofs;
    UiCoord scroll_span;
} UiLabel;

static void label_constructor(UiObj* obj) {
    UiLabel* l = (UiLabel*)obj;
    // text is never null: it starts as a copy of "", and ui_label_set_text turns null into "".
    l->text = ui_strdup("");
    l->scroll_period_ms = 3000;
}

static void label_destructor(UiObj* obj) {
    UiLabel* l = (UiLabel*)obj;
    ui_free(l->text);
    l->text = nullptr;
}

static void text_style(const UiObj* obj, UiTextStyle* ts) {
    const UiLabel* l = (const UiLabel*)obj;
    UiTextDsc d;
    ui_obj_get_text_dsc(obj, UiPartMain, &d);
    ts->font = d.font;
    ts->letter_space = d.letter_space;
    ts->line_space = d.line_space;
    ts->recolor = l->recolor;
}

static void label_content_size(UiObj* obj, UiCoord* width, UiCoord* height) {
    UiLabel* l = (UiLabel*)obj;
    UiTextStyle ts;
    text_style(obj, &ts);
    // Circular labels are measured without a width limit so they stay one line. Others wrap at the
    // width content_size passes in, which is -1 (no limit) when the label is sized to its content.
    UiCoord max_w = l->long_mode == UiLabelLongScrollCircular ? -1 : *width;
    ui_text_get_size(l->text, &ts, max_w, width, height);
}

static void scroll_exec(void* var, int32_t value) {
    UiLabel* l = (UiLabel*)var;
    // Redraws only when the pixel offset actually changes, not on every animation step.
    if(l->scroll_ofs != value) {
        l->scroll_ofs = value;
        ui_obj_invalidate(&l->obj);
    }
}

// Called on every render from label_draw. It restarts the animation only if none runs, or if the
// span or period changed, so the offset keeps moving across frames.
static void scroll_update(UiLabel* l, bool needed, UiCoord span) {
    UiAnim* a = ui_anim_get(l, scroll_exec);
    if(!needed) {
        if(a) ui_anim_delete(l, scroll_exec);
        l->scroll_ofs = 0;
        l->scroll_span = 0;
        return;
    }
    if(a && l->scroll_span == span && a->duration_ms == l->scroll_period_ms) return;
    l->scroll_span = span;
    UiAnim t;
    ui_anim_init(&t);
    t.var = l;
    t.owner = &l->obj;
    t.exec_cb = scroll_exec;
    t.start_value = 0;
    // When the offset reaches the span (text width + gap), the second copy sits exactly where the
    // first started, so each repeat continues seamlessly.
    t.end_value = span;
    // A zero period becomes 1 ms so the animation never has zero duration.
    t.duration_ms = l->scroll_period_ms ? l->scroll_period_ms : 1;
    t.repeat_count = UI_ANIM_REPEAT_INFINITE;
    t.path = UiAnimPathLinear;
    ui_anim_start(&t);
}

static void draw_line_aligned(UiDrawCtx* ctx, const UiArea* content, UiCoord y, const char* text, uint32_t len,
    const UiTextDsc* dsc, const UiTextStyle* ts, UiColor* rc, bool* active) {
    UiCoord x = content->x1;
    if(dsc->align == UiTextAlignCenter || dsc->align == UiTextAlignRight) {
        UiCoord lw = ui_text_get_width(text, len, ts);
        UiCoord cw = ui_area_width(content);
        // For example, cw 72 and lw 40 give +16 for centre and +32 for right. Text wider than the
        // content gives a negative shift.
        x += dsc->align == UiTextAlignCenter ? (cw - lw) / 2 : cw - lw;
    }
    ui_draw_text_line(ctx, x, y, text, len, dsc, rc, active);
}

static void label_draw(UiObj* obj, UiDrawCtx* ctx) {
    UiLabel* l = (UiLabel*)obj;
    UiTextDsc dsc;
    ui_obj_get_text_dsc(obj, UiPartMain, &dsc);
    dsc.recolor = l->recolor;
    UiTextStyle ts = {dsc.font, dsc.letter_space, dsc.line_space, l->recolor};
    UiArea content;
    ui_obj_get_content_area(obj, &content);
    UiDrawCtx clipped = *ctx;
    // Drawing is clipped to the intersection of the incoming clip and the object's own area. If
    // they do not overlap, nothing is drawn.
    if(!ui_area_intersect(&clipped.clip, &ctx->clip, &obj->coords)) return;
    UiCoord cw = ui_area_width(&content);
    UiCoord lh = dsc.font->line_height;
    UiColor rc = dsc.color;
    bool active = false;
    const char* text = l->text;
    uint32_t end = (uint32_t)strlen(text);

    if(l->long_mode == UiLabelLongScrollCircular) {
        UiCoord tw, th;
        ui_text_get_size(text, &ts, -1, &tw, &th);
        bool scroll = tw > cw;
        // The gap between the end of the text and its next copy is three space glyphs of the
        // label's font.
        UiCoord gap = 3 * ui_font_get_glyph_width(dsc.font, ' ', 0);
        scroll_update(l, scroll, tw + gap);
        if(!scroll) {
            ui_draw_text(&clipped, &content, text, &dsc);
            return;
        }
        dsc.align = UiTextAlignLeft;
        // The second copy starts tw + gap after the first. With tw 100, gap 6 and offset 50, the
        // copies start at x1 - 50 and x1 + 56, so the second fills in as the first leaves on the
        // left.
        for(int copy = 0; copy < 2; copy++) {
            UiArea a = content;
            a.x1 = content.x1 - l->scroll_ofs + copy * (tw + gap);
            a.x2 = a.x1 + tw - 1;
            ui_draw_text(&clipped, &a, text, &dsc);
        }
        return;
    }
    scroll_update(l, false, 0);

    UiCoord max_lines = INT32_MAX;
    if(l->long_mode == UiLabelLongDots) {
        // This is the number of lines that fit, at least 1. With a content height of 16, line
        // height 7 and line space 1: (16 + 1) / (7 + 1) = 2.
        max_lines = ui_max(1, (ui_area_height(&content) + dsc.line_space) / (lh + dsc.line_space));
    }
    UiCoord y = content.y1;
    uint32_t pos = 0;
    // A label sized to its text has nothing to wrap.
    UiCoord wrap_w = obj->w == UI_SIZE_CONTENT ? -1 : cw;
    for(UiCoord line = 0; line < max_lines; line++) {
        uint32_t len;
        // Works on a copy so that this line is still drawn with the recolour state it starts with.
        // active takes the new state only after drawing.
        bool line_active = active;
        uint32_t next = ui_text_next_line(text, pos, wrap_w, &ts, &line_active, &len);
        // The last allowed line gets dots only if text remains after it.
        bool last_visible = line == max_lines - 1 && next < end;
        if(last_visible) {
            // Cut the rest of the text to what fits before "...".
            static const char k_dots[] = "...";
            // Reserves the width of the dots plus one letter space between the cut text and the
            // dots.
            UiCoord dots_w = ui_text_get_width(k_dots, 3, &ts) + dsc.letter_space;
            uint32_t rest_len;
            bool a2 = active;
            // Takes the rest of the text from this line start with no width limit, so the cut can
            // run up to the full content width.
            ui_text_next_line(text, pos, -1, &ts, &a2, &rest_len);
            uint32_t cut = 0, i = 0;
            // Grows the cut one UTF-8 character at a time. It stops before the first character
            // whose width, plus the dots, would exceed cw. cut is a byte length.
            while(i < rest_len) {
                uint32_t j = i;
                ui_utf8_next(text + pos, &j);
                if(ui_text_get_width(text + pos, j, &ts) + dots_w > cw) break;
                i = j;
                cut = i;
            }
            UiCoord x = ui_draw_text_line(&clipped, content.x1, y, text + pos, cut, &dsc, &rc, &active);
            UiTextDsc dd = dsc;
            // The dots are never parsed as a recolour command. They take the open recolour colour
            // if a recolour run is still active at the cut, otherwise the label colour.
            dd.recolor = false;
            if(active) dd.color = rc;
            ui_draw_text_line(&clipped, x, y, k_dots, 3, &dd, nullptr, nullptr);
            break;
        }
        draw_line_aligned(&clipped, &content, y, text + pos, len, &dsc, &ts, &rc, &active);
        active = line_active;
        // Ends at the end of the text, or when the next line would not advance, which prevents an
        // endless loop.
        if(next >= end || next == pos) break;
        pos = next;
        y += lh + dsc.line_space;
        // Stops once the next line would start below the visible clip.
        if(y > clipped.clip.y2) break;
    }
}

// Derives from ui_obj_class. It supplies constructor, destructor, draw and content size, and
// leaves the last two callbacks empty.
const UiObjClass ui_label_class = {
    &ui_obj_class,
    "label",
    sizeof(UiLabel),
    label_constructor,
    label_destructor,
    label_draw,
    label_content_size,
    nullptr,
    nullptr,
};

UiObj* ui_label_create(UiObj* parent) {
    return ui_obj_class_create_obj(&ui_label_class, parent);
}

static UiLabel* as_label(const UiObj* obj) {
    ui_check(obj && ui_obj_has_class(obj, &ui_label_class));
    return (UiLabel*)obj;
}

void ui_label_set_text(UiObj* obj, const char* text) {
    UiLabel* l = as_label(obj);
    // Setting the same text does nothing, which avoids a relayout and redraw. A null text skips
    // the comparison and becomes "".
    if(text && strcmp(text, l->text) == 0) return;
    // The copy is made before the old text is freed, so a pointer into the current text, such as
    // ui_label_get_text(obj) + 1, stays valid while it is copied.
    char* copy = ui_strdup(text ? text : "");
    ui_free(l->text);
    l->text = copy;
    // The content size depends on the text, so the whole display is laid out again.
    obj->display->layout_invalid = true;
    ui_obj_invalidate(obj);
}

void ui_label_set_text_vfmt(UiObj* obj, const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    // The first vsnprintf works on a va_copy only to measure the length, because a va_list cannot
    // be read twice. A negative result gives a one-byte buffer.
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if(n < 0) n = 0;
    char* buf = (char*)ui_malloc((size_t)n + 1);
    vsnprintf(buf, (size_t)n + 1, format, args);
    ui_label_set_text(obj, buf);
    ui_free(buf);
}

void ui_label_set_text_fmt(UiObj* obj, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ui_label_set_text_vfmt(obj, format, args);
    va_end(args);
}

const char* ui_label_get_text(const UiObj* obj) {
    return as_label(obj)->text;
}

void ui_label_set_long_mode(UiObj* obj, UiLabelLongMode mode) {
    UiLabel* l = as_label(obj);
    l->long_mode = (uint8_t)mode;
    // Leaving circular mode stops the scroll and resets the offset. Entering it starts the scroll
    // at the next draw, in label_draw.
    if(mode != UiLabelLongScrollCircular) scroll_update(l, false, 0);
    obj->display->layout_invalid = true;
    ui_obj_invalidate(obj);
}

UiLabelLongMode ui_label_get_long_mode(const UiObj* obj) {
    return (UiLabelLongMode)as_label(obj)->long_mode;
}

void ui_label_set_recolor(UiObj* obj, bool enable) {
    as_label(obj)->recolor = enable;
    obj->display->layout_invalid = true;
    ui_obj_invalidate(obj);
}

void ui_label_set_scroll_period(UiObj* obj, uint32_t period_ms) {
    UiLabel* l = as_label(obj);
    if(l->scroll_period_ms == period_ms) return;
    l->scroll_period_ms = period_ms;
    ui_anim_delete(l, scroll_exec); // restarts at the next render with the new period
    l->scroll_ofs = 0;
    ui_obj_invalidate(obj);
}

uint32_t ui_label_get_scroll_period(const UiObj* obj) {
    return as_label(obj)->scroll_period_ms;
}

UiCoord ui_label_get_scroll_offset(const UiObj* obj) {
    return as_label(obj)->scroll_ofs;
}
