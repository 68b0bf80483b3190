// Styles of ui_kit: lists of property values that objects reference per part and
// state. A style may be shared (theme styles) or local to one object. Owner
// thread only, under the GUI lock.
#pragma once

#include "ui_kit/ui_types.h"

// Forward declaration, so the font property and its setter can name const UiFont* without the font
// header.
typedef struct UiFont UiFont;

// Object states. A style entry applies when its state bits are all set in the
// object's state; among matching entries the one with the highest state value
// wins (so Disabled > Edited > Focused > Default), later entries win ties.
typedef enum {
    // Each state is its own bit, so several can be set together; for example, Focused with Edited
    // is 0x0A.
    UiStateDefault = 0x00,
    UiStateChecked = 0x01,
    UiStateFocused = 0x02,
    UiStateEdited = 0x08,
    UiStateDisabled = 0x80,
} UiState;

// Parts of an object that styles address.
typedef enum {
    // Parts use bits 16 and up, clear of every state bit, so part and state can be separated
    // again: UiPartIndicator | UiStateChecked is 0x020001.
    UiPartMain = 0x000000,
    UiPartScrollbar = 0x010000,
    UiPartIndicator = 0x020000,
} UiPart;

// A selector is a part or-ed with a state.
typedef uint32_t UiSelector;

typedef enum {
    // None is 0, so a zeroed UiGradient has no direction.
    UiGradDirNone = 0,
    UiGradDirHor,
    UiGradDirVer,
} UiGradDir;

typedef struct {
    UiColor color;
    UiOpa opa;
    uint8_t frac; // position 0..255 along the object
} UiGradStop;

#define UI_GRAD_MAX_STOPS 4
typedef struct {
    UiGradStop stops[UI_GRAD_MAX_STOPS];
    uint8_t stop_count;
    UiGradDir dir;
} UiGradient;

typedef enum {
    UiBlendModeNormal = 0,
    UiBlendModeAdditive,
    UiBlendModeSubtractive,
    UiBlendModeMultiply,
    UiBlendModeDifference,
} UiBlendMode;

typedef enum {
    UiTextAlignAuto = 0, // left
    UiTextAlignLeft,
    UiTextAlignCenter,
    UiTextAlignRight,
} UiTextAlign;

typedef enum {
    // Invalid is 0, so a zeroed entry names no property. Every value must stay below 256 because
    // UiStyleEntry stores it in a uint8_t.
    UiStylePropInvalid = 0,
    UiStylePropBgColor,
    UiStylePropBgOpa,
    UiStylePropBgGrad, // const UiGradient*, must outlive the style
    UiStylePropRadius,
    UiStylePropBorderColor,
    UiStylePropBorderOpa,
    UiStylePropBorderWidth,
    UiStylePropPadLeft,
    UiStylePropPadRight,
    UiStylePropPadTop,
    UiStylePropPadBottom,
    UiStylePropPadRow,    // gap between rows of a column layout
    UiStylePropPadColumn, // gap between columns of a row layout
    UiStylePropMarginLeft,
    UiStylePropMarginRight,
    UiStylePropMarginTop,
    UiStylePropMarginBottom,
    UiStylePropOpa,       // opacity of the object with its children (a layer when < 255)
    UiStylePropBlendMode, // UiBlendMode, composed through a layer
    UiStylePropTranslateX,
    UiStylePropTranslateY,
    UiStylePropTextColor, // text properties are inherited from the parent
    UiStylePropTextOpa,
    UiStylePropTextFont, // const UiFont*
    UiStylePropTextLetterSpace,
    UiStylePropTextLineSpace,
    UiStylePropTextAlign,
    UiStylePropImageOpa,
    UiStylePropImageRecolor,
    UiStylePropImageRecolorOpa,
    UiStylePropLineColor,
    UiStylePropLineWidth,
    UiStylePropLineOpa,
    UiStylePropWidth,        // used by the scroll bar part: its thickness
    UiStylePropAnimDuration, // label scroll period, bar animation time
    // Follows the last property and is not one itself.
    UiStylePropCount,
} UiStyleProp;

// The value carries no tag. Which member is meaningful depends on the property, as the setters
// below store them: color for colour properties, ptr for UiStylePropBgGrad and
// UiStylePropTextFont, and num for the rest.
typedef union {
    int32_t num;
    UiColor color;
    const void* ptr;
} UiStyleValue;

typedef struct {
    // A byte; ui_style_set_prop narrows the UiStyleProp into it with a cast.
    uint8_t prop;
    UiStyleValue value;
} UiStyleEntry;

typedef struct {
    UiStyleEntry* entries; // private
    // count entries are in use out of capacity allocated; both are 0 with entries null in a fresh
    // style.
    uint16_t count;
    uint16_t capacity;
} UiStyle;

// Zeroes the struct; nothing is allocated until the first set_prop.
void ui_style_init(UiStyle* style);
// Frees the style's property list; objects using it must have dropped it first.
void ui_style_reset(UiStyle* style);
// Replaces the value if the property is already present, otherwise appends an entry.
void ui_style_set_prop(UiStyle* style, UiStyleProp prop, UiStyleValue value);
// Returns false and leaves *value alone when the property is absent.
bool ui_style_get_prop(const UiStyle* style, UiStyleProp prop, UiStyleValue* value);
// Returns whether an entry was removed.
bool ui_style_remove_prop(UiStyle* style, UiStyleProp prop);
// True only for the six text properties.
bool ui_style_prop_is_inherited(UiStyleProp prop);
// Fixed per property; any property without its own case gives number 0.
UiStyleValue ui_style_prop_default(UiStyleProp prop);

