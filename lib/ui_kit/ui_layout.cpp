// Geometry of ui_kit: sizes (px, percent, content), the alignments, alignment to
// another object, and flex rows and columns. The whole display is laid out again
// when anything changed; trees are small (tens of objects), so this is cheap and
// never leaves a stale position behind.
#include "ui_kit/ui_internal.h"

// A percentage is a value with the UI_COORD_SPECIAL bit set. UI_SIZE_CONTENT also carries that
// bit, so it is excluded here.
static bool is_pct(UiCoord v) {
    return (v & UI_COORD_SPECIAL) && v != UI_SIZE_CONTENT;
}

static UiCoord pct_value(UiCoord v) {
    return v & ~UI_COORD_SPECIAL;
}

static UiCoord pad(const UiObj* obj, UiStyleProp p) {
    return ui_obj_style_num(obj, UiPartMain, p);
}

// Children that take part in flex placement: not hidden, not ignore-layout, not floating, and not
// aligned to another object.
static bool in_layout(const UiObj* child) {
    return !(child->flags & (UiObjFlagHidden | UiObjFlagIgnoreLayout | UiObjFlagFloating)) && !child->align_base;
}

static bool is_row(uint8_t flow) {
    return flow == UiFlexFlowRow || flow == UiFlexFlowRowReverse;
}

static void measure(UiObj* obj, UiCoord parent_cw, UiCoord parent_ch, UiCoord* out_w, UiCoord* out_h);

// Size of the children (and the class's own content) inside obj's content area.
static void content_size(UiObj* obj, UiCoord cw_fixed, UiCoord ch_fixed, UiCoord* out_w, UiCoord* out_h) {
    // The first class in the chain, from the object's own class up through its base classes, that
    // has a content-size callback decides the class's own content. It gets the fixed content width
    // and height, or -1 where no size is fixed.
    UiCoord w = 0, h = 0;
    if(obj->klass) {
        for(const UiObjClass* k = obj->klass; k; k = k->base_class) {
            if(k->content_size_cb) {
                UiCoord cw = cw_fixed, ch = ch_fixed;
                k->content_size_cb(obj, &cw, &ch);
                w = cw;
                h = ch;
                break;
            }
        }
    }
    // Children of a content-sized parent are measured against 0, so their percentage sizes count
    // as 0 here.
    UiCoord avail_w = cw_fixed >= 0 ? cw_fixed : 0;
    UiCoord avail_h = ch_fixed >= 0 ? ch_fixed : 0;
    UiCoord sum_main = 0, max_cross = 0, max_w = 0, max_h = 0;
    uint32_t n = 0;
    for(uint32_t i = 0; i < obj->child_count; i++) {
        UiObj* c = obj->children[i];
        // Hidden and floating children are left out of the extent entirely. Ignore-layout and
        // aligned-to children fall through to the alignment branch below.
        if(c->flags & (UiObjFlagHidden | UiObjFlagFloating)) continue;
        UiCoord cw, ch;
        measure(c, avail_w, avail_h, &cw, &ch);
        UiCoord ml = pad(c, UiStylePropMarginLeft), mr = pad(c, UiStylePropMarginRight);
        UiCoord mt = pad(c, UiStylePropMarginTop), mb = pad(c, UiStylePropMarginBottom);
        if(obj->flex_flow != UiFlexFlowNone && in_layout(c)) {
            if(is_row(obj->flex_flow)) {
                sum_main += cw + ml + mr;
                max_cross = ui_max(max_cross, ch + mt + mb);
            } else {
                sum_main += ch + mt + mb;
                max_cross = ui_max(max_cross, cw + ml + mr);
            }
            n++;
        } else {
            // Outside flex, a child adds its offset to its size only when it is top-left aligned.
            // Other alignments are measured by size alone.
            bool top_left = c->align == UiAlignDefault || c->align == UiAlignTopLeft;
            max_w = ui_max(max_w, cw + (top_left ? c->x : 0));
            max_h = ui_max(max_h, ch + (top_left ? c->y : 0));
        }
    }
    if(n > 0) {
        // n items have n - 1 gaps. For example, a row of widths 10, 20 and 30 with pad_column 3
        // gives 60 + 6 = 66.
        UiCoord gap = is_row(obj->flex_flow) ? pad(obj, UiStylePropPadColumn) : pad(obj, UiStylePropPadRow);
        sum_main += gap * (UiCoord)(n - 1);
        if(is_row(obj->flex_flow)) {
            max_w = ui_max(max_w, sum_main);
            max_h = ui_max(max_h, max_cross);
        } else {
            max_h = ui_max(max_h, sum_main);
            max_w = ui_max(max_w, max_cross);
        }
    }
    *out_w = ui_max(w, max_w);
    *out_h = ui_max(h, max_h);
}

