// Displays of ui_kit: the layer roots, the screens, and whole-frame rendering in
// direct mode into the display's one buffer, then the flush.
#include "ui_kit/ui_internal.h"

// Creates the parentless root while d is the default display, then restores the previous default
// so that creating on a second display does not change it.
static UiObj* make_root(UiDisplay* d) {
    UiDisplay* saved = ui_ctx.default_display;
    ui_ctx.default_display = d;
    UiObj* root = ui_obj_create(nullptr);
    ui_ctx.default_display = saved;
    return root;
}

// A later root refills any layer slot emptied by ui_display_remove_root; screens beyond
// UI_MAX_SCREENS stop at ui_check.
void ui_display_add_root(UiDisplay* d, UiObj* root) {
    // Layer roots are created first and kept in their own fields; screens go to the list.
    if(!d->layer_bottom) {
        d->layer_bottom = root;
    } else if(!d->layer_top) {
        d->layer_top = root;
    } else if(!d->layer_sys) {
        d->layer_sys = root;
    } else {
        ui_check(d->screen_count < UI_MAX_SCREENS);
        d->screens[d->screen_count++] = root;
    }
}

// Screens shift down to keep their order; removing the active screen leaves none, and
// ui_display_refresh then draws only the layers.
void ui_display_remove_root(UiDisplay* d, UiObj* root) {
    if(d->layer_bottom == root) d->layer_bottom = nullptr;
    if(d->layer_top == root) d->layer_top = nullptr;
    if(d->layer_sys == root) d->layer_sys = nullptr;
    for(uint32_t i = 0; i < d->screen_count; i++) {
        if(d->screens[i] == root) {
            memmove(&d->screens[i], &d->screens[i + 1], (d->screen_count - i - 1) * sizeof(UiObj*));
            d->screen_count--;
            break;
        }
    }
    if(d->screen_active == root) d->screen_active = nullptr;
}

// The buffer must hold width*height*bpp bytes, for example 230400 for 320x240 at 3 bytes per
// pixel; it stays the caller's and is not freed by ui_display_delete. The first display becomes
// the default.
UiDisplay* ui_display_create(UiCoord width, UiCoord height, UiColorFormat format, uint8_t* buffer, size_t buffer_size) {
    ui_check(ui_ctx.initialized);
    ui_check(format == UiColorFormatRgb888 || format == UiColorFormatL8);
    ui_check(width > 0 && height > 0);
    ui_check(buffer != nullptr && buffer_size >= (size_t)width * height * ui_draw_buf_bpp(format));
    ui_check(ui_ctx.display_count < UI_MAX_DISPLAYS);
    UiDisplay* d = (UiDisplay*)ui_calloc(1, sizeof(UiDisplay));
    d->width = width;
    d->height = height;
    d->format = format;
    d->buffer = buffer;
    d->buffer_size = buffer_size;
    d->bg_color = ui_color_black();
    ui_ctx.displays[ui_ctx.display_count++] = d;
    if(!ui_ctx.default_display) ui_ctx.default_display = d;
    make_root(d); // bottom
    make_root(d); // top
    make_root(d); // sys
    // Created after the three layers, so it lands in the screen list and becomes the first active
    // screen.
    d->screen_active = make_root(d);
    memset(buffer, 0, (size_t)width * height * ui_draw_buf_bpp(format));
    // Both flags are set so the first ui_timer_handler lays out and renders a full frame.
    d->invalid = true;
    d->layout_invalid = true;
    return d;
}

void ui_display_delete(UiDisplay* d) {
    if(!d) return;
    while(d->screen_count > 0) ui_obj_delete(d->screens[d->screen_count - 1]);
    if(d->layer_sys) ui_obj_delete(d->layer_sys);
    if(d->layer_top) ui_obj_delete(d->layer_top);
    if(d->layer_bottom) ui_obj_delete(d->layer_bottom);
    for(uint32_t i = 0; i < ui_ctx.display_count; i++) {
        if(ui_ctx.displays[i] == d) {
            memmove(&ui_ctx.displays[i], &ui_ctx.displays[i + 1], (ui_ctx.display_count - i - 1) * sizeof(UiDisplay*));
            ui_ctx.display_count--;
            break;
        }
    }
    // The default moves to the first remaining display, or null when none is left.
    if(ui_ctx.default_display == d) ui_ctx.default_display = ui_ctx.display_count ? ui_ctx.displays[0] : nullptr;
    ui_free(d);
}

