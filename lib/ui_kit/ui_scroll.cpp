// Scrolling of ui_kit: a vertical and horizontal content offset per object,
// limits from the children's extent, animated or instant scrolls, scroll-into-
// view by the snap mode, and the thin scroll bar.
#include "ui_kit/ui_internal.h"

// Reads any numeric main-part style of obj; used here for padding and margins.
static UiCoord pad(const UiObj* obj, UiStyleProp p) {
    return ui_obj_style_num(obj, UiPartMain, p);
}

// Invalidates so the scroll bar is redrawn or removed at the next render.
void ui_obj_set_scrollbar_mode(UiObj* obj, UiScrollbarMode mode) {
    obj->scrollbar_mode = (uint8_t)mode;
    ui_obj_invalidate(obj);
}

UiScrollbarMode ui_obj_get_scrollbar_mode(const UiObj* obj) {
    return (UiScrollbarMode)obj->scrollbar_mode;
}

void ui_obj_set_scroll_snap_y(UiObj* obj, UiScrollSnap snap) {
    obj->scroll_snap_y = (uint8_t)snap;
}

UiScrollSnap ui_obj_get_scroll_snap_y(const UiObj* obj) {
    return (UiScrollSnap)obj->scroll_snap_y;
}

void ui_obj_set_scroll_anim_time(UiObj* obj, uint32_t duration_ms) {
    obj->scroll_anim_ms = duration_ms;
}

// Returns early when nothing changed, so no duplicate Scroll event is sent. Otherwise it marks the
// layout dirty, because children's coordinates include the offset, as ui_obj_content_extent's
// origin shows.
static void apply_scroll(UiObj* obj, UiCoord x, UiCoord y) {
    if(obj->scroll_x == x && obj->scroll_y == y) return;
    obj->scroll_x = x;
    obj->scroll_y = y;
    obj->display->layout_invalid = true;
    obj->display->invalid = true;
    ui_obj_send_event(obj, UiEventScroll, nullptr);
}

// Animation callbacks, one per axis: var is the object, and each call sets that axis while keeping
// the other.
static void scroll_x_exec(void* var, int32_t v) {
    UiObj* obj = (UiObj*)var;
    apply_scroll(obj, v, obj->scroll_y);
}

static void scroll_y_exec(void* var, int32_t v) {
    UiObj* obj = (UiObj*)var;
    apply_scroll(obj, obj->scroll_x, v);
}

// Deletes both running scroll animations first, so a new target replaces any scroll still in
// flight. Jumps instantly when animation is off or the object's scroll time is 0.
void ui_obj_scroll_to(UiObj* obj, UiCoord x, UiCoord y, UiAnimEnable anim) {
    ui_anim_delete(obj, scroll_x_exec);
    ui_anim_delete(obj, scroll_y_exec);
    if(anim == UiAnimOff || obj->scroll_anim_ms == 0) {
        apply_scroll(obj, x, y);
        return;
    }
    UiAnim a;
    ui_anim_init(&a);
    a.var = obj;
    a.owner = obj;
    a.duration_ms = obj->scroll_anim_ms;
    a.path = UiAnimPathEaseOut;
    // Only an axis whose target differs gets an animation; the same UiAnim is reused with its
    // callback and values changed.
    if(x != obj->scroll_x) {
        a.exec_cb = scroll_x_exec;
        a.start_value = obj->scroll_x;
        a.end_value = x;
        ui_anim_start(&a);
    }
    if(y != obj->scroll_y) {
        a.exec_cb = scroll_y_exec;
        a.start_value = obj->scroll_y;
        a.end_value = y;
        ui_anim_start(&a);
    }
}

void ui_obj_scroll_to_y(UiObj* obj, UiCoord y, UiAnimEnable anim) {
    ui_obj_scroll_to(obj, obj->scroll_x, y, anim);
}

