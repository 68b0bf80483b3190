// Style property lists of ui_kit.
#include "ui_kit/ui_internal.h"

// Incremented by every call that changes or may change a style, including set calls that store an
// equal value and remove calls that find nothing; it starts at 1.
uint32_t ui_style_generation = 1;

void ui_style_init(UiStyle* style) {
    // Zeroing leaves an empty style with no list, which set_prop grows from capacity 0.
    memset(style, 0, sizeof(*style));
}

void ui_style_reset(UiStyle* style) {
    ui_style_generation++;
    // The list is freed before the struct is zeroed, so the style is left empty and can be filled
    // again.
    ui_free(style->entries);
    memset(style, 0, sizeof(*style));
}

void ui_style_set_prop(UiStyle* style, UiStyleProp prop, UiStyleValue value) {
    ui_style_generation++;
    // Each property is kept at most once: an existing entry is overwritten in place.
    for(uint16_t i = 0; i < style->count; i++) {
        if(style->entries[i].prop == prop) {
            style->entries[i].value = value;
            return;
        }
    }
    if(style->count == style->capacity) {
        // Capacity grows 0, 4, 8, 16 and so on. ui_realloc is given the old byte size as well as
        // the new one.
        uint16_t cap = style->capacity ? (uint16_t)(style->capacity * 2) : 4;
        style->entries = (UiStyleEntry*)ui_realloc(
            style->entries, style->capacity * sizeof(UiStyleEntry), cap * sizeof(UiStyleEntry));
        style->capacity = cap;
    }
    style->entries[style->count].prop = (uint8_t)prop;
    style->entries[style->count].value = value;
    style->count++;
}

// On a miss, *value is not written.
bool ui_style_get_prop(const UiStyle* style, UiStyleProp prop, UiStyleValue* value) {
    for(uint16_t i = 0; i < style->count; i++) {
        if(style->entries[i].prop == prop) {
            *value = style->entries[i].value;
            return true;
        }
    }
    return false;
}

bool ui_style_remove_prop(UiStyle* style, UiStyleProp prop) {
    ui_style_generation++;
    for(uint16_t i = 0; i < style->count; i++) {
        if(style->entries[i].prop == prop) {
            // The last entry moves into the freed slot, so order changes; lookups don't depend on
            // order because each property appears once.
            style->entries[i] = style->entries[style->count - 1];
            style->count--;
            return true;
        }
    }
    return false;
}

bool ui_style_prop_is_inherited(UiStyleProp prop) {
    switch(prop) {
    case UiStylePropTextColor:
    case UiStylePropTextOpa:
    case UiStylePropTextFont:
    case UiStylePropTextLetterSpace:
    case UiStylePropTextLineSpace:
    case UiStylePropTextAlign:
        return true;
    default:
        return false;
    }
}

UiStyleValue ui_style_prop_default(UiStyleProp prop) {
    switch(prop) {
    // Properties without a case here, such as paddings, margins and radius, come out as number 0
    // from the default branch.
    case UiStylePropBgOpa:
    case UiStylePropBorderWidth:
    case UiStylePropImageRecolorOpa:
        return ui_style_num(0);
    case UiStylePropBorderOpa:
    case UiStylePropOpa:
    case UiStylePropTextOpa:
    case UiStylePropImageOpa:
    case UiStylePropLineOpa:
        return ui_style_num(UI_OPA_COVER);
    case UiStylePropBgColor:
        return ui_style_color(ui_color_white());
    case UiStylePropTextColor:
    case UiStylePropBorderColor:
    case UiStylePropImageRecolor:
    case UiStylePropLineColor:
        return ui_style_color(ui_color_black());
    case UiStylePropTextFont:
        return ui_style_ptr(ui_font_builtin_5());
    case UiStylePropLineWidth:
        return ui_style_num(1);
    case UiStylePropWidth:
        return ui_style_num(1);
    case UiStylePropAnimDuration:
        return ui_style_num(0);
    default:
        return ui_style_num(0);
    }
}