UiDisplay* ui_display_get_default(void) {
    return ui_ctx.default_display;
}

void ui_display_set_default(UiDisplay* display) {
    ui_ctx.default_display = display;
}

UiCoord ui_display_get_width(const UiDisplay* d) {
    return d->width;
}

UiCoord ui_display_get_height(const UiDisplay* d) {
    return d->height;
}

UiColorFormat ui_display_get_color_format(const UiDisplay* d) {
    return d->format;
}

const uint8_t* ui_display_get_buffer(const UiDisplay* d, size_t* size) {
    if(size) *size = (size_t)d->width * d->height * ui_draw_buf_bpp(d->format);
    return d->buffer;
}

void ui_display_set_flush_callback(UiDisplay* d, UiFlushCallback callback, void* context) {
    d->flush_cb = callback;
    d->flush_ctx = context;
}

// Until the owner calls this, ui_display_refresh skips the display even when it is invalid.
void ui_display_flush_ready(UiDisplay* d) {
    d->flushing = false;
}

bool ui_display_is_flushing(const UiDisplay* d) {
    return d->flushing;
}

void ui_display_set_rendered_callback(UiDisplay* d, UiDisplayCallback callback, void* context) {
    d->rendered_cb = callback;
    d->rendered_ctx = context;
}

void ui_display_set_obj_created_callback(UiDisplay* d, UiObjCreatedCallback callback, void* context) {
    d->created_cb = callback;
    d->created_ctx = context;
}

void ui_display_set_theme(UiDisplay* d, UiObjCreatedCallback apply_cb, void* context) {
    d->theme_cb = apply_cb;
    d->theme_ctx = context;
}

void ui_display_set_bg_color(UiDisplay* d, UiColor color) {
    d->bg_color = color;
    d->invalid = true;
}

void ui_display_set_user_data(UiDisplay* d, void* user_data) {
    d->user_data = user_data;
}

void* ui_display_get_user_data(const UiDisplay* d) {
    return d->user_data;
}

UiObj* ui_display_get_screen_active(const UiDisplay* d) {
    return d->screen_active;
}

UiObj* ui_display_get_layer_bottom(const UiDisplay* d) {
    return d->layer_bottom;
}

UiObj* ui_display_get_layer_top(const UiDisplay* d) {
    return d->layer_top;
}

UiObj* ui_display_get_layer_sys(const UiDisplay* d) {
    return d->layer_sys;
}

UiObj* ui_screen_create(UiDisplay* d) {
    return make_root(d);
}

// Only a parentless object can be loaded; the previous screen is kept, not deleted.
void ui_screen_load(UiObj* screen) {
    ui_check(screen->parent == nullptr);
    screen->display->screen_active = screen;
    screen->display->invalid = true;
    screen->display->layout_invalid = true;
}

void ui_display_invalidate(UiDisplay* d) {
    d->invalid = true;
}

bool ui_display_is_invalid(const UiDisplay* d) {
    return d->invalid;
}

uint32_t ui_display_get_render_count(const UiDisplay* d) {
    return d->render_count;
}

// Walks up the base classes and returns the first one with a draw hook, so only one draw hook runs
// and a subclass without its own uses its base's.
static const UiObjClass* find_draw_class(const UiObj* obj) {
    for(const UiObjClass* k = obj->klass; k; k = k->base_class) {
        if(k->draw_cb) return k;
    }
    return nullptr;
}

