// Software renderer of ui_kit. Every primitive comes down to two span functions:
// a solid colour with an optional coverage mask, and a row of source pixels with
// their alphas in a blend mode. Targets are Rgb888 and L8 display buffers and
// Argb8888 layers.
#include "ui_kit/ui_internal.h"

// Length of the stack buffers for one span; longer spans are split into chunks (images, layers) or
// use heap buffers (rectangles).
#define UI_SPAN_MAX 256

// Bytes per pixel of a draw target; any format other than L8, Rgb888 and Argb8888 goes to
// ui_fatal.
uint32_t ui_draw_buf_bpp(UiColorFormat format) {
    switch(format) {
    case UiColorFormatL8:
        return 1;
    case UiColorFormatRgb888:
        return 3;
    case UiColorFormatArgb8888:
        return 4;
    default:
        ui_fatal("draw buffer format");
    }
}

// Zeroes everything, so border width, radius and gradient start as none, then makes background and
// border opaque.
void ui_rect_dsc_init(UiRectDsc* dsc) {
    memset(dsc, 0, sizeof(*dsc));
    dsc->bg_opa = UI_OPA_COVER;
    dsc->border_opa = UI_OPA_COVER;
}

void ui_text_dsc_init(UiTextDsc* dsc) {
    memset(dsc, 0, sizeof(*dsc));
    dsc->font = ui_font_builtin_5();
    dsc->opa = UI_OPA_COVER;
}

void ui_image_draw_dsc_init(UiImageDrawDsc* dsc) {
    memset(dsc, 0, sizeof(*dsc));
    dsc->opa = UI_OPA_COVER;
}

// Buffer coordinates are screen coordinates with the buffer's origin at (x, y), so a layer
// covering only part of the screen is addressed like the display itself; the caller keeps (x, y)
// inside the buffer.
static inline uint8_t* px_ptr(UiDrawBuf* buf, UiCoord x, UiCoord y) {
    return buf->data + (uint32_t)(y - buf->y) * buf->stride + (uint32_t)(x - buf->x) * ui_draw_buf_bpp(buf->format);
}

// An Rgb888 pixel under colour `c` at alpha `a` (1..255).
static inline void blend_rgb888(uint8_t* p, UiColor c, uint32_t a) {
    // Full alpha replaces the pixel outright and skips the arithmetic.
    if(a == 255) {
        p[0] = c.blue;
        p[1] = c.green;
        p[2] = c.red;
        return;
    }
    // Linear mix of source and destination by alpha: c = 200, p = 100 and a = 128 give (25600 +
    // 12700) / 255 = 150.
    uint32_t na = 255 - a;
    p[0] = (uint8_t)ui_div255(c.blue * a + p[0] * na);
    p[1] = (uint8_t)ui_div255(c.green * a + p[1] * na);
    p[2] = (uint8_t)ui_div255(c.red * a + p[2] * na);
}

// An L8 pixel `d` under grey level `g` at alpha `a` (1..255).
static inline uint8_t blend_l8(uint32_t g, uint8_t d, uint32_t a) {
    return a == 255 ? (uint8_t)g : (uint8_t)ui_div255(g * a + d * (255 - a));
}

// Composites colour `c` at alpha `a` over a straight (not premultiplied) Argb8888 layer pixel, in
// b, g, r, a byte order.
static inline void over_argb(uint8_t* p, UiColor c, uint32_t a) {
    uint32_t da = p[3];
    // An opaque source or a fully transparent destination leaves only the source, stored with
    // alpha `a`.
    if(a >= 255 || da == 0) {
        p[0] = c.blue;
        p[1] = c.green;
        p[2] = c.red;
        p[3] = (uint8_t)a;
        return;
    }
    // The share of the old pixel that shows through: its alpha reduced by what the source covers.
    // With a = 128 and da = 255, keep = 127 and out_a = 255.
    uint32_t keep = ui_div255(da * (255 - a));
    uint32_t out_a = a + keep;
    // Dividing by out_a keeps the colour straight rather than premultiplied; out_a is at least a,
    // which is above zero here.
    p[0] = (uint8_t)((c.blue * a + p[0] * keep) / out_a);
    p[1] = (uint8_t)((c.green * a + p[1] * keep) / out_a);
    p[2] = (uint8_t)((c.red * a + p[2] * keep) / out_a);
    p[3] = (uint8_t)out_a;
}