static void measure(UiObj* obj, UiCoord parent_cw, UiCoord parent_ch, UiCoord* out_w, UiCoord* out_h) {
    UiCoord w = -1, h = -1;
    // -1 marks a size that is still open. Only content-sized dimensions stay -1 and are resolved
    // from content_size below.
    if(obj->w == UI_SIZE_CONTENT) {
    } else if(is_pct(obj->w)) {
        // A percentage of the parent's content size: 50 percent of 148 gives 74.
        w = parent_cw * pct_value(obj->w) / 100;
    } else {
        w = obj->w;
    }
    if(obj->h == UI_SIZE_CONTENT) {
    } else if(is_pct(obj->h)) {
        h = parent_ch * pct_value(obj->h) / 100;
    } else {
        h = obj->h;
    }
    if(w < 0 || h < 0) {
        UiCoord pl = pad(obj, UiStylePropPadLeft), pr = pad(obj, UiStylePropPadRight);
        UiCoord pt = pad(obj, UiStylePropPadTop), pb = pad(obj, UiStylePropPadBottom);
        UiCoord cw, ch;
        // The fixed inner size passed down is the outer size minus padding, never below 0. For
        // example, width 72 with padding 2 on each side gives 68.
        content_size(obj, w >= 0 ? ui_max(0, w - pl - pr) : -1, h >= 0 ? ui_max(0, h - pt - pb) : -1, &cw, &ch);
        if(w < 0) w = cw + pl + pr;
        if(h < 0) h = ch + pt + pb;
    }
    *out_w = ui_max(0, w);
    *out_h = ui_max(0, h);
}

// Computes the top-left corner for a box of w x h relative to base. Inner alignments keep the box
// inside base; Out variants put it just beyond an edge. Centring truncates: base width 72 and w 41
// give l + 15.
static void align_point(UiAlign align, const UiArea* base, UiCoord w, UiCoord h, UiCoord* x, UiCoord* y) {
    UiCoord bw = ui_area_width(base), bh = ui_area_height(base);
    UiCoord l = base->x1, t = base->y1;
    switch(align) {
    case UiAlignDefault:
    case UiAlignTopLeft:
        *x = l;
        *y = t;
        break;
    case UiAlignTopMid:
        *x = l + (bw - w) / 2;
        *y = t;
        break;
    case UiAlignTopRight:
        *x = l + bw - w;
        *y = t;
        break;
    case UiAlignBottomLeft:
        *x = l;
        *y = t + bh - h;
        break;
    case UiAlignBottomMid:
        *x = l + (bw - w) / 2;
        *y = t + bh - h;
        break;
    case UiAlignBottomRight:
        *x = l + bw - w;
        *y = t + bh - h;
        break;
    case UiAlignLeftMid:
        *x = l;
        *y = t + (bh - h) / 2;
        break;
    case UiAlignRightMid:
        *x = l + bw - w;
        *y = t + (bh - h) / 2;
        break;
    case UiAlignCenter:
        *x = l + (bw - w) / 2;
        *y = t + (bh - h) / 2;
        break;
    case UiAlignOutTopLeft:
        *x = l;
        *y = t - h;
        break;
    case UiAlignOutTopMid:
        *x = l + (bw - w) / 2;
        *y = t - h;
        break;
    case UiAlignOutTopRight:
        *x = l + bw - w;
        *y = t - h;
        break;
    case UiAlignOutBottomLeft:
        *x = l;
        *y = t + bh;
        break;
    case UiAlignOutBottomMid:
        *x = l + (bw - w) / 2;
        *y = t + bh;
        break;
    case UiAlignOutBottomRight:
        *x = l + bw - w;
        *y = t + bh;
        break;
    case UiAlignOutLeftTop:
        *x = l - w;
        *y = t;
        break;
    case UiAlignOutLeftMid:
        *x = l - w;
        *y = t + (bh - h) / 2;
        break;
    case UiAlignOutLeftBottom:
        *x = l - w;
        *y = t + bh - h;
        break;
    case UiAlignOutRightTop:
        *x = l + bw;
        *y = t;
        break;
    case UiAlignOutRightMid:
        *x = l + bw;
        *y = t + (bh - h) / 2;
        break;
    case UiAlignOutRightBottom:
        *x = l + bw;
        *y = t + bh - h;
        break;
    }
}