void ui_obj_scroll_by(UiObj* obj, UiCoord dx, UiCoord dy, UiAnimEnable anim) {
    // Relative to where a running scroll animation is heading.
    UiAnim* ay = ui_anim_get(obj, scroll_y_exec);
    UiAnim* ax = ui_anim_get(obj, scroll_x_exec);
    UiCoord x = ax ? ax->end_value : obj->scroll_x;
    // Example: with y animating toward 100 and scroll_y currently 40, dy = 20 targets 120, not 60.
    UiCoord y = ay ? ay->end_value : obj->scroll_y;
    ui_obj_scroll_to(obj, x + dx, y + dy, anim);
}

// Example: at y1 10, pad top 5 and scroll_y 20, the origin is -5. A child ending at y 44 reaches
// 45 - (-5) = 50, and with pad bottom 5 the height is 60. Hidden and floating children are
// skipped, so with no children only the padding remains.
void ui_obj_content_extent(UiObj* obj, UiCoord* width, UiCoord* height) {
    // Extent of the children measured from the content origin (scroll 0), plus padding.
    UiCoord origin_x = obj->coords.x1 + pad(obj, UiStylePropPadLeft) - obj->scroll_x;
    UiCoord origin_y = obj->coords.y1 + pad(obj, UiStylePropPadTop) - obj->scroll_y;
    UiCoord max_x = 0, max_y = 0;
    for(uint32_t i = 0; i < obj->child_count; i++) {
        UiObj* c = obj->children[i];
        if(c->flags & (UiObjFlagHidden | UiObjFlagFloating)) continue;
        max_x = ui_max(max_x, c->coords.x2 + 1 + pad(c, UiStylePropMarginRight) - origin_x);
        max_y = ui_max(max_y, c->coords.y2 + 1 + pad(c, UiStylePropMarginBottom) - origin_y);
    }
    *width = max_x + pad(obj, UiStylePropPadLeft) + pad(obj, UiStylePropPadRight);
    *height = max_y + pad(obj, UiStylePropPadTop) + pad(obj, UiStylePropPadBottom);
}

UiCoord ui_obj_get_scroll_x(const UiObj* obj) {
    return obj->scroll_x;
}

UiCoord ui_obj_get_scroll_y(const UiObj* obj) {
    return obj->scroll_y;
}

UiCoord ui_obj_get_scroll_top(UiObj* obj) {
    return obj->scroll_y;
}

// Updates the layout first so extents are current. Example: content 60, height 30, scroll_y 20
// leaves 10 to scroll.
UiCoord ui_obj_get_scroll_bottom(UiObj* obj) {
    ui_layout_update_display(obj->display);
    UiCoord w, h;
    ui_obj_content_extent(obj, &w, &h);
    return ui_max(0, h - ui_area_height(&obj->coords) - obj->scroll_y);
}

// 0 when the content fits, so a clamp to this limit never scrolls a fitting object.
static UiCoord max_scroll_y(UiObj* obj) {
    UiCoord w, h;
    ui_obj_content_extent(obj, &w, &h);
    return ui_max(0, h - ui_area_height(&obj->coords));
}

static UiCoord max_scroll_x(UiObj* obj) {
    UiCoord w, h;
    ui_obj_content_extent(obj, &w, &h);
    return ui_max(0, w - ui_area_width(&obj->coords));
}

void ui_obj_scroll_by_bounded(UiObj* obj, UiCoord dx, UiCoord dy, UiAnimEnable anim) {
    ui_layout_update_display(obj->display);
    UiAnim* ay = ui_anim_get(obj, scroll_y_exec);
    UiAnim* ax = ui_anim_get(obj, scroll_x_exec);
    UiCoord x = ax ? ax->end_value : obj->scroll_x;
    UiCoord y = ay ? ay->end_value : obj->scroll_y;
    // The upper bound is at least the current position, so a position already past the limit (e.g.
    // limit 50, current 70) is not pulled back by a positive delta: +10 stays at 70.
    UiCoord nx = ui_clamp(x + dx, 0, ui_max(max_scroll_x(obj), x));
    UiCoord ny = ui_clamp(y + dy, 0, ui_max(max_scroll_y(obj), y));
    // A negative delta never moves forward: from -10 the clamp gives 0, and the min keeps -10.
    if(dx < 0) nx = ui_min(nx, x);
    if(dy < 0) ny = ui_min(ny, y);
    ui_obj_scroll_to(obj, nx, ny, anim);
}

