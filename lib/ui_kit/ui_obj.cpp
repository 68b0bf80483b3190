// The object tree of ui_kit: creation, deletion, z-order, flags, states, styles
// and events. Geometry lives in ui_layout.cpp, scrolling in ui_scroll.cpp.
#include "ui_kit/ui_internal.h"

// Counts every object freed, each child included. ui_obj_send_event compares it before and after
// each handler, so the tree search of ui_obj_is_valid runs only when some object was freed in
// between.
static uint32_t s_delete_counter;

// style_mask keeps one bit per property in a uint64_t, so the 1ull << prop shifts stay inside the
// word only while every property index is below 64.
static_assert(UiStylePropCount <= 64, "the style mask holds one bit per property");

void ui_display_add_root(UiDisplay* display, UiObj* root);
void ui_display_remove_root(UiDisplay* display, UiObj* root);

// A plain object starts content-sized on both axes. For a root, ui_obj_class_create_obj replaces
// this with the display size after all constructors have run.
static void obj_constructor(UiObj* obj) {
    obj->w = UI_SIZE_CONTENT;
    obj->h = UI_SIZE_CONTENT;
}

// The root class has no base class and no draw, content size or event callbacks. Its instances are
// exactly sizeof(UiObj) bytes, set up by obj_constructor alone.
const UiObjClass ui_obj_class = {
    nullptr,
    "obj",
    sizeof(UiObj),
    obj_constructor,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Recurses to the topmost base first, so each constructor runs after those of all its bases. For a
// class C whose base B derives from ui_obj_class, the order is obj_constructor, then B's, then
// C's.
static void construct(const UiObjClass* klass, UiObj* obj) {
    if(klass->base_class) construct(klass->base_class, obj);
    if(klass->constructor_cb) klass->constructor_cb(obj);
}

// When the array is full, capacity grows 0, 4, 8, 16 and so on by doubling. An index past the end
// appends. The memmove shifts the tail one slot right, so the child lands at index and the others
// keep their relative order, which is their drawing order.
static void children_insert(UiObj* parent, UiObj* child, uint32_t index) {
    if(parent->child_count == parent->child_capacity) {
        uint32_t cap = parent->child_capacity ? parent->child_capacity * 2 : 4;
        parent->children =
            (UiObj**)ui_realloc(parent->children, parent->child_capacity * sizeof(UiObj*), cap * sizeof(UiObj*));
        parent->child_capacity = cap;
    }
    if(index > parent->child_count) index = parent->child_count;
    memmove(&parent->children[index + 1], &parent->children[index], (parent->child_count - index) * sizeof(UiObj*));
    parent->children[index] = child;
    parent->child_count++;
}

// Removes only the first match and keeps the order of the rest. A child that is not in the list
// leaves the array unchanged. Capacity never shrinks.
static void children_remove(UiObj* parent, UiObj* child) {
    for(uint32_t i = 0; i < parent->child_count; i++) {
        if(parent->children[i] == child) {
            memmove(&parent->children[i], &parent->children[i + 1], (parent->child_count - i - 1) * sizeof(UiObj*));
            parent->child_count--;
            return;
        }
    }
}

// Requests both a new layout and a redraw of the object's display at the next run. A null object,
// or one without a display, is ignored.
static void mark_layout(const UiObj* obj) {
    if(obj && obj->display) {
        obj->display->layout_invalid = true;
        obj->display->invalid = true;
    }
}

// Fails its checks when the kit is not initialized, when the class is smaller than UiObj, or when
// a root has no default display. The zero-filled allocation starts every count, flag, style list
// and event list empty. The object is linked in at the end of its parent, which puts it in the
// foreground.
UiObj* ui_obj_class_create_obj(const UiObjClass* klass, UiObj* parent) {
    ui_check(ui_ctx.initialized);
    ui_check(klass->instance_size >= sizeof(UiObj));
    // A child always shares its parent's display. Only a root takes the default display.
    UiDisplay* display = parent ? parent->display : ui_ctx.default_display;
    ui_check(display != nullptr);
    UiObj* obj = (UiObj*)ui_calloc(1, klass->instance_size);
    obj->klass = klass;
    obj->display = display;
    obj->parent = parent;
    obj->scroll_anim_ms = 200;
    if(parent) {
        children_insert(parent, obj, parent->child_count);
    } else {
        ui_display_add_root(display, obj);
    }
    // Construction completes before any outside code sees the object (the theme
    // and the display's created callback run after it), so a subclass never sees
    // a half-built object.
    construct(klass, obj);
    // Roots take the display size after the constructors, so any size a constructor set is
    // overwritten.
    if(!parent) {
        obj->w = display->width;
        obj->h = display->height;
    }
    // The theme callback runs before the created callback, so the created callback sees the themed
    // styles.
    if(display->theme_cb) display->theme_cb(obj, display->theme_ctx);
    if(display->created_cb) display->created_cb(obj, display->created_ctx);
    mark_layout(obj);
    return obj;
}

UiObj* ui_obj_create(UiObj* parent) {
    return ui_obj_class_create_obj(&ui_obj_class, parent);
}

// Walks the tree depth-first and drops every align_base that points at the object being freed, so
// no remaining object keeps aligning to freed memory.
static void clear_refs_in_tree(UiObj* root, const UiObj* gone) {
    if(!root) return;
    if(root->align_base == gone) root->align_base = nullptr;
    for(uint32_t i = 0; i < root->child_count; i++) clear_refs_in_tree(root->children[i], gone);
}

// Walks the three layers and every screen of the freed object's display only. ui_obj_align_to
// requires the base to share the display, so other displays hold no such references.
static void clear_align_refs(UiDisplay* d, const UiObj* gone) {
    clear_refs_in_tree(d->layer_bottom, gone);
    clear_refs_in_tree(d->layer_top, gone);
    clear_refs_in_tree(d->layer_sys, gone);
    for(uint32_t i = 0; i < d->screen_count; i++) clear_refs_in_tree(d->screens[i], gone);
}

// Mirrors construct: the derived destructor runs first, then each base up to the root class.
static void destruct(const UiObjClass* klass, UiObj* obj) {
    if(klass->destructor_cb) klass->destructor_cb(obj);
    if(klass->base_class) destruct(klass->base_class, obj);
}

// The deleting mark is set before the delete event, so a handler that calls ui_obj_delete on this
// object returns at once. Children are torn down last to first, each after its parent's delete
// event has run. child_count is lowered here instead of through children_remove because the whole
// array is freed afterwards.
static void obj_delete_rec(UiObj* obj) {
    obj->deleting = true;
    ui_obj_send_event(obj, UiEventDelete, nullptr);
    while(obj->child_count > 0) {
        UiObj* child = obj->children[obj->child_count - 1];
        obj_delete_rec(child);
        obj->child_count--;
    }
    ui_anim_delete_owned_by(obj);
    ui_timer_delete_owned_by(obj);
    ui_group_obj_deleted(obj);
    destruct(obj->klass, obj);
    // Local styles belong to the object, so they are reset and freed. Shared styles are only
    // dropped from the list and stay with their owner.
    for(uint16_t i = 0; i < obj->style_count; i++) {
        if(obj->styles[i].local) {
            UiStyle* s = (UiStyle*)obj->styles[i].style;
            ui_style_reset(s);
            ui_free(s);
        }
    }
    ui_free(obj->styles);
    ui_free(obj->events);
    ui_free(obj->children);
    // Runs after the object's own arrays are freed and before the object itself is freed.
    clear_align_refs(obj->display, obj);
    s_delete_counter++;
    ui_free(obj);
}

// Null, and an object already being deleted, are ignored. The object is unlinked from its parent
// or from the display's root list before teardown starts. The display is read first because obj is
// freed by the time the flags are set.
void ui_obj_delete(UiObj* obj) {
    if(!obj || obj->deleting) return;
    UiDisplay* d = obj->display;
    UiObj* parent = obj->parent;
    if(parent) {
        children_remove(parent, obj);
    } else {
        ui_display_remove_root(d, obj);
    }
    obj_delete_rec(obj);
    d->layout_invalid = true;
    d->invalid = true;
}

// Deletes from the last child backward. Each ui_obj_delete takes the child out of the array, so
// the loop ends when the count reaches zero.
void ui_obj_clean(UiObj* obj) {
    while(obj->child_count > 0) ui_obj_delete(obj->children[obj->child_count - 1]);
}

// Searches the subtree depth-first, root included; the cost grows with the subtree's size.
static bool tree_contains(const UiObj* root, const UiObj* obj) {
    if(!root) return false;
    if(root == obj) return true;
    for(uint32_t i = 0; i < root->child_count; i++) {
        if(tree_contains(root->children[i], obj)) return true;
    }
    return false;
}

// An object is valid only if it can be reached from a layer or a screen of some display. obj is
// only compared, never dereferenced, so a freed pointer can be passed in.
bool ui_obj_is_valid(const UiObj* obj) {
    for(uint32_t i = 0; i < ui_ctx.display_count; i++) {
        UiDisplay* d = ui_ctx.displays[i];
        if(tree_contains(d->layer_bottom, obj) || tree_contains(d->layer_top, obj) || tree_contains(d->layer_sys, obj))
            return true;
        for(uint32_t s = 0; s < d->screen_count; s++) {
            if(tree_contains(d->screens[s], obj)) return true;
        }
    }
    return false;
}

// Walks up the base-class chain, so an object also counts as an instance of each of its class's
// bases.
bool ui_obj_has_class(const UiObj* obj, const UiObjClass* klass) {
    for(const UiObjClass* k = obj->klass; k; k = k->base_class) {
        if(k == klass) return true;
    }
    return false;
}

const UiObjClass* ui_obj_get_class(const UiObj* obj) {
    return obj->klass;
}

UiObj* ui_obj_get_parent(const UiObj* obj) {
    return obj->parent;
}

// Returns the topmost ancestor. An object without a parent returns itself.
UiObj* ui_obj_get_screen(const UiObj* obj) {
    while(obj->parent) obj = obj->parent;
    return (UiObj*)obj;
}

UiDisplay* ui_obj_get_display(const UiObj* obj) {
    return obj->display;
}

uint32_t ui_obj_get_child_count(const UiObj* obj) {
    return obj->child_count;
}

// With 3 children, -1 maps to 2, and -4 maps to -1, which returns null. Any index outside
// 0..child_count-1 after mapping returns null.
UiObj* ui_obj_get_child(const UiObj* obj, int32_t index) {
    if(index < 0) index += (int32_t)obj->child_count;
    if(index < 0 || (uint32_t)index >= obj->child_count) return nullptr;
    return obj->children[index];
}

// Searches the parent's array linearly. A root gets -1.
int32_t ui_obj_get_index(const UiObj* obj) {
    if(!obj->parent) return -1;
    for(uint32_t i = 0; i < obj->parent->child_count; i++) {
        if(obj->parent->children[i] == obj) return (int32_t)i;
    }
    return -1;
}

// Only an object that already has a parent can be moved. The new parent must be on the same
// display and outside obj's own subtree, which also rules out obj itself. The object is appended,
// so it lands in the foreground of the new parent.
void ui_obj_set_parent(UiObj* obj, UiObj* parent) {
    ui_check(obj->parent != nullptr && parent != nullptr);
    ui_check(parent->display == obj->display);
    ui_check(!tree_contains(obj, parent));
    children_remove(obj->parent, obj);
    obj->parent = parent;
    children_insert(parent, obj, parent->child_count);
    mark_layout(obj);
}

// Roots are left alone. With 5 children, -1 maps to 4, -9 maps to -4 and is clamped to 0, and 7 is
// clamped to 4. Removal happens before insertion, so index is the final position among all the
// children.
void ui_obj_move_to_index(UiObj* obj, int32_t index) {
    if(!obj->parent) return;
    UiObj* parent = obj->parent;
    if(index < 0) index += (int32_t)parent->child_count;
    index = ui_clamp(index, 0, (int32_t)parent->child_count - 1);
    children_remove(parent, obj);
    children_insert(parent, obj, (uint32_t)index);
    mark_layout(obj);
}

void ui_obj_move_foreground(UiObj* obj) {
    ui_obj_move_to_index(obj, -1);
}

void ui_obj_move_background(UiObj* obj) {
    ui_obj_move_to_index(obj, 0);
}

void ui_obj_set_user_data(UiObj* obj, void* user_data) {
    obj->user_data = user_data;
}

void* ui_obj_get_user_data(const UiObj* obj) {
    return obj->user_data;
}

// Any flag change requests a layout, since flags such as hidden or ignore-layout change placement.
void ui_obj_add_flag(UiObj* obj, uint32_t flags) {
    obj->flags |= flags;
    mark_layout(obj);
}

void ui_obj_remove_flag(UiObj* obj, uint32_t flags) {
    obj->flags &= ~flags;
    mark_layout(obj);
}

// True only when every bit of flag is set.
bool ui_obj_has_flag(const UiObj* obj, uint32_t flag) {
    return (obj->flags & flag) == flag;
}

// Skips the update when every given bit is already set. State selects which styles apply, so a
// real change requests a layout.
void ui_obj_add_state(UiObj* obj, uint16_t state) {
    if((obj->state & state) == state) return;
    obj->state |= state;
    mark_layout(obj);
}

// Returns early only when none of the bits are set; otherwise it clears all of them.
void ui_obj_remove_state(UiObj* obj, uint16_t state) {
    if((obj->state & state) == 0) return;
    obj->state &= (uint16_t)~state;
    mark_layout(obj);
}

bool ui_obj_has_state(const UiObj* obj, uint16_t state) {
    return (obj->state & state) == state;
}

uint16_t ui_obj_get_state(const UiObj* obj) {
    return obj->state;
}

// Stops at the first hidden object on the way to the root. A null object counts as visible.
bool ui_obj_is_visible(const UiObj* obj) {
    for(; obj; obj = obj->parent) {
        if(obj->flags & UiObjFlagHidden) return false;
    }
    return true;
}

// Requests a redraw only; unlike mark_layout, it leaves the layout alone.
void ui_obj_invalidate(const UiObj* obj) {
    if(obj && obj->display) obj->display->invalid = true;
}

// Styles.

static void style_ref_add(UiObj* obj, const UiStyle* style, UiSelector selector, bool local) {
    // Bumping the global generation makes every object's cached mask stale, not just this
    // object's. New entries are appended, so they win ties in lookup_prop.
    ui_style_generation++;
    if(obj->style_count == obj->style_capacity) {
        uint16_t cap = obj->style_capacity ? (uint16_t)(obj->style_capacity * 2) : 4;
        obj->styles = (UiObjStyleRef*)ui_realloc(
            obj->styles, obj->style_capacity * sizeof(UiObjStyleRef), cap * sizeof(UiObjStyleRef));
        obj->style_capacity = cap;
    }
    obj->styles[obj->style_count].style = style;
    obj->styles[obj->style_count].selector = selector;
    obj->styles[obj->style_count].local = local;
    obj->style_count++;
}

// Only a reference is stored. The caller keeps ownership and must keep the style alive while it is
// added.
void ui_obj_add_style(UiObj* obj, const UiStyle* style, UiSelector selector) {
    style_ref_add(obj, style, selector, false);
    mark_layout(obj);
}

// Compacts the list in place. It drops every shared entry that matches both style and selector,
// and keeps local entries in order. A style that is absent still bumps the generation and requests
// a layout.
void ui_obj_remove_style(UiObj* obj, const UiStyle* style, UiSelector selector) {
    ui_style_generation++;
    uint16_t w = 0;
    for(uint16_t r = 0; r < obj->style_count; r++) {
        UiObjStyleRef ref = obj->styles[r];
        if(!ref.local && ref.style == style && ref.selector == selector) continue;
        obj->styles[w++] = ref;
    }
    obj->style_count = w;
    mark_layout(obj);
}

// Keeps only the local styles, in their order. Shared ones are dropped without being freed.
void ui_obj_remove_style_all(UiObj* obj) {
    ui_style_generation++;
    uint16_t w = 0;
    for(uint16_t r = 0; r < obj->style_count; r++) {
        if(obj->styles[r].local) obj->styles[w++] = obj->styles[r];
    }
    obj->style_count = w;
    mark_layout(obj);
}

// Each selector has at most one local style. With create, a missing one is allocated empty,
// appended and owned by the object until obj_delete_rec frees it.
static UiStyle* local_style(UiObj* obj, UiSelector selector, bool create) {
    for(uint16_t i = 0; i < obj->style_count; i++) {
        if(obj->styles[i].local && obj->styles[i].selector == selector) return (UiStyle*)obj->styles[i].style;
    }
    if(!create) return nullptr;
    UiStyle* s = (UiStyle*)ui_malloc(sizeof(UiStyle));
    ui_style_init(s);
    style_ref_add(obj, s, selector, true);
    return s;
}

void ui_obj_set_local_style_prop(UiObj* obj, UiStyleProp prop, UiStyleValue value, UiSelector selector) {
    ui_style_set_prop(local_style(obj, selector, true), prop, value);
    mark_layout(obj);
}

// True only when a local style exists for the selector and held the property. The local style
// stays in the list even when it becomes empty.
bool ui_obj_remove_local_style_prop(UiObj* obj, UiStyleProp prop, UiSelector selector) {
    UiStyle* s = local_style(obj, selector, false);
    bool removed = s && ui_style_remove_prop(s, prop);
    if(removed) mark_layout(obj);
    return removed;
}

// The mask serves as a quick reject in lookup_prop. It stays valid while style_mask_gen equals the
// global generation. A rebuild ORs in one bit for each property of every style, local and shared
// alike.
static uint64_t style_mask(const UiObj* obj) {
    if(obj->style_mask_gen != ui_style_generation) {
        // The cache is logically const: it only mirrors the style lists.
        UiObj* o = (UiObj*)obj;
        uint64_t mask = 0;
        for(uint16_t i = 0; i < o->style_count; i++) {
            const UiStyle* s = o->styles[i].style;
            for(uint16_t k = 0; k < s->count; k++) mask |= 1ull << s->entries[k].prop;
        }
        o->style_mask = mask;
        o->style_mask_gen = ui_style_generation;
    }
    return obj->style_mask;
}

// The part sits in bits 16..23 of the selector, and state sits in bits 0..15. A style applies when
// its part matches and all its state bits are set on the object. At state 0x0002, a shared style
// weighs 4 and a local one weighs 5. A local style at state 0 weighs 1 and loses to both. Only
// lower weights are skipped, so a later entry of equal weight wins.
static bool lookup_prop(const UiObj* obj, UiPart part, UiStyleProp prop, UiStyleValue* out) {
    if(!(style_mask(obj) & (1ull << prop))) return false;
    int32_t best_weight = -1;
    for(uint16_t i = 0; i < obj->style_count; i++) {
        const UiObjStyleRef* ref = &obj->styles[i];
        if((ref->selector & 0xFF0000u) != (uint32_t)part) continue;
        uint32_t state = ref->selector & 0xFFFFu;
        if(state & ~(uint32_t)obj->state) continue;
        // Weight: the state value, local styles above shared ones at the same state,
        // later entries above earlier ones.
        int32_t weight = (int32_t)(state * 2 + (ref->local ? 1 : 0));
        if(weight < best_weight) continue;
        UiStyleValue v;
        if(ui_style_get_prop(ref->style, prop, &v)) {
            best_weight = weight;
            *out = v;
        }
    }
    // -1 means no applying style held the property.
    return best_weight >= 0;
}

// Inherited properties climb through the parents, reading each ancestor's main part. Other
// properties look only at obj. The property's default applies when nothing is found.
UiStyleValue ui_obj_get_style_prop(const UiObj* obj, UiPart part, UiStyleProp prop) {
    UiStyleValue v;
    bool inherited = ui_style_prop_is_inherited(prop);
    for(const UiObj* o = obj; o; o = o->parent) {
        if(lookup_prop(o, o == obj ? part : UiPartMain, prop, &v)) return v;
        if(!inherited) break;
    }
    return ui_style_prop_default(prop);
}

// Each of the three accessors reads one field of the resolved value. The caller picks the one that
// matches the property's kind.
int32_t ui_obj_style_num(const UiObj* obj, UiPart part, UiStyleProp prop) {
    return ui_obj_get_style_prop(obj, part, prop).num;
}

UiColor ui_obj_style_color(const UiObj* obj, UiPart part, UiStyleProp prop) {
    return ui_obj_get_style_prop(obj, part, prop).color;
}

const void* ui_obj_style_ptr(const UiObj* obj, UiPart part, UiStyleProp prop) {
    return ui_obj_get_style_prop(obj, part, prop).ptr;
}

// The style argument is ignored: every display is marked for layout and redraw.
void ui_obj_report_style_change(const UiStyle* style) {
    (void)style;
    for(uint32_t i = 0; i < ui_ctx.display_count; i++) {
        ui_ctx.displays[i]->layout_invalid = true;
        ui_ctx.displays[i]->invalid = true;
    }
}

// A missing font falls back to the built-in one. Every field is resolved for the same part.
void ui_obj_get_text_dsc(const UiObj* obj, UiPart part, UiTextDsc* dsc) {
    ui_text_dsc_init(dsc);
    dsc->font = (const UiFont*)ui_obj_style_ptr(obj, part, UiStylePropTextFont);
    if(!dsc->font) dsc->font = ui_font_builtin_5();
    dsc->color = ui_obj_style_color(obj, part, UiStylePropTextColor);
    dsc->opa = (UiOpa)ui_obj_style_num(obj, part, UiStylePropTextOpa);
    dsc->letter_space = ui_obj_style_num(obj, part, UiStylePropTextLetterSpace);
    dsc->line_space = ui_obj_style_num(obj, part, UiStylePropTextLineSpace);
    dsc->align = (UiTextAlign)ui_obj_style_num(obj, part, UiStylePropTextAlign);
}

// Events.

void ui_obj_add_event_cb(UiObj* obj, UiEventCallback callback, UiEventCode filter, void* user_data) {
    // Capacity starts at 2 and doubles. Duplicates are kept, and callbacks run in the order they
    // were added.
    if(obj->event_count == obj->event_capacity) {
        uint16_t cap = obj->event_capacity ? (uint16_t)(obj->event_capacity * 2) : 2;
        obj->events =
            (UiEventDsc*)ui_realloc(obj->events, obj->event_capacity * sizeof(UiEventDsc), cap * sizeof(UiEventDsc));
        obj->event_capacity = cap;
    }
    obj->events[obj->event_count].callback = callback;
    obj->events[obj->event_count].filter = filter;
    obj->events[obj->event_count].user_data = user_data;
    obj->event_count++;
}

// Removes only the first entry with this callback, whatever its filter or user data.
bool ui_obj_remove_event_cb(UiObj* obj, UiEventCallback callback) {
    for(uint16_t i = 0; i < obj->event_count; i++) {
        if(obj->events[i].callback == callback) {
            memmove(&obj->events[i], &obj->events[i + 1], (obj->event_count - i - 1) * sizeof(UiEventDsc));
            obj->event_count--;
            return true;
        }
    }
    return false;
}

// Base handlers run before derived ones. If a handler frees the object, the counter changes, the
// tree search fails, and false stops the chain. During the delete event, ui_obj_delete has already
// unlinked the object, so the check is skipped there.
static bool class_event(const UiObjClass* klass, UiObj* obj, UiEvent* e, uint32_t counter) {
    if(klass->base_class && !class_event(klass->base_class, obj, e, counter)) return false;
    if(klass->event_cb) {
        klass->event_cb(obj, e);
        if(counter != s_delete_counter && e->code != UiEventDelete && !ui_obj_is_valid(obj)) return false;
    }
    return true;
}

bool ui_obj_send_event(UiObj* obj, UiEventCode code, void* param) {
    UiEvent e = {code, obj, param, nullptr};
    uint32_t counter = s_delete_counter;
    if(!class_event(obj->klass, obj, &e, counter)) return false;
    for(uint16_t i = 0; i < obj->event_count; i++) {
        // A copy is taken because a callback may add or remove callbacks and so reallocate the
        // array. event_count is reread on each pass.
        UiEventDsc dsc = obj->events[i];
        // UiEventAll as the filter matches every code.
        if(dsc.filter != UiEventAll && dsc.filter != code) continue;
        e.user_data = dsc.user_data;
        dsc.callback(&e);
        if(counter != s_delete_counter && code != UiEventDelete && !ui_obj_is_valid(obj)) return false;
    }
    // Only key events bubble, and only from objects with the bubble flag. The parent's result is
    // returned, so bubbling goes on while each ancestor also sets the flag.
    if(code == UiEventKey && (obj->flags & UiObjFlagEventBubble) && obj->parent) {
        return ui_obj_send_event(obj->parent, code, param);
    }
    return true;
}
