// Canvas and bar objects of ui_kit.
#include "ui_kit/ui_internal.h"

// The UiObj comes first so the class callbacks can cast a UiObj* to UiCanvas*; dsc describes the
// caller's pixel buffer.
typedef struct {
    UiObj obj;
    UiImageDsc dsc;
} UiCanvas;

static void canvas_content_size(UiObj* obj, UiCoord* w, UiCoord* h) {
    UiCanvas* c = (UiCanvas*)obj;
    *w = c->dsc.width;
    *h = c->dsc.height;
}

// Draws the buffer from the content area's top-left, clipped to the content area, so a larger
// buffer is cut: content at (10,20) with a 30x40 buffer gives the area (10,20)-(39,59).
static void canvas_draw(UiObj* obj, UiDrawCtx* ctx) {
    UiCanvas* c = (UiCanvas*)obj;
    if(!c->dsc.data) return;
    UiArea content;
    ui_obj_get_content_area(obj, &content);
    UiDrawCtx cc = *ctx;
    if(!ui_area_intersect(&cc.clip, &ctx->clip, &content)) return;
    UiArea area = {content.x1, content.y1, content.x1 + c->dsc.width - 1, content.y1 + c->dsc.height - 1};
    UiImageDrawDsc d;
    ui_image_draw_dsc_init(&d);
    d.opa = (UiOpa)ui_obj_style_num(obj, UiPartMain, UiStylePropImageOpa);
    ui_draw_image(&cc, &area, &c->dsc, &d);
}

const UiObjClass ui_canvas_class = {
    &ui_obj_class,
    "canvas",
    sizeof(UiCanvas),
    nullptr,
    nullptr,
    canvas_draw,
    canvas_content_size,
    nullptr,
    nullptr,
};

UiObj* ui_canvas_create(UiObj* parent) {
    return ui_obj_class_create_obj(&ui_canvas_class, parent);
}

static UiCanvas* as_canvas(const UiObj* obj) {
    ui_check(obj && ui_obj_has_class(obj, &ui_canvas_class));
    return (UiCanvas*)obj;
}

// Rows are packed, so a 100x50 Rgb888 buffer gets stride 300 and data_size 15000. The layout is
// marked invalid because the content size may change.
void ui_canvas_set_buffer(UiObj* obj, uint8_t* buffer, UiCoord width, UiCoord height, UiColorFormat format) {
    ui_check(format == UiColorFormatRgb888 || format == UiColorFormatArgb8888);
    UiCanvas* c = as_canvas(obj);
    c->dsc.format = format;
    c->dsc.width = width;
    c->dsc.height = height;
    c->dsc.stride = (uint32_t)width * (format == UiColorFormatRgb888 ? 3 : 4);
    c->dsc.data = buffer;
    c->dsc.data_size = c->dsc.stride * (uint32_t)height;
    obj->display->layout_invalid = true;
    ui_obj_invalidate(obj);
}

const UiImageDsc* ui_canvas_get_image(const UiObj* obj) {
    return &as_canvas(obj)->dsc;
}

// Targets the canvas buffer itself at origin (0,0), clipped to the whole buffer; the returned
// context points at buf, which must outlive it.
static UiDrawCtx canvas_ctx(UiCanvas* c, UiDrawBuf* buf) {
    buf->format = c->dsc.format;
    buf->x = 0;
    buf->y = 0;
    buf->width = c->dsc.width;
    buf->height = c->dsc.height;
    buf->stride = c->dsc.stride;
    buf->data = (uint8_t*)c->dsc.data;
    UiDrawCtx ctx;
    ctx.buf = buf;
    ctx.clip.x1 = 0;
    ctx.clip.y1 = 0;
    ctx.clip.x2 = c->dsc.width - 1;
    ctx.clip.y2 = c->dsc.height - 1;
    return ctx;
}

