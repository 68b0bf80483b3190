// Objects of ui_kit: the tree of things drawn on a display, with classes, events,
// geometry, flex layout, styles and scrolling. Owner thread only, under the GUI
// lock. An object belongs to the display of its root; children are drawn above
// their parent in child order and clipped to the parent.
#pragma once

#include "ui_kit/ui_style.h"
#include "ui_kit/ui_types.h"

typedef struct UiObj UiObj;
typedef struct UiDisplay UiDisplay;
typedef struct UiGroup UiGroup;
typedef struct UiObjClass UiObjClass;
typedef struct UiDrawCtx UiDrawCtx;

typedef enum {
    UiEventAll = 0,
    UiEventKey, // param: const uint32_t* key (UiKey)
    UiEventFocused,
    UiEventDefocused,
    UiEventValueChanged,
    UiEventDelete, // sent before the children are deleted
    UiEventSizeChanged,
    UiEventScroll,
    UiEventDrawPost, // param: UiDrawCtx*, after the object and its children are drawn
    UiEventStyleChanged,
    UiEventCount,
} UiEventCode;

typedef enum {
    UiKeyUp = 17,
    UiKeyDown = 18,
    UiKeyRight = 19,
    UiKeyLeft = 20,
    UiKeyEsc = 27,
    UiKeyEnter = 10,
    UiKeyNext = 9,
    UiKeyPrev = 11,
} UiKey;

typedef struct {
    UiEventCode code;
    UiObj* target;
    void* param;
    void* user_data;
} UiEvent;

typedef void (*UiEventCallback)(UiEvent* event);

// A class: objects of a class are allocated with instance_size bytes (the UiObj
// first), constructed base class first and destroyed derived class first.
// class_data is free for the owner (the widget layer keeps its per-class input
// and style callbacks there).
struct UiObjClass {
    const UiObjClass* base_class;
    const char* name;
    uint32_t instance_size;
    void (*constructor_cb)(UiObj* obj);
    void (*destructor_cb)(UiObj* obj);
    // Draws the object's own content after its background (labels, images).
    void (*draw_cb)(UiObj* obj, UiDrawCtx* ctx);
    // The size of the object's own content, for UI_SIZE_CONTENT.
    void (*content_size_cb)(UiObj* obj, UiCoord* width, UiCoord* height);
    // Class-level event handler, called before the object's own callbacks.
    void (*event_cb)(UiObj* obj, UiEvent* event);
    const void* class_data;
};

typedef enum {
    UiObjFlagHidden = 1u << 0,
    UiObjFlagScrollable = 1u << 1,
    UiObjFlagScrollOnFocus = 1u << 2,
    UiObjFlagIgnoreLayout = 1u << 3,    // not placed by a flex parent
    UiObjFlagFloating = 1u << 4,        // ignore-layout and not part of the parent's content size
    UiObjFlagOverflowVisible = 1u << 5, // children are not clipped to this object
    UiObjFlagEventBubble = 1u << 6,     // key events go on to the parent
    UiObjFlagClickFocusable = 1u << 7,
} UiObjFlag;

typedef enum {
    UiFlexFlowNone = 0, // children are placed by their own position and alignment
    UiFlexFlowRow,
    UiFlexFlowColumn,
    UiFlexFlowRowReverse,
    UiFlexFlowColumnReverse,
} UiFlexFlow;

typedef enum {
    UiFlexAlignStart = 0,
    UiFlexAlignEnd,
    UiFlexAlignCenter,
    UiFlexAlignSpaceEvenly,
    UiFlexAlignSpaceAround,
    UiFlexAlignSpaceBetween,
} UiFlexAlign;

typedef enum {
    UiScrollbarModeOff = 0,
    UiScrollbarModeOn,
    UiScrollbarModeActive, // while a scroll animation runs
    UiScrollbarModeAuto,   // when the content is larger than the object
} UiScrollbarMode;

typedef enum {
    UiScrollSnapNone = 0,
    UiScrollSnapStart,
    UiScrollSnapEnd,
    UiScrollSnapCenter,
} UiScrollSnap;

typedef enum {
    UiAnimOff = 0,
    UiAnimOn = 1,
} UiAnimEnable;

typedef struct {
    const UiStyle* style;
    UiSelector selector;
    bool local;
} UiObjStyleRef;

typedef struct {
    UiEventCallback callback;
    UiEventCode filter;
    void* user_data;
} UiEventDsc;

// The object record. Its fields are private to the kit; use the functions.
struct UiObj {
    const UiObjClass* klass;
    UiObj* parent;
    UiObj** children;
    uint32_t child_count;
    uint32_t child_capacity;
    UiDisplay* display;
    UiGroup* group;
    void* user_data;