static inline UiStyleValue ui_style_num(int32_t v) {
    UiStyleValue s;
    s.ptr = 0; // clears the whole union
    s.num = v;
    return s;
}
static inline UiStyleValue ui_style_color(UiColor c) {
    UiStyleValue s;
    s.ptr = 0;
    s.color = c;
    return s;
}
// Stores the pointer itself, so the gradient or font it points at must stay valid while the style
// holds it.
static inline UiStyleValue ui_style_ptr(const void* p) {
    UiStyleValue s;
    s.ptr = p;
    return s;
}

// Typed setters for shared styles: ui_style_set_bg_color(style, value), ...
#define UI_STYLE_PROPS_NUM(X)                                                                                          \
    X(bg_opa, UiStylePropBgOpa, UiOpa)                                                                                 \
    X(radius, UiStylePropRadius, UiCoord)                                                                              \
    X(border_opa, UiStylePropBorderOpa, UiOpa)                                                                         \
    X(border_width, UiStylePropBorderWidth, UiCoord)                                                                   \
    X(pad_left, UiStylePropPadLeft, UiCoord)                                                                           \
    X(pad_right, UiStylePropPadRight, UiCoord)                                                                         \
    X(pad_top, UiStylePropPadTop, UiCoord)                                                                             \
    X(pad_bottom, UiStylePropPadBottom, UiCoord)                                                                       \
    X(pad_row, UiStylePropPadRow, UiCoord)                                                                             \
    X(pad_column, UiStylePropPadColumn, UiCoord)                                                                       \
    X(margin_left, UiStylePropMarginLeft, UiCoord)                                                                     \
    X(margin_right, UiStylePropMarginRight, UiCoord)                                                                   \
    X(margin_top, UiStylePropMarginTop, UiCoord)                                                                       \
    X(margin_bottom, UiStylePropMarginBottom, UiCoord)                                                                 \
    X(opa, UiStylePropOpa, UiOpa)                                                                                      \
    X(blend_mode, UiStylePropBlendMode, UiBlendMode)                                                                   \
    X(translate_x, UiStylePropTranslateX, UiCoord)                                                                     \
    X(translate_y, UiStylePropTranslateY, UiCoord)                                                                     \
    X(text_opa, UiStylePropTextOpa, UiOpa)                                                                             \
    X(text_letter_space, UiStylePropTextLetterSpace, UiCoord)                                                          \
    X(text_line_space, UiStylePropTextLineSpace, UiCoord)                                                              \
    X(text_align, UiStylePropTextAlign, UiTextAlign)                                                                   \
    X(image_opa, UiStylePropImageOpa, UiOpa)                                                                           \
    X(image_recolor_opa, UiStylePropImageRecolorOpa, UiOpa)                                                            \
    X(line_width, UiStylePropLineWidth, UiCoord)                                                                       \
    X(line_opa, UiStylePropLineOpa, UiOpa)                                                                             \
    X(width, UiStylePropWidth, UiCoord)                                                                                \
    X(anim_duration, UiStylePropAnimDuration, uint32_t)

// Colour properties get their own list because their setters store through the color member, not
// num.
#define UI_STYLE_PROPS_COLOR(X)                                                                                        \
    X(bg_color, UiStylePropBgColor)                                                                                    \
    X(border_color, UiStylePropBorderColor)                                                                            \
    X(text_color, UiStylePropTextColor)                                                                                \
    X(image_recolor, UiStylePropImageRecolor)                                                                          \
    X(line_color, UiStylePropLineColor)

// Pointer properties: the setter keeps only the pointer, never the pointed-to data.
#define UI_STYLE_PROPS_PTR(X)                                                                                          \
    X(bg_grad, UiStylePropBgGrad, const UiGradient*)                                                                   \
    X(text_font, UiStylePropTextFont, const UiFont*)

// Each numeric setter casts to int32_t before storing, so UiCoord, UiOpa and enum values
// round-trip. An anim_duration above 2147483647 is stored as a negative number.
#define UI_STYLE_DECLARE_NUM_(name, prop, type)                                                                        \
    static inline void ui_style_set_##name(UiStyle* style, type value) {                                               \
        ui_style_set_prop(style, prop, ui_style_num((int32_t)value));                                                  \
    }
#define UI_STYLE_DECLARE_COLOR_(name, prop)                                                                            \
    static inline void ui_style_set_##name(UiStyle* style, UiColor value) {                                            \
        ui_style_set_prop(style, prop, ui_style_color(value));                                                         \
    }
#define UI_STYLE_DECLARE_PTR_(name, prop, type)                                                                        \
    static inline void ui_style_set_##name(UiStyle* style, type value) {                                               \
        ui_style_set_prop(style, prop, ui_style_ptr(value));                                                           \
    }
// Each list expands once with its declare macro, giving one static inline ui_style_set_<name> per
// entry. For example, ui_style_set_radius(style, 3) stores num 3 under UiStylePropRadius.
UI_STYLE_PROPS_NUM(UI_STYLE_DECLARE_NUM_)
UI_STYLE_PROPS_COLOR(UI_STYLE_DECLARE_COLOR_)
UI_STYLE_PROPS_PTR(UI_STYLE_DECLARE_PTR_)

static inline void ui_style_set_pad_all(UiStyle* style, UiCoord pad) {
    // Four separate set_prop calls, each adding or replacing one entry and bumping the generation;
    // the row and column gaps are left unchanged.
    ui_style_set_pad_left(style, pad);
    ui_style_set_pad_right(style, pad);
    ui_style_set_pad_top(style, pad);
    ui_style_set_pad_bottom(style, pad);
}