static void set_coords(UiObj* obj, UiCoord x, UiCoord y, UiCoord w, UiCoord h) {
    // The translation applies only to the final coordinates. Flex advances positions from sizes,
    // so translated siblings do not move.
    x += ui_obj_style_num(obj, UiPartMain, UiStylePropTranslateX);
    y += ui_obj_style_num(obj, UiPartMain, UiStylePropTranslateY);
    obj->coords.x1 = x;
    obj->coords.y1 = y;
    // Coordinates are inclusive: x2 = x + w - 1, so a width of 0 gives x2 = x - 1, an empty area.
    obj->coords.x2 = x + w - 1;
    obj->coords.y2 = y + h - 1;
}

static void place_children(UiObj* parent);

static void flex_place(UiObj* parent, const UiArea* content, UiCoord* sizes_w, UiCoord* sizes_h) {
    bool row = is_row(parent->flex_flow);
    bool reverse = parent->flex_flow == UiFlexFlowRowReverse || parent->flex_flow == UiFlexFlowColumnReverse;
    UiCoord gap = row ? pad(parent, UiStylePropPadColumn) : pad(parent, UiStylePropPadRow);
    UiCoord avail_main = row ? ui_area_width(content) : ui_area_height(content);
    UiCoord avail_cross = row ? ui_area_height(content) : ui_area_width(content);
    UiCoord total = 0;
    uint32_t n = 0, grow_sum = 0;
    for(uint32_t i = 0; i < parent->child_count; i++) {
        UiObj* c = parent->children[i];
        if(!in_layout(c)) continue;
        UiCoord m1 = row ? pad(c, UiStylePropMarginLeft) : pad(c, UiStylePropMarginTop);
        UiCoord m2 = row ? pad(c, UiStylePropMarginRight) : pad(c, UiStylePropMarginBottom);
        // A growing child counts only its margins toward the used space; its main size is replaced
        // below by its share.
        if(c->flex_grow) {
            grow_sum += c->flex_grow;
            total += m1 + m2;
        } else {
            total += (row ? sizes_w[i] : sizes_h[i]) + m1 + m2;
        }
        n++;
    }
    if(n == 0) return;
    total += gap * (UiCoord)(n - 1);
    // This is negative when the children overflow. End and Center then shift the start before the
    // content edge.
    UiCoord free_space = avail_main - total;
    if(grow_sum > 0) {
        // Growing children share the free space; the last one takes the remainder.
        UiCoord share_left = ui_max(0, free_space);
        uint32_t grow_left = grow_sum;
        for(uint32_t i = 0; i < parent->child_count; i++) {
            UiObj* c = parent->children[i];
            if(!in_layout(c) || !c->flex_grow) continue;
            UiCoord s = grow_left == c->flex_grow ? share_left : share_left * c->flex_grow / (UiCoord)grow_left;
            share_left -= s;
            grow_left -= c->flex_grow;
            if(row)
                sizes_w[i] = s;
            else
                sizes_h[i] = s;
        }
        // After growing, no free space remains, so the main placements below have no effect.
        free_space = 0;
    }
    UiCoord pos = 0, extra_gap = 0;
    switch(parent->flex_main_place) {
    case UiFlexAlignEnd:
        pos = free_space;
        break;
    case UiFlexAlignCenter:
        pos = free_space / 2;
        break;
    case UiFlexAlignSpaceEvenly:
        // SpaceEvenly uses n + 1 equal gaps (30 free, 2 items: gap 10, start 10). SpaceAround uses
        // n gaps with half a gap at the start. SpaceBetween uses n - 1 gaps and needs at least two
        // items.
        extra_gap = free_space > 0 ? free_space / (UiCoord)(n + 1) : 0;
        pos = extra_gap;
        break;
    case UiFlexAlignSpaceAround:
        extra_gap = free_space > 0 ? free_space / (UiCoord)n : 0;
        pos = extra_gap / 2;
        break;
    case UiFlexAlignSpaceBetween:
        extra_gap = (free_space > 0 && n > 1) ? free_space / (UiCoord)(n - 1) : 0;
        break;
    default:
        break;
    }
    for(uint32_t k = 0; k < parent->child_count; k++) {
        // Reverse flows visit children from last to first, so the last child is placed at the
        // start.
        uint32_t i = reverse ? parent->child_count - 1 - k : k;
        UiObj* c = parent->children[i];
        if(!in_layout(c)) continue;
        UiCoord w = sizes_w[i], h = sizes_h[i];
        UiCoord ml = pad(c, UiStylePropMarginLeft), mr = pad(c, UiStylePropMarginRight);
        UiCoord mt = pad(c, UiStylePropMarginTop), mb = pad(c, UiStylePropMarginBottom);
        UiCoord main_size = row ? w : h;
        // The cross size includes margins. Start, the default, places the child at offset 0 plus
        // its leading margin.
        UiCoord cross_size = row ? h + mt + mb : w + ml + mr;
        UiCoord cross = 0;
        if(parent->flex_cross_place == UiFlexAlignCenter)
            cross = (avail_cross - cross_size) / 2;
        else if(parent->flex_cross_place == UiFlexAlignEnd)
            cross = avail_cross - cross_size;
        UiCoord x, y;
        if(row) {
            x = content->x1 + pos + ml;
            y = content->y1 + cross + mt;
            // The next item starts after this one's margins, its main size, the style gap and any
            // extra gap.
            pos += ml + main_size + mr + gap + extra_gap;
        } else {
            x = content->x1 + cross + ml;
            y = content->y1 + pos + mt;
            pos += mt + main_size + mb + gap + extra_gap;
        }
        set_coords(c, x, y, w, h);
    }
}