    UiCoord x, y, w, h; // as set: px, ui_pct() or UI_SIZE_CONTENT for sizes
    UiAlign align;
    UiObj* align_base; // align to this object instead of the parent
    UiArea coords;     // computed absolute area (border box), after layout

    uint32_t flags;
    uint16_t state;
    uint8_t flex_flow;
    uint8_t flex_main_place;
    uint8_t flex_cross_place;
    uint8_t flex_grow;
    uint8_t scrollbar_mode;
    uint8_t scroll_snap_y;
    UiCoord scroll_x, scroll_y;
    uint32_t scroll_anim_ms; // duration of scroll animations started by scroll-to-view

    UiObjStyleRef* styles;
    uint16_t style_count;
    uint16_t style_capacity;
    uint64_t style_mask;     // properties set in any of the styles (cached)
    uint32_t style_mask_gen; // style generation the mask was built for
    UiEventDsc* events;
    uint16_t event_count;
    uint16_t event_capacity;
    bool deleting;
};

extern const UiObjClass ui_obj_class;

// A plain object (a container) under parent; a null parent makes a screen of the
// default display.
UiObj* ui_obj_create(UiObj* parent);
// Allocates and constructs an object of a class (for subclasses).
UiObj* ui_obj_class_create_obj(const UiObjClass* klass, UiObj* parent);
// Deletes the object with its children; cancels their animations and timers and
// removes them from their focus groups.
void ui_obj_delete(UiObj* obj);
void ui_obj_clean(UiObj* obj); // deletes the children only
bool ui_obj_is_valid(const UiObj* obj);
bool ui_obj_has_class(const UiObj* obj, const UiObjClass* klass); // or a subclass
const UiObjClass* ui_obj_get_class(const UiObj* obj);

UiObj* ui_obj_get_parent(const UiObj* obj);
UiObj* ui_obj_get_screen(const UiObj* obj);
UiDisplay* ui_obj_get_display(const UiObj* obj);
uint32_t ui_obj_get_child_count(const UiObj* obj);
UiObj* ui_obj_get_child(const UiObj* obj, int32_t index); // negative counts from the end
int32_t ui_obj_get_index(const UiObj* obj);
void ui_obj_set_parent(UiObj* obj, UiObj* parent);
void ui_obj_move_foreground(UiObj* obj);
void ui_obj_move_background(UiObj* obj);
void ui_obj_move_to_index(UiObj* obj, int32_t index);
void ui_obj_set_user_data(UiObj* obj, void* user_data);
void* ui_obj_get_user_data(const UiObj* obj);

void ui_obj_add_flag(UiObj* obj, uint32_t flags);
void ui_obj_remove_flag(UiObj* obj, uint32_t flags);
bool ui_obj_has_flag(const UiObj* obj, uint32_t flag);
void ui_obj_add_state(UiObj* obj, uint16_t state);
void ui_obj_remove_state(UiObj* obj, uint16_t state);
bool ui_obj_has_state(const UiObj* obj, uint16_t state);
uint16_t ui_obj_get_state(const UiObj* obj);
// Visible: neither it nor an ancestor is hidden.
bool ui_obj_is_visible(const UiObj* obj);

// Geometry. Positions are offsets from the alignment point inside the parent's
// content area (or on the base object set with ui_obj_align_to).
void ui_obj_set_pos(UiObj* obj, UiCoord x, UiCoord y);
void ui_obj_set_x(UiObj* obj, UiCoord x);
void ui_obj_set_y(UiObj* obj, UiCoord y);
void ui_obj_set_size(UiObj* obj, UiCoord w, UiCoord h);
void ui_obj_set_width(UiObj* obj, UiCoord w);
void ui_obj_set_height(UiObj* obj, UiCoord h);
void ui_obj_set_align(UiObj* obj, UiAlign align);
void ui_obj_align(UiObj* obj, UiAlign align, UiCoord x_ofs, UiCoord y_ofs);
// Aligns to base (which must share the display) and follows it at every layout.
void ui_obj_align_to(UiObj* obj, UiObj* base, UiAlign align, UiCoord x_ofs, UiCoord y_ofs);
void ui_obj_center(UiObj* obj);
UiCoord ui_obj_get_x(UiObj* obj); // relative to the parent's border box
UiCoord ui_obj_get_y(UiObj* obj);
UiCoord ui_obj_get_width(UiObj* obj);
UiCoord ui_obj_get_height(UiObj* obj);
UiCoord ui_obj_get_content_width(UiObj* obj);
UiCoord ui_obj_get_content_height(UiObj* obj);
void ui_obj_get_coords(UiObj* obj, UiArea* area); // absolute, after layout
// Brings the layout of the object's display up to date.
void ui_obj_update_layout(UiObj* obj);