// Out-of-range coordinates or a missing buffer are ignored. Bytes per pixel come from stride/width
// (3 or 4), so x=2, y=1 on a 100-wide Rgb888 buffer lands at byte 306. opa is dropped on Rgb888.
void ui_canvas_set_px(UiObj* obj, UiCoord x, UiCoord y, UiColor color, UiOpa opa) {
    UiCanvas* c = as_canvas(obj);
    if(!c->dsc.data || x < 0 || y < 0 || x >= c->dsc.width || y >= c->dsc.height) return;
    uint8_t* p =
        (uint8_t*)c->dsc.data + (uint32_t)y * c->dsc.stride + (uint32_t)x * (c->dsc.stride / (uint32_t)c->dsc.width);
    // Setting a pixel replaces it (with its opacity on Argb8888), as a canvas should.
    p[0] = color.blue;
    p[1] = color.green;
    p[2] = color.red;
    if(c->dsc.format == UiColorFormatArgb8888) p[3] = opa;
}

void ui_canvas_get_px(const UiObj* obj, UiCoord x, UiCoord y, UiColor* color, UiOpa* opa) {
    ui_image_get_px(&as_canvas(obj)->dsc, x, y, color, opa);
}

// Each pixel goes through ui_canvas_set_px, so it is replaced, not blended.
void ui_canvas_fill_bg(UiObj* obj, UiColor color, UiOpa opa) {
    UiCanvas* c = as_canvas(obj);
    for(UiCoord y = 0; y < c->dsc.height; y++) {
        for(UiCoord x = 0; x < c->dsc.width; x++) ui_canvas_set_px(obj, x, y, color, opa);
    }
}