// The solid-colour span: len pixels of one colour at opa, each also scaled by mask coverage when a
// mask is given; zero length or zero opa does nothing.
void ui_draw_blend_span(
    UiDrawBuf* buf, UiCoord x, UiCoord y, UiCoord len, UiColor color, UiOpa opa, const uint8_t* mask) {
    if(len <= 0 || opa == 0) return;
    uint8_t* p = px_ptr(buf, x, y);
    switch(buf->format) {
    case UiColorFormatRgb888:
        // Opaque with no mask: a plain store of the colour.
        if(!mask && opa == 255) {
            for(UiCoord i = 0; i < len; i++, p += 3) {
                p[0] = color.blue;
                p[1] = color.green;
                p[2] = color.red;
            }
            return;
        }
        for(UiCoord i = 0; i < len; i++, p += 3) {
            // Coverage times opacity; at opa 255 the mask is used as it is to save the division.
            uint32_t a = mask ? (opa == 255 ? mask[i] : ui_div255(mask[i] * opa)) : opa;
            if(a == 0) continue;
            blend_rgb888(p, color, a);
        }
        return;
    case UiColorFormatL8: {
        uint32_t g = ui_color_to_l8(color);
        if(!mask && opa == 255) {
            // One grey byte per pixel, so an opaque unmasked span is a memset.
            memset(p, (int)g, (size_t)len);
            return;
        }
        for(UiCoord i = 0; i < len; i++, p++) {
            uint32_t a = mask ? (opa == 255 ? mask[i] : ui_div255(mask[i] * opa)) : opa;
            if(a == 0) continue;
            *p = blend_l8(g, *p, a);
        }
        return;
    }
    case UiColorFormatArgb8888:
        for(UiCoord i = 0; i < len; i++, p += 4) {
            // Layer targets always go through over_argb so the layer's own alpha is built up.
            uint32_t a = mask ? ui_div255(mask[i] * opa) : opa;
            if(a == 0) continue;
            over_argb(p, color, a);
        }
        return;
    default:
        return;
    }
}

// Combines a source and a destination channel for the non-normal modes: additive saturates at 255
// (200 + 100 gives 255), subtractive stops at 0, multiply scales by d / 255.
static inline uint8_t blend_channel(uint32_t s, uint32_t d, UiBlendMode mode) {
    switch(mode) {
    case UiBlendModeAdditive:
        return (uint8_t)(s + d > 255 ? 255 : s + d);
    case UiBlendModeSubtractive:
        return (uint8_t)(d > s ? d - s : 0);
    case UiBlendModeMultiply:
        return (uint8_t)ui_div255(s * d);
    case UiBlendModeDifference:
        return (uint8_t)(s > d ? s - d : d - s);
    default:
        return (uint8_t)s;
    }
}

// The per-pixel span: colours and optional alphas per pixel, blended at opa in a blend mode; used
// by images, gradients and layer compositing.
void ui_draw_blend_span_px(UiDrawBuf* buf, UiCoord x, UiCoord y, UiCoord len, const UiColor* colors,
    const uint8_t* alphas, UiOpa opa, UiBlendMode mode) {
    if(len <= 0 || opa == 0) return;
    uint8_t* p = px_ptr(buf, x, y);
    if(mode == UiBlendModeNormal && buf->format == UiColorFormatRgb888) {
        // The common case (images and layers onto the front frame), kept tight.
        for(UiCoord i = 0; i < len; i++, p += 3) {
            uint32_t a = alphas ? (opa == 255 ? alphas[i] : ui_div255(alphas[i] * opa)) : opa;
            if(a == 0) continue;
            blend_rgb888(p, colors[i], a);
        }
        return;
    }
    if(mode == UiBlendModeNormal && buf->format == UiColorFormatL8) {
        for(UiCoord i = 0; i < len; i++, p++) {
            uint32_t a = alphas ? (opa == 255 ? alphas[i] : ui_div255(alphas[i] * opa)) : opa;
            if(a == 0) continue;
            uint32_t g = ui_color_to_l8(colors[i]);
            *p = blend_l8(g, *p, a);
        }
        return;
    }
    // The general path: non-normal modes on any target, and any mode onto Argb8888 layers.
    uint32_t bpp = ui_draw_buf_bpp(buf->format);
    for(UiCoord i = 0; i < len; i++, p += bpp) {
        uint32_t a = alphas ? (opa == 255 ? alphas[i] : ui_div255(alphas[i] * opa)) : opa;
        if(a == 0) continue;
        UiColor c = colors[i];
        if(buf->format == UiColorFormatL8) {
            uint32_t g = ui_color_to_l8(c);
            // The mode mixes source with destination first; the result is then blended in by
            // alpha, so zero alpha still leaves the pixel alone.
            if(mode != UiBlendModeNormal) g = blend_channel(g, *p, mode);
            *p = blend_l8(g, *p, a);
            continue;
        }
        if(mode != UiBlendModeNormal) {
            c.blue = blend_channel(c.blue, p[0], mode);
            c.green = blend_channel(c.green, p[1], mode);
            c.red = blend_channel(c.red, p[2], mode);
        }
        if(buf->format == UiColorFormatArgb8888) {
            over_argb(p, c, a);
        } else {
            blend_rgb888(p, c, a);
        }
    }
}