static void place_children(UiObj* parent) {
    if(parent->child_count == 0) return;
    UiCoord pl = pad(parent, UiStylePropPadLeft), pr = pad(parent, UiStylePropPadRight);
    UiCoord pt = pad(parent, UiStylePropPadTop), pb = pad(parent, UiStylePropPadBottom);
    UiArea content;
    // The content area is moved back by the scroll offset, so scrolling moves every child while
    // the parent stays put. With scroll_y 20, children sit 20 pixels higher.
    content.x1 = parent->coords.x1 + pl - parent->scroll_x;
    content.y1 = parent->coords.y1 + pt - parent->scroll_y;
    content.x2 = parent->coords.x2 - pr - parent->scroll_x;
    content.y2 = parent->coords.y2 - pb - parent->scroll_y;
    UiCoord cw = ui_max(0, ui_area_width(&content)), ch = ui_max(0, ui_area_height(&content));
    // Sizes for up to 16 children live on the stack; more are allocated and freed at the end.
    UiCoord stack_w[16], stack_h[16];
    UiCoord* sizes_w = parent->child_count <= 16 ? stack_w : (UiCoord*)ui_malloc(parent->child_count * sizeof(UiCoord));
    UiCoord* sizes_h = parent->child_count <= 16 ? stack_h : (UiCoord*)ui_malloc(parent->child_count * sizeof(UiCoord));
    for(uint32_t i = 0; i < parent->child_count; i++) {
        // Every child is measured, including hidden ones, because the alignment loop below
        // positions all non-flex children.
        measure(parent->children[i], cw, ch, &sizes_w[i], &sizes_h[i]);
    }
    if(parent->flex_flow != UiFlexFlowNone) flex_place(parent, &content, sizes_w, sizes_h);
    for(uint32_t i = 0; i < parent->child_count; i++) {
        UiObj* c = parent->children[i];
        // Flex children were already placed. The rest are placed by alignment within the content
        // area, plus their own x and y offsets.
        if(parent->flex_flow != UiFlexFlowNone && in_layout(c)) continue;
        UiCoord x, y;
        align_point(c->align, &content, sizes_w[i], sizes_h[i], &x, &y);
        set_coords(c, x + c->x, y + c->y, sizes_w[i], sizes_h[i]);
    }
    if(sizes_w != stack_w) ui_free(sizes_w);
    if(sizes_h != stack_h) ui_free(sizes_h);
    // Recursion comes after this level is placed, so grandchildren use their parent's final
    // coordinates.
    for(uint32_t i = 0; i < parent->child_count; i++) place_children(parent->children[i]);
}