// Walks every scrollable ancestor. Each one is scrolled so the current target fits its content
// area by its snap mode, then the ancestor itself becomes the target for the next one up.
void ui_obj_scroll_to_view(UiObj* obj, UiAnimEnable anim) {
    ui_layout_update_display(obj->display);
    UiArea target = obj->coords;
    for(UiObj* p = obj->parent; p; p = p->parent) {
        if(!(p->flags & UiObjFlagScrollable)) continue;
        UiArea vp;
        ui_obj_get_content_area(p, &vp);
        UiCoord dy = 0;
        switch(p->scroll_snap_y) {
        case UiScrollSnapStart:
            dy = target.y1 - vp.y1;
            break;
        case UiScrollSnapEnd:
            dy = target.y2 - vp.y2;
            break;
        case UiScrollSnapCenter:
            dy = (target.y1 + target.y2) / 2 - (vp.y1 + vp.y2) / 2;
            break;
        default:
            // Default scrolls as little as possible. For a viewport y 0..99, target 90..129 gives
            // min(30, 90) = 30; a taller target 50..249 gives min(150, 50) = 50, keeping its top
            // visible.
            if(target.y1 < vp.y1)
                dy = target.y1 - vp.y1;
            else if(target.y2 > vp.y2)
                dy = ui_min(target.y2 - vp.y2, target.y1 - vp.y1);
            break;
        }
        UiCoord dx = 0;
        if(target.x1 < vp.x1)
            dx = target.x1 - vp.x1;
        else if(target.x2 > vp.x2)
            dx = ui_min(target.x2 - vp.x2, target.x1 - vp.x1);
        if(dx || dy) {
            ui_obj_scroll_by_bounded(p, dx, dy, anim);
            // Further ancestors bring the parent into view.
            ui_layout_update_display(obj->display);
        }
        target = p->coords;
    }
}

// Draws only the vertical bar, flush with the right edge. Its length is proportional to the
// visible share, at least 2 pixels. Example: visible 80 and content 200 give length 6400 / 200 =
// 32 and range 120, so scroll 60 puts it at 60 * (80 - 32) / 120 = 24.
void ui_obj_draw_scrollbar(UiObj* obj, UiDrawCtx* ctx) {
    if(obj->scrollbar_mode == UiScrollbarModeOff) return;
    UiCoord content_w, content_h;
    ui_obj_content_extent(obj, &content_w, &content_h);
    UiCoord vis = ui_area_height(&obj->coords);
    bool overflow = content_h > vis;
    bool show = obj->scrollbar_mode == UiScrollbarModeOn || (obj->scrollbar_mode == UiScrollbarModeAuto && overflow) ||
                (obj->scrollbar_mode == UiScrollbarModeActive && ui_anim_is_running_for(obj));
    // Returning for vis <= 0 also keeps total positive for the division below.
    if(!show || vis <= 0) return;
    UiCoord total = ui_max(content_h, vis);
    UiCoord len = ui_max(2, vis * vis / total);
    UiCoord range = total - vis;
    UiCoord pos = range > 0 ? ui_clamp(obj->scroll_y, 0, range) * (vis - len) / range : 0;
    UiCoord thickness = ui_obj_style_num(obj, UiPartScrollbar, UiStylePropWidth);
    UiArea bar = {obj->coords.x2 - thickness + 1, obj->coords.y1 + pos, obj->coords.x2, obj->coords.y1 + pos + len - 1};
    UiColor color = ui_obj_style_color(obj, UiPartScrollbar, UiStylePropBgColor);
    UiOpa opa = (UiOpa)ui_obj_style_num(obj, UiPartScrollbar, UiStylePropBgOpa);
    ui_draw_fill(ctx, &bar, color, opa);
}