// Intersects the area with the context clip and with the bounds of the target buffer; false when
// nothing is left.
static bool clip_area(UiDrawCtx* ctx, const UiArea* area, UiArea* out) {
    UiArea buf_area = {ctx->buf->x, ctx->buf->y, ctx->buf->x + ctx->buf->width - 1, ctx->buf->y + ctx->buf->height - 1};
    UiArea tmp;
    return ui_area_intersect(&tmp, area, &ctx->clip) && ui_area_intersect(out, &tmp, &buf_area);
}

// Fills the clipped area row by row as unmasked solid spans.
void ui_draw_fill(UiDrawCtx* ctx, const UiArea* area, UiColor color, UiOpa opa) {
    UiArea c;
    if(opa == 0 || !clip_area(ctx, area, &c)) return;
    for(UiCoord y = c.y1; y <= c.y2; y++) ui_draw_blend_span(ctx->buf, c.x1, y, ui_area_width(&c), color, opa, nullptr);
}

void ui_draw_pixel(UiDrawCtx* ctx, UiCoord x, UiCoord y, UiColor color, UiOpa opa) {
    UiArea a = {x, y, x, y};
    ui_draw_fill(ctx, &a, color, opa);
}

// Coverage (0..255) of pixel (x, y) by a rounded rectangle, 4x4 samples in corners.
static uint8_t rrect_cov(const UiArea* a, UiCoord r, UiCoord x, UiCoord y) {
    // Pixels outside the rectangle have no coverage; a zero radius covers the whole rectangle.
    if(x < a->x1 || x > a->x2 || y < a->y1 || y > a->y2) return 0;
    if(r <= 0) return 255;
    UiCoord cx, cy;
    // A pixel is in a corner only if it lies within r of both an x edge and a y edge; otherwise it
    // is fully covered. Right and bottom centres sit one pixel further out so the corners mirror
    // the left and top ones.
    if(x < a->x1 + r)
        cx = a->x1 + r;
    else if(x > a->x2 - r)
        cx = a->x2 - r + 1;
    else
        return 255;
    if(y < a->y1 + r)
        cy = a->y1 + r;
    else if(y > a->y2 - r)
        cy = a->y2 - r + 1;
    else
        return 255;
    // Works in eighths of a pixel: samples at 1, 3, 5 and 7 eighths in each direction, tested
    // against the circle of radius r centred on (cx, cy).
    int32_t r8 = r * 8, count = 0;
    for(int32_t j = 0; j < 4; j++) {
        int32_t dy = y * 8 + 1 + 2 * j - cy * 8;
        for(int32_t i = 0; i < 4; i++) {
            int32_t dx = x * 8 + 1 + 2 * i - cx * 8;
            if(dx * dx + dy * dy <= r8 * r8) count++;
        }
    }
    // Sixteen samples map to 0..255. With r = 2, pixel (0, 0) of a rectangle at (0, 0) has 6
    // samples in the circle, giving 6 * 255 / 16 = 95.
    return (uint8_t)(count * 255 / 16);
}