static void shift_tree(UiObj* obj, UiCoord dx, UiCoord dy) {
    obj->coords.x1 += dx;
    obj->coords.x2 += dx;
    obj->coords.y1 += dy;
    obj->coords.y2 += dy;
    for(uint32_t i = 0; i < obj->child_count; i++) shift_tree(obj->children[i], dx, dy);
}

// Runs after the whole root tree is placed, so each base uses coordinates from this pass. The
// object's subtree is moved as a whole because its children were placed from its earlier
// coordinates.
static void resolve_align_to(UiObj* obj) {
    if(obj->align_base) {
        UiCoord w = ui_area_width(&obj->coords), h = ui_area_height(&obj->coords);
        UiCoord x, y;
        align_point(obj->align, &obj->align_base->coords, w, h, &x, &y);
        x += obj->x + ui_obj_style_num(obj, UiPartMain, UiStylePropTranslateX);
        y += obj->y + ui_obj_style_num(obj, UiPartMain, UiStylePropTranslateY);
        shift_tree(obj, x - obj->coords.x1, y - obj->coords.y1);
    }
    for(uint32_t i = 0; i < obj->child_count; i++) resolve_align_to(obj->children[i]);
}

static void layout_root(UiDisplay* d, UiObj* root) {
    if(!root) return;
    UiCoord w, h;
    // Roots are measured against the display size and aligned within the full screen area.
    measure(root, d->width, d->height, &w, &h);
    UiArea screen = {0, 0, d->width - 1, d->height - 1};
    UiCoord x, y;
    align_point(root->align, &screen, w, h, &x, &y);
    set_coords(root, x + root->x, y + root->y, w, h);
    place_children(root);
    resolve_align_to(root);
}

void ui_layout_update_display(UiDisplay* d) {
    // Does nothing unless a change set the flag. One pass lays out all four kinds of roots.
    if(!d->layout_invalid) return;
    d->layout_invalid = false;
    layout_root(d, d->layer_bottom);
    for(uint32_t i = 0; i < d->screen_count; i++) layout_root(d, d->screens[i]);
    layout_root(d, d->layer_top);
    layout_root(d, d->layer_sys);
}

void ui_obj_update_layout(UiObj* obj) {
    ui_layout_update_display(obj->display);
}

// Any geometry change needs both a new layout and a redraw.
static void geometry_changed(UiObj* obj) {
    obj->display->layout_invalid = true;
    obj->display->invalid = true;
}

void ui_obj_set_pos(UiObj* obj, UiCoord x, UiCoord y) {
    // An unchanged value leaves the flags alone, so repeated calls cost nothing.
    if(obj->x == x && obj->y == y) return;
    obj->x = x;
    obj->y = y;
    geometry_changed(obj);
}

void ui_obj_set_x(UiObj* obj, UiCoord x) {
    ui_obj_set_pos(obj, x, obj->y);
}

void ui_obj_set_y(UiObj* obj, UiCoord y) {
    ui_obj_set_pos(obj, obj->x, y);
}

void ui_obj_set_size(UiObj* obj, UiCoord w, UiCoord h) {
    if(obj->w == w && obj->h == h) return;
    obj->w = w;
    obj->h = h;
    geometry_changed(obj);
}

void ui_obj_set_width(UiObj* obj, UiCoord w) {
    ui_obj_set_size(obj, w, obj->h);
}

void ui_obj_set_height(UiObj* obj, UiCoord h) {
    ui_obj_set_size(obj, obj->w, h);
}