// Flex layout of the children.
void ui_obj_set_flex_flow(UiObj* obj, UiFlexFlow flow);
void ui_obj_set_flex_align(UiObj* obj, UiFlexAlign main_place, UiFlexAlign cross_place);
void ui_obj_set_flex_grow(UiObj* obj, uint8_t grow);

// Styles.
void ui_obj_add_style(UiObj* obj, const UiStyle* style, UiSelector selector);
void ui_obj_remove_style(UiObj* obj, const UiStyle* style, UiSelector selector);
void ui_obj_remove_style_all(UiObj* obj);
void ui_obj_set_local_style_prop(UiObj* obj, UiStyleProp prop, UiStyleValue value, UiSelector selector);
bool ui_obj_remove_local_style_prop(UiObj* obj, UiStyleProp prop, UiSelector selector);
// The resolved value of a property for a part in the object's current state.
UiStyleValue ui_obj_get_style_prop(const UiObj* obj, UiPart part, UiStyleProp prop);
// Tells the kit that a shared style changed.
void ui_obj_report_style_change(const UiStyle* style);

#define UI_OBJ_DECLARE_NUM_(name, prop, type)                                                                          \
    static inline void ui_obj_set_style_##name(UiObj* obj, type value, UiSelector selector) {                          \
        ui_obj_set_local_style_prop(obj, prop, ui_style_num((int32_t)value), selector);                                \
    }
#define UI_OBJ_DECLARE_COLOR_(name, prop)                                                                              \
    static inline void ui_obj_set_style_##name(UiObj* obj, UiColor value, UiSelector selector) {                       \
        ui_obj_set_local_style_prop(obj, prop, ui_style_color(value), selector);                                       \
    }
#define UI_OBJ_DECLARE_PTR_(name, prop, type)                                                                          \
    static inline void ui_obj_set_style_##name(UiObj* obj, type value, UiSelector selector) {                          \
        ui_obj_set_local_style_prop(obj, prop, ui_style_ptr(value), selector);                                         \
    }
UI_STYLE_PROPS_NUM(UI_OBJ_DECLARE_NUM_)
UI_STYLE_PROPS_COLOR(UI_OBJ_DECLARE_COLOR_)
UI_STYLE_PROPS_PTR(UI_OBJ_DECLARE_PTR_)

static inline void ui_obj_set_style_pad_all(UiObj* obj, UiCoord pad, UiSelector selector) {
    ui_obj_set_style_pad_left(obj, pad, selector);
    ui_obj_set_style_pad_right(obj, pad, selector);
    ui_obj_set_style_pad_top(obj, pad, selector);
    ui_obj_set_style_pad_bottom(obj, pad, selector);
}

// Events.
void ui_obj_add_event_cb(UiObj* obj, UiEventCallback callback, UiEventCode filter, void* user_data);
bool ui_obj_remove_event_cb(UiObj* obj, UiEventCallback callback);
// Sends an event to the object (class handler first, then its callbacks).
// Returns false when the object was deleted during the event.
bool ui_obj_send_event(UiObj* obj, UiEventCode code, void* param);

// Redraw request: the object's display renders at the next handler run.
void ui_obj_invalidate(const UiObj* obj);

// Scrolling. Offsets grow as the content moves up/left.
void ui_obj_set_scrollbar_mode(UiObj* obj, UiScrollbarMode mode);
UiScrollbarMode ui_obj_get_scrollbar_mode(const UiObj* obj);
void ui_obj_set_scroll_snap_y(UiObj* obj, UiScrollSnap snap);
UiScrollSnap ui_obj_get_scroll_snap_y(const UiObj* obj);
// Duration of the scroll animations of ui_obj_scroll_by/_to with UiAnimOn (default 200 ms; 0 jumps).
void ui_obj_set_scroll_anim_time(UiObj* obj, uint32_t duration_ms);
void ui_obj_scroll_by(UiObj* obj, UiCoord dx, UiCoord dy, UiAnimEnable anim);
// As scroll_by, limited to the content (never past the top or the bottom).
void ui_obj_scroll_by_bounded(UiObj* obj, UiCoord dx, UiCoord dy, UiAnimEnable anim);
void ui_obj_scroll_to(UiObj* obj, UiCoord x, UiCoord y, UiAnimEnable anim);
void ui_obj_scroll_to_y(UiObj* obj, UiCoord y, UiAnimEnable anim);
// Scrolls the ancestors so that obj is visible (by the parent's snap mode).
void ui_obj_scroll_to_view(UiObj* obj, UiAnimEnable anim);
UiCoord ui_obj_get_scroll_x(const UiObj* obj);
UiCoord ui_obj_get_scroll_y(const UiObj* obj);
UiCoord ui_obj_get_scroll_top(UiObj* obj);    // pixels scrolled away at the top
UiCoord ui_obj_get_scroll_bottom(UiObj* obj); // pixels of content below the visible area