// Colour and opacity of a gradient at pos along len pixels; with no stops it yields transparent
// black.
static void grad_color(const UiGradient* g, int32_t pos, int32_t len, UiColor* color, UiOpa* opa) {
    // Position as a fraction 0..255 of the length: pos 2 of 5 gives 2 * 255 / 4 = 127; a length of
    // one pixel is at 0.
    int32_t f = len > 1 ? pos * 255 / (len - 1) : 0;
    if(g->stop_count == 0) {
        *color = ui_color_black();
        *opa = 0;
        return;
    }
    const UiGradStop* s = g->stops;
    // Before the first stop, or with a single stop, the first stop's values hold.
    if(f <= s[0].frac || g->stop_count == 1) {
        *color = s[0].color;
        *opa = s[0].opa;
        return;
    }
    for(uint8_t i = 1; i < g->stop_count; i++) {
        if(f <= s[i].frac) {
            int32_t span = s[i].frac - s[i - 1].frac;
            // t is how far f has gone between the two stops, 0..255; stops sharing a fraction give
            // t = 255, the later stop's values.
            int32_t t = span > 0 ? (f - s[i - 1].frac) * 255 / span : 255;
            *color = ui_color_mix(s[i].color, s[i - 1].color, (UiOpa)t);
            *opa = (UiOpa)((s[i].opa * t + s[i - 1].opa * (255 - t)) / 255);
            return;
        }
    }
    *color = s[g->stop_count - 1].color;
    *opa = s[g->stop_count - 1].opa;
}

// Draws a filled, bordered, optionally rounded rectangle, one row at a time in the clipped area:
// background first (solid, horizontal or vertical gradient), then the border as a ring mask.
void ui_draw_rect(UiDrawCtx* ctx, const UiArea* area, const UiRectDsc* dsc) {
    UiArea c;
    if(!clip_area(ctx, area, &c)) return;
    UiCoord w = ui_area_width(area), h = ui_area_height(area);
    // Radius and border width are limited to half the shorter side, so opposite corners or borders
    // never overlap.
    UiCoord r = ui_min(dsc->radius, ui_min(w, h) / 2);
    UiCoord bw = ui_min(dsc->border_width, ui_min(w, h) / 2);
    UiArea inner = {area->x1 + bw, area->y1 + bw, area->x2 - bw, area->y2 - bw};
    // The inner edge of the border is rounded by what is left of the radius after the border
    // width.
    UiCoord ir = ui_max(0, r - bw);
    const UiGradient* grad = dsc->grad && dsc->grad->dir != UiGradDirNone ? dsc->grad : nullptr;
    UiCoord len = ui_area_width(&c);
    uint8_t mask_stack[UI_SPAN_MAX];
    UiColor colors_stack[UI_SPAN_MAX];
    uint8_t alphas_stack[UI_SPAN_MAX];
    // Spans longer than the stack buffers use heap memory, freed at the end.
    bool big = len > UI_SPAN_MAX;
    uint8_t* mask = big ? (uint8_t*)ui_malloc((size_t)len) : mask_stack;
    UiColor* colors = big ? (UiColor*)ui_malloc((size_t)len * sizeof(UiColor)) : colors_stack;
    uint8_t* alphas = big ? (uint8_t*)ui_malloc((size_t)len) : alphas_stack;
    // A horizontal gradient depends only on x, so its colours and alphas are computed once for
    // every row.
    if(grad && grad->dir == UiGradDirHor) {
        for(UiCoord i = 0; i < len; i++) {
            UiOpa o;
            grad_color(grad, c.x1 + i - area->x1, w, &colors[i], &o);
            alphas[i] = (uint8_t)ui_div255(o * dsc->bg_opa);
        }
    }
    for(UiCoord y = c.y1; y <= c.y2; y++) {
        // Only rows within r of the top or bottom edge can have partly covered corner pixels;
        // other rows are drawn without a mask.
        bool corner_row = r > 0 && (y < area->y1 + r || y > area->y2 - r);
        if(dsc->bg_opa > 0) {
            const uint8_t* m = nullptr;
            if(corner_row) {
                // Only the r columns at each end can be partly covered.
                for(UiCoord i = 0; i < len; i++) {
                    UiCoord x = c.x1 + i;
                    // Coverage is computed only at the ends of the row; the columns in between are
                    // fully covered.
                    mask[i] = (x < area->x1 + r || x > area->x2 - r) ? rrect_cov(area, r, x, y) : 255;
                }
                m = mask;
            }
            // The corner mask is multiplied into the gradient alphas, in a separate buffer so the
            // per-row-independent alphas stay intact for the next row.
            if(grad && grad->dir == UiGradDirHor) {
                if(m) {
                    uint8_t tmp[UI_SPAN_MAX];
                    uint8_t* t = big ? (uint8_t*)ui_malloc((size_t)len) : tmp;
                    for(UiCoord i = 0; i < len; i++) t[i] = (uint8_t)ui_div255(alphas[i] * m[i]);
                    ui_draw_blend_span_px(ctx->buf, c.x1, y, len, colors, t, 255, UiBlendModeNormal);
                    if(big) ui_free(t);
                } else {
                    ui_draw_blend_span_px(ctx->buf, c.x1, y, len, colors, alphas, 255, UiBlendModeNormal);
                }
            } else if(grad) {
                UiColor gc;
                UiOpa go;
                grad_color(grad, y - area->y1, h, &gc, &go);
                ui_draw_blend_span(ctx->buf, c.x1, y, len, gc, (UiOpa)ui_div255(go * dsc->bg_opa), m);
            } else {
                ui_draw_blend_span(ctx->buf, c.x1, y, len, dsc->bg_color, dsc->bg_opa, m);
            }
        }
        if(bw > 0 && dsc->border_opa > 0) {
            for(UiCoord i = 0; i < len; i++) {
                UiCoord x = c.x1 + i;
                // The border is the outer shape minus the inner one: outer * (255 - inner) / 255
                // gives full coverage between them and anti-aliased edges on both sides.
                uint32_t outer = rrect_cov(area, r, x, y);
                uint32_t in = inner.x1 <= inner.x2 && inner.y1 <= inner.y2 ? rrect_cov(&inner, ir, x, y) : 0;
                // When the border fills the rectangle the inner area is empty and contributes no
                // coverage.
                mask[i] = (uint8_t)ui_div255(outer * (255 - in));
            }
            ui_draw_blend_span(ctx->buf, c.x1, y, len, dsc->border_color, dsc->border_opa, mask);
        }
    }
    if(big) {
        ui_free(mask);
        ui_free(colors);
        ui_free(alphas);
    }
}