void ui_canvas_draw_line(UiObj* obj, UiPoint from, UiPoint to, UiCoord width, UiColor color, UiOpa opa) {
    UiCanvas* c = as_canvas(obj);
    if(!c->dsc.data || width <= 0) return;
    UiDrawBuf buf;
    UiDrawCtx ctx = canvas_ctx(c, &buf);
    // Bresenham over the centre line; each point stamps a width x width square
    // centred on it (so a horizontal or vertical line is exactly width thick).
    int32_t dx = to.x > from.x ? to.x - from.x : from.x - to.x;
    // dy stays negative so err = dx + dy; a step moves x when e2 >= dy and y when e2 <= dx. For
    // example, (0,0) to (3,1) stamps (0,0), (1,0), (2,1) and (3,1).
    int32_t dy = -(to.y > from.y ? to.y - from.y : from.y - to.y);
    int32_t sx = from.x < to.x ? 1 : -1, sy = from.y < to.y ? 1 : -1;
    int32_t err = dx + dy;
    int32_t x = from.x, y = from.y;
    // Width 3 spans 1 pixel on each side; width 4 spans 1 before and 2 after, so an even width
    // puts its extra pixel to the right and below.
    UiCoord lo = (width - 1) / 2, hi = width / 2;
    while(true) {
        UiArea a = {x - lo, y - lo, x + hi, y + hi};
        ui_draw_fill(&ctx, &a, color, opa);
        if(x == to.x && y == to.y) break;
        int32_t e2 = 2 * err;
        if(e2 >= dy) {
            err += dy;
            x += sx;
        }
        if(e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
}

// The area is inclusive: x=5, w=10 covers columns 5 to 14.
void ui_canvas_draw_rect(UiObj* obj, UiCoord x, UiCoord y, UiCoord w, UiCoord h, UiColor fill, UiOpa fill_opa,
    UiColor border, UiCoord border_width) {
    UiCanvas* c = as_canvas(obj);
    if(!c->dsc.data || w <= 0 || h <= 0) return;
    UiDrawBuf buf;
    UiDrawCtx ctx = canvas_ctx(c, &buf);
    UiRectDsc d;
    ui_rect_dsc_init(&d);
    d.bg_color = fill;
    d.bg_opa = fill_opa;
    d.border_color = border;
    d.border_width = border_width;
    UiArea a = {x, y, x + w - 1, y + h - 1};
    ui_draw_rect(&ctx, &a, &d);
}

// Bar.

typedef struct {
    // value is the target, kept within min..max by the setters; shown lags behind it while an
    // animation runs.
    UiObj obj;
    int32_t min, max, value;
    int32_t shown; // the value drawn (animated towards value)
} UiBar;

static void bar_constructor(UiObj* obj) {
    UiBar* b = (UiBar*)obj;
    b->max = 100;
}

// Fills the indicator from the content area's left edge in proportion to shown: width 200, range
// 0..100 and shown 25 give 200*25/100 = 50 px. The product is done in 64 bits; an empty range or
// empty content draws nothing, which also avoids dividing by zero.
static void bar_draw(UiObj* obj, UiDrawCtx* ctx) {
    UiBar* b = (UiBar*)obj;
    UiArea content;
    ui_obj_get_content_area(obj, &content);
    UiCoord cw = ui_area_width(&content);
    if(cw <= 0 || b->max <= b->min) return;
    int32_t v = ui_clamp(b->shown, b->min, b->max);
    UiCoord w = (UiCoord)((int64_t)cw * (v - b->min) / (b->max - b->min));
    if(w <= 0) return;
    UiArea ind = content;
    ind.x2 = content.x1 + w - 1;
    UiRectDsc d;
    ui_rect_dsc_init(&d);
    d.bg_color = ui_obj_style_color(obj, UiPartIndicator, UiStylePropBgColor);
    d.bg_opa = (UiOpa)ui_obj_style_num(obj, UiPartIndicator, UiStylePropBgOpa);
    d.grad = (const UiGradient*)ui_obj_style_ptr(obj, UiPartIndicator, UiStylePropBgGrad);
    d.radius = ui_obj_style_num(obj, UiPartIndicator, UiStylePropRadius);
    ui_draw_rect(ctx, &ind, &d);
}

const UiObjClass ui_bar_class = {
    &ui_obj_class,
    "bar",
    sizeof(UiBar),
    bar_constructor,
    nullptr,
    bar_draw,
    nullptr,
    nullptr,
    nullptr,
};

UiObj* ui_bar_create(UiObj* parent) {
    return ui_obj_class_create_obj(&ui_bar_class, parent);
}

static UiBar* as_bar(const UiObj* obj) {
    ui_check(obj && ui_obj_has_class(obj, &ui_bar_class));
    return (UiBar*)obj;
}

// A value outside the new range is clamped, and shown jumps there without animation.
void ui_bar_set_range(UiObj* obj, int32_t min, int32_t max) {
    UiBar* b = as_bar(obj);
    b->min = min;
    b->max = max;
    b->value = ui_clamp(b->value, min, max);
    b->shown = b->value;
    ui_obj_invalidate(obj);
}

// Animation step: var is the UiBar, and every step invalidates the bar so it redraws.
static void bar_exec(void* var, int32_t v) {
    UiBar* b = (UiBar*)var;
    b->shown = v;
    ui_obj_invalidate(&b->obj);
}

// value changes at once, so ui_bar_get_value returns the target even mid-animation. Without
// animation, any running animation for this bar is deleted so it cannot overwrite shown; otherwise
// the animation starts from the current shown.
void ui_bar_set_value(UiObj* obj, int32_t value, UiAnimEnable anim) {
    UiBar* b = as_bar(obj);
    value = ui_clamp(value, b->min, b->max);
    b->value = value;
    uint32_t duration = (uint32_t)ui_obj_style_num(obj, UiPartMain, UiStylePropAnimDuration);
    if(anim == UiAnimOff || duration == 0) {
        ui_anim_delete(b, bar_exec);
        bar_exec(b, value);
        return;
    }
    UiAnim a;
    ui_anim_init(&a);
    a.var = b;
    a.owner = obj;
    a.exec_cb = bar_exec;
    a.start_value = b->shown;
    a.end_value = value;
    a.duration_ms = duration;
    ui_anim_start(&a);
}

int32_t ui_bar_get_value(const UiObj* obj) {
    return as_bar(obj)->value;
}