void ui_obj_set_align(UiObj* obj, UiAlign align) {
    // Rejects values past the last alignment.
    ui_check((uint32_t)align <= UiAlignOutRightBottom);
    obj->align = align;
    // Clearing the base means ui_obj_align and ui_obj_center undo an earlier ui_obj_align_to.
    obj->align_base = nullptr;
    geometry_changed(obj);
}

void ui_obj_align(UiObj* obj, UiAlign align, UiCoord x_ofs, UiCoord y_ofs) {
    ui_obj_set_align(obj, align);
    ui_obj_set_pos(obj, x_ofs, y_ofs);
}

void ui_obj_align_to(UiObj* obj, UiObj* base, UiAlign align, UiCoord x_ofs, UiCoord y_ofs) {
    ui_check(base == nullptr || base->display == obj->display);
    obj->align = align;
    // Aligning to the parent, or to null, is stored as no base. The object then goes through
    // normal placement and can stay in a flex flow.
    obj->align_base = base == obj->parent ? nullptr : base;
    obj->x = x_ofs;
    obj->y = y_ofs;
    geometry_changed(obj);
}

void ui_obj_center(UiObj* obj) {
    ui_obj_align(obj, UiAlignCenter, 0, 0);
}

void ui_obj_get_coords(UiObj* obj, UiArea* area) {
    // Each getter lays out first, so it returns the geometry for the current state.
    ui_layout_update_display(obj->display);
    *area = obj->coords;
}

UiCoord ui_obj_get_x(UiObj* obj) {
    ui_layout_update_display(obj->display);
    // The result is relative to the parent's outer left edge, with the scroll added back. For
    // example, parent x1 10, child x1 5 and scroll_x 20 give 15; a parent pad_left of 2 with
    // offset 0 reads as 2.
    return obj->parent ? obj->coords.x1 - obj->parent->coords.x1 + obj->parent->scroll_x : obj->coords.x1;
}

UiCoord ui_obj_get_y(UiObj* obj) {
    ui_layout_update_display(obj->display);
    return obj->parent ? obj->coords.y1 - obj->parent->coords.y1 + obj->parent->scroll_y : obj->coords.y1;
}

UiCoord ui_obj_get_width(UiObj* obj) {
    ui_layout_update_display(obj->display);
    return ui_area_width(&obj->coords);
}

UiCoord ui_obj_get_height(UiObj* obj) {
    ui_layout_update_display(obj->display);
    return ui_area_height(&obj->coords);
}

// This does not update layout itself; it reads the coordinates as they are. The content width and
// height getters update layout before calling it.
void ui_obj_get_content_area(UiObj* obj, UiArea* area) {
    area->x1 = obj->coords.x1 + pad(obj, UiStylePropPadLeft);
    area->y1 = obj->coords.y1 + pad(obj, UiStylePropPadTop);
    area->x2 = obj->coords.x2 - pad(obj, UiStylePropPadRight);
    area->y2 = obj->coords.y2 - pad(obj, UiStylePropPadBottom);
}

UiCoord ui_obj_get_content_width(UiObj* obj) {
    ui_layout_update_display(obj->display);
    UiArea a;
    ui_obj_get_content_area(obj, &a);
    // 0 when the padding is larger than the object.
    return ui_max(0, ui_area_width(&a));
}

UiCoord ui_obj_get_content_height(UiObj* obj) {
    ui_layout_update_display(obj->display);
    UiArea a;
    ui_obj_get_content_area(obj, &a);
    return ui_max(0, ui_area_height(&a));
}

void ui_obj_set_flex_flow(UiObj* obj, UiFlexFlow flow) {
    // The flex setters mark layout and redraw even when the value is unchanged.
    obj->flex_flow = (uint8_t)flow;
    geometry_changed(obj);
}

void ui_obj_set_flex_align(UiObj* obj, UiFlexAlign main_place, UiFlexAlign cross_place) {
    obj->flex_main_place = (uint8_t)main_place;
    obj->flex_cross_place = (uint8_t)cross_place;
    geometry_changed(obj);
}

void ui_obj_set_flex_grow(UiObj* obj, uint8_t grow) {
    obj->flex_grow = grow;
    geometry_changed(obj);
}