// Text.

static int hex_value(char ch) {
    if(ch >= '0' && ch <= '9') return ch - '0';
    if(ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if(ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// At text[i] == '#': the length of a recolour command ("#RRGGBB " opens, "#" closes
// an open one), or 0 when it is plain text.
uint32_t ui_text_recolor_cmd(const char* text, uint32_t i, uint32_t end, bool active, UiColor* color) {
    // Not at a '#': nothing to parse.
    if(text[i] != '#') return 0;
    // While a colour is open, any '#' closes it and is one character long.
    if(active) return 1;
    // An opening command needs eight characters within end: '#', six hex digits and a space. For
    // "#FF0000 red#" the first '#' gives length 8 with red, and the last '#' closes it.
    if(i + 7 >= end) return 0;
    int v[6];
    for(int k = 0; k < 6; k++) {
        v[k] = hex_value(text[i + 1 + k]);
        if(v[k] < 0) return 0;
    }
    if(text[i + 7] != ' ') return 0;
    if(color)
        *color = ui_color_make((uint8_t)(v[0] * 16 + v[1]), (uint8_t)(v[2] * 16 + v[3]), (uint8_t)(v[4] * 16 + v[5]));
    return 8;
}

// Draws one glyph with its top-left corner at (gx, gy), using its 8-bit coverage bitmap of box_w
// bytes per row as the mask.
static void draw_glyph(UiDrawCtx* ctx, const UiGlyphDsc* g, UiCoord gx, UiCoord gy, UiColor color, UiOpa opa) {
    if(g->box_w == 0 || g->box_h == 0) return;
    UiArea box = {gx, gy, gx + g->box_w - 1, gy + g->box_h - 1};
    UiArea c;
    if(!clip_area(ctx, &box, &c)) return;
    const uint8_t* bitmap = g->resolved->get_glyph_bitmap(g->resolved, g);
    if(!bitmap) return;
    UiCoord w = ui_area_width(&c);
    // Starts the bitmap at the clipped corner, so glyphs cut by the clip are read from the right
    // offset.
    const uint8_t* row = bitmap + (uint32_t)(c.y1 - gy) * g->box_w + (uint32_t)(c.x1 - gx);
    UiDrawBuf* buf = ctx->buf;
    // The opaque case on display formats is blended inline; any other opacity or a layer target
    // goes through masked spans.
    if(opa == 255 && (buf->format == UiColorFormatL8 || buf->format == UiColorFormatRgb888)) {
        // Glyphs are many and small: blend the whole box here rather than row by row.
        uint32_t bpp = buf->format == UiColorFormatL8 ? 1 : 3;
        uint8_t gray = ui_color_to_l8(color);
        uint8_t* line = px_ptr(buf, c.x1, c.y1);
        for(UiCoord y = c.y1; y <= c.y2; y++, row += g->box_w, line += buf->stride) {
            uint8_t* p = line;
            for(UiCoord i = 0; i < w; i++, p += bpp) {
                uint32_t a = row[i];
                if(a == 0) continue;
                if(bpp == 1) {
                    *p = blend_l8(gray, *p, a);
                } else {
                    blend_rgb888(p, color, a);
                }
            }
        }
        return;
    }
    for(UiCoord y = c.y1; y <= c.y2; y++, row += g->box_w) ui_draw_blend_span(buf, c.x1, y, w, color, opa, row);
}

// Draws one line of text and returns the pen position after it; with a null ctx it only measures.
// The recolour colour and state go in and come back through the two pointers so they carry over
// between lines.
UiCoord ui_draw_text_line(UiDrawCtx* ctx, UiCoord x, UiCoord y, const char* text, uint32_t length, const UiTextDsc* dsc,
    UiColor* recolor_state, bool* recolor_active) {
    const UiFont* font = dsc->font ? dsc->font : ui_font_builtin_5();
    // The baseline lies base_line above the bottom of the line box, and glyphs are placed from it.
    UiCoord baseline = y + font->line_height - font->base_line;
    UiCoord pen = x;
    uint32_t i = 0;
    // With no state passed the line starts in the text colour, with no recolour open.
    UiColor rc = recolor_state ? *recolor_state : dsc->color;
    bool active = recolor_active ? *recolor_active : false;
    while(i < length) {
        if(dsc->recolor && text[i] == '#') {
            UiColor nc;
            uint32_t n = ui_text_recolor_cmd(text, i, length, active, &nc);
            if(n > 0) {
                if(active) {
                    active = false;
                } else {
                    active = true;
                    rc = nc;
                }
                i += n;
                continue;
            }
        }
        uint32_t letter = ui_utf8_next(text, &i);
        // Line breaks take no space within a line.
        if(letter == '\n' || letter == '\r') continue;
        // The following code point, or 0 at the end, goes to the font lookup with the current
        // letter.
        uint32_t next = 0;
        if(i < length) {
            uint32_t j = i;
            next = ui_utf8_next(text, &j);
        }
        UiGlyphDsc g;
        if(!ui_font_get_glyph_dsc(font, &g, letter, next)) continue;
        if(ctx) {
            // The glyph box sits ofs_y above the baseline, so its top row is box_h higher still.
            UiCoord gy = baseline - g.ofs_y - g.box_h;
            draw_glyph(ctx, &g, pen + g.ofs_x, gy, active ? rc : dsc->color, dsc->opa);
        }
        // Letters the font does not have are skipped without advancing the pen.
        pen += g.adv_w + dsc->letter_space;
    }
    if(recolor_state) *recolor_state = rc;
    if(recolor_active) *recolor_active = active;
    return pen;
}

// Splits the text at '\n' and draws each line in the area, shifted by the scroll offsets; a
// recolour opened on one line continues on the next.
void ui_draw_text(UiDrawCtx* ctx, const UiArea* area, const char* text, const UiTextDsc* dsc) {
    const UiFont* font = dsc->font ? dsc->font : ui_font_builtin_5();
    UiTextStyle ts = {font, dsc->letter_space, dsc->line_space, dsc->recolor};
    UiCoord y = area->y1 - dsc->offset_y;
    UiColor rc = dsc->color;
    bool active = false;
    const char* line = text;
    while(true) {
        const char* nl = strchr(line, '\n');
        uint32_t len = nl ? (uint32_t)(nl - line) : (uint32_t)strlen(line);
        UiCoord x = area->x1 - dsc->offset_x;
        if(dsc->align == UiTextAlignCenter || dsc->align == UiTextAlignRight) {
            UiCoord lw = ui_text_get_width(line, len, &ts);
            UiCoord aw = ui_area_width(area);
            x += dsc->align == UiTextAlignCenter ? (aw - lw) / 2 : aw - lw;
        }
        ui_draw_text_line(ctx, x, y, line, len, dsc, &rc, &active);
        if(!nl) break;
        line = nl + 1;
        // Lines are line_height plus line_space apart.
        y += font->line_height + dsc->line_space;
    }
}

// Images.

static void fetch_row(const UiImageDsc* img, UiCoord ix, UiCoord iy, UiCoord len, UiColor* colors, uint8_t* alphas) {
    // Reads len pixels of image row iy from column ix as colours and alphas; columns past the
    // width wrap around, so the row can be tiled.
    const uint8_t* row = img->data + (uint32_t)iy * img->stride;
    switch(img->format) {
    case UiColorFormatRgb888:
        for(UiCoord i = 0; i < len; i++) {
            UiCoord x = ix + i;
            // The wrap keeps every read inside the row, even for a span longer than the image is
            // wide.
            if(x >= img->width) x %= img->width;
            const uint8_t* p = row + x * 3;
            colors[i].blue = p[0];
            colors[i].green = p[1];
            colors[i].red = p[2];
            alphas[i] = 255;
        }
        return;
    case UiColorFormatArgb8888:
    case UiColorFormatXrgb8888:
        for(UiCoord i = 0; i < len; i++) {
            UiCoord x = ix + i;
            if(x >= img->width) x %= img->width;
            const uint8_t* p = row + x * 4;
            colors[i].blue = p[0];
            colors[i].green = p[1];
            colors[i].red = p[2];
            alphas[i] = img->format == UiColorFormatArgb8888 ? p[3] : 255;
        }
        return;
    case UiColorFormatL8:
        for(UiCoord i = 0; i < len; i++) {
            UiCoord x = ix + i;
            if(x >= img->width) x %= img->width;
            colors[i].blue = colors[i].green = colors[i].red = row[x];
            alphas[i] = 255;
        }
        return;
    case UiColorFormatA8:
        for(UiCoord i = 0; i < len; i++) {
            UiCoord x = ix + i;
            if(x >= img->width) x %= img->width;
            // Alpha-only pixels carry no colour; ui_draw_image colours them with the recolour.
            colors[i] = ui_color_black();
            alphas[i] = row[x];
        }
        return;
    default:
        // Any other format is read one pixel at a time through ui_image_get_px.
        for(UiCoord i = 0; i < len; i++) {
            UiOpa o;
            ui_image_get_px(img, (ix + i) % img->width, iy, &colors[i], &o);
            alphas[i] = o;
        }
        return;
    }
}

static bool is_alpha_only(UiColorFormat f) {
    return f == UiColorFormatA1 || f == UiColorFormatA2 || f == UiColorFormatA4 || f == UiColorFormatA8;
}

// Draws the image over the area, tiled when the area is larger, in chunks of at most UI_SPAN_MAX
// pixels; a missing or empty image or zero opacity draws nothing.
void ui_draw_image(UiDrawCtx* ctx, const UiArea* area, const UiImageDsc* img, const UiImageDrawDsc* dsc) {
    if(!img || !img->data || img->width <= 0 || img->height <= 0 || dsc->opa == 0) return;
    UiArea c;
    if(!clip_area(ctx, area, &c)) return;
    bool alpha_only = is_alpha_only(img->format);
    UiColor colors[UI_SPAN_MAX];
    uint8_t alphas[UI_SPAN_MAX];
    for(UiCoord y = c.y1; y <= c.y2; y++) {
        // Row and column are taken modulo the image size from the area's corner, which repeats the
        // image across the area.
        UiCoord iy = (y - area->y1) % img->height;
        for(UiCoord x0 = c.x1; x0 <= c.x2; x0 += UI_SPAN_MAX) {
            UiCoord len = ui_min(UI_SPAN_MAX, c.x2 - x0 + 1);
            UiCoord ix = (x0 - area->x1) % img->width;
            fetch_row(img, ix, iy, len, colors, alphas);
            // Alpha-only images are the recolour colour through their alphas, the same way glyphs
            // are drawn.
            if(alpha_only) {
                // One colour through a coverage mask: the same path as glyphs.
                ui_draw_blend_span(ctx->buf, x0, y, len, dsc->recolor, dsc->opa, alphas);
                continue;
            }
            // Otherwise the recolour is mixed into each pixel by recolor_opa before blending.
            if(dsc->recolor_opa > 0) {
                for(UiCoord i = 0; i < len; i++) colors[i] = ui_color_mix(dsc->recolor, colors[i], dsc->recolor_opa);
            }
            ui_draw_blend_span_px(ctx->buf, x0, y, len, colors, alphas, dsc->opa, UiBlendModeNormal);
        }
    }
}

// Layers.

void ui_draw_layer_begin(UiDrawCtx* parent, const UiArea* area, UiDrawBuf* layer, UiDrawCtx* layer_ctx) {
    // Starts an Argb8888 layer covering the part of the area visible in the parent, with its own
    // context whose clip is that part; drawing into layer_ctx then uses the same screen
    // coordinates as the parent.
    UiArea c;
    memset(layer, 0, sizeof(*layer));
    layer->format = UiColorFormatArgb8888;
    // Nothing visible gives an empty area of width zero.
    if(!clip_area(parent, area, &c)) {
        c = *area;
        c.x2 = c.x1 - 1; // empty
    }
    layer->x = c.x1;
    layer->y = c.y1;
    layer->width = ui_max(0, ui_area_width(&c));
    layer->height = ui_max(0, ui_area_height(&c));
    // Four bytes per pixel with no padding; the buffer starts zeroed, which is fully transparent.
    layer->stride = (uint32_t)layer->width * 4;
    if(layer->width > 0 && layer->height > 0) {
        layer->data = (uint8_t*)ui_calloc((size_t)layer->stride * layer->height, 1);
    }
    layer_ctx->buf = layer;
    layer_ctx->clip = c;
    // An empty layer gets no buffer and an empty clip, so every draw into it stops at clip_area.
    if(layer->width == 0 || layer->height == 0) layer_ctx->clip.x2 = layer_ctx->clip.x1 - 1;
}

// Composites the layer onto the parent at opa in the blend mode, in chunks of UI_SPAN_MAX pixels,
// then frees its buffer; a layer without a buffer is left as it is.
void ui_draw_layer_end(UiDrawCtx* parent, UiDrawBuf* layer, UiOpa opa, UiBlendMode mode) {
    if(!layer->data) return;
    UiColor colors[UI_SPAN_MAX];
    uint8_t alphas[UI_SPAN_MAX];
    for(UiCoord y = 0; y < layer->height; y++) {
        for(UiCoord x0 = 0; x0 < layer->width; x0 += UI_SPAN_MAX) {
            UiCoord len = ui_min(UI_SPAN_MAX, layer->width - x0);
            // Converts a chunk of layer pixels into the colour and alpha arrays
            // ui_draw_blend_span_px takes.
            const uint8_t* p = layer->data + (uint32_t)y * layer->stride + (uint32_t)x0 * 4;
            for(UiCoord i = 0; i < len; i++, p += 4) {
                colors[i].blue = p[0];
                colors[i].green = p[1];
                colors[i].red = p[2];
                alphas[i] = p[3];
            }
            // Layer pixel (x0, y) goes back to its screen position, offset by the layer's origin.
            ui_draw_blend_span_px(parent->buf, layer->x + x0, layer->y + y, len, colors, alphas, opa, mode);
        }
    }
    // Clearing data after freeing makes a second call to end do nothing.
    ui_free(layer->data);
    layer->data = nullptr;
}