void ui_obj_draw_tree(UiObj* obj, UiDrawCtx* ctx) {
    // A hidden object skips its whole subtree; an object outside the clip is skipped unless its
    // overflow is visible, and opacity 0 also skips it.
    if(obj->flags & UiObjFlagHidden) return;
    UiArea vis;
    bool overflow = obj->flags & UiObjFlagOverflowVisible;
    if(!ui_area_intersect(&vis, &obj->coords, &ctx->clip) && !overflow) return;
    UiOpa opa = (UiOpa)ui_obj_style_num(obj, UiPartMain, UiStylePropOpa);
    if(opa == 0) return;
    UiBlendMode mode = (UiBlendMode)ui_obj_style_num(obj, UiPartMain, UiStylePropBlendMode);
    // Partial opacity or a non-normal blend draws the object and its subtree into a layer that is
    // composited at the end; with overflow visible, the layer covers the whole clip so children
    // outside the object are kept.
    bool use_layer = opa < 255 || mode != UiBlendModeNormal;
    UiDrawBuf layer;
    UiDrawCtx layer_ctx;
    UiDrawCtx* target = ctx;
    if(use_layer) {
        ui_draw_layer_begin(ctx, overflow ? &ctx->clip : &obj->coords, &layer, &layer_ctx);
        target = &layer_ctx;
    }

    UiRectDsc rect;
    ui_rect_dsc_init(&rect);
    rect.bg_opa = (UiOpa)ui_obj_style_num(obj, UiPartMain, UiStylePropBgOpa);
    rect.border_width = ui_obj_style_num(obj, UiPartMain, UiStylePropBorderWidth);
    // The other background and border styles are read only when something will be drawn.
    if(rect.bg_opa > 0 || rect.border_width > 0) {
        rect.bg_color = ui_obj_style_color(obj, UiPartMain, UiStylePropBgColor);
        rect.grad = (const UiGradient*)ui_obj_style_ptr(obj, UiPartMain, UiStylePropBgGrad);
        rect.radius = ui_obj_style_num(obj, UiPartMain, UiStylePropRadius);
        rect.border_color = ui_obj_style_color(obj, UiPartMain, UiStylePropBorderColor);
        rect.border_opa = (UiOpa)ui_obj_style_num(obj, UiPartMain, UiStylePropBorderOpa);
        ui_draw_rect(target, &obj->coords, &rect);
    }
    const UiObjClass* k = find_draw_class(obj);
    if(k) k->draw_cb(obj, target);

    if(obj->child_count > 0) {
        UiDrawCtx child_ctx = *target;
        // Without overflow, children are clipped to the object; when the two do not meet, x2 = x1
        // - 1 makes the clip empty and the children are skipped. Later children draw over earlier
        // ones.
        if(!overflow && !ui_area_intersect(&child_ctx.clip, &target->clip, &obj->coords)) {
            child_ctx.clip.x2 = child_ctx.clip.x1 - 1;
        }
        if(child_ctx.clip.x1 <= child_ctx.clip.x2) {
            for(uint32_t i = 0; i < obj->child_count; i++) ui_obj_draw_tree(obj->children[i], &child_ctx);
        }
    }
    // The scrollbar and the post-draw event come after the children so they sit on top, still
    // inside the layer.
    ui_obj_draw_scrollbar(obj, target);
    if(obj->event_count > 0) ui_obj_send_event(obj, UiEventDrawPost, target);
    if(use_layer) ui_draw_layer_end(ctx, &layer, opa, mode);
}

void ui_display_refresh(UiDisplay* d) {
    // Skips a display with nothing to draw, a pending flush or a render already under way.
    if(!d->invalid || d->flushing || d->rendering) return;
    ui_layout_update_display(d);
    d->rendering = true;
    // invalid is cleared before drawing, so an invalidation made while drawing gives another frame
    // on the next call.
    d->invalid = false;
    UiDrawBuf buf;
    buf.format = d->format;
    buf.x = 0;
    buf.y = 0;
    buf.width = d->width;
    buf.height = d->height;
    buf.stride = (uint32_t)d->width * ui_draw_buf_bpp(d->format);
    buf.data = d->buffer;
    UiDrawCtx ctx;
    ctx.buf = &buf;
    ctx.clip.x1 = 0;
    ctx.clip.y1 = 0;
    ctx.clip.x2 = d->width - 1;
    ctx.clip.y2 = d->height - 1;
    // Every frame is redrawn whole: background, bottom layer, active screen, top layer, then sys
    // layer.
    ui_draw_fill(&ctx, &ctx.clip, d->bg_color, UI_OPA_COVER);
    if(d->layer_bottom) ui_obj_draw_tree(d->layer_bottom, &ctx);
    if(d->screen_active) ui_obj_draw_tree(d->screen_active, &ctx);
    if(d->layer_top) ui_obj_draw_tree(d->layer_top, &ctx);
    if(d->layer_sys) ui_obj_draw_tree(d->layer_sys, &ctx);
    d->rendering = false;
    d->render_count++;
    if(d->rendered_cb) d->rendered_cb(d, d->rendered_ctx);
    if(d->flush_cb) {
        // flushing is set before the call so that a flush callback calling ui_display_flush_ready
        // at once is not overridden. The size is stride*height, the packed frame.
        d->flushing = true;
        d->flush_cb(d, d->buffer, (size_t)buf.stride * d->height, d->flush_ctx);
    }
}
