// Basic value types of ui_kit: coordinates, areas, colours, opacity, colour formats.
// Plain values, no state; usable from any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef int32_t UiCoord;

// Special size values: a percentage of the parent's content size, or the size of
// the object's own content.
#define UI_COORD_SPECIAL 0x20000000
#define UI_SIZE_CONTENT (UI_COORD_SPECIAL | 2001)
static inline UiCoord ui_pct(int32_t percent) {
    return UI_COORD_SPECIAL | (percent < 0 ? 0 : percent > 1000 ? 1000 : percent);
}

typedef struct {
    UiCoord x1, y1, x2, y2; // inclusive corners
} UiArea;

typedef struct {
    UiCoord x, y;
} UiPoint;

// Colour in the byte order of the front frame (b, g, r).
typedef struct {
    uint8_t blue, green, red;
} UiColor;

static inline UiColor ui_color_make(uint8_t red, uint8_t green, uint8_t blue) {
    UiColor c = {blue, green, red};
    return c;
}
static inline UiColor ui_color_hex(uint32_t rgb) {
    return ui_color_make((uint8_t)(rgb >> 16), (uint8_t)(rgb >> 8), (uint8_t)rgb);
}
static inline uint32_t ui_color_to_hex(UiColor c) {
    return ((uint32_t)c.red << 16) | ((uint32_t)c.green << 8) | c.blue;
}
static inline bool ui_color_eq(UiColor a, UiColor b) {
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
}
static inline UiColor ui_color_black(void) {
    return ui_color_make(0, 0, 0);
}
static inline UiColor ui_color_white(void) {
    return ui_color_make(255, 255, 255);
}

// The fixed RGB -> L8 formula of the back display (integer BT.601 luma):
// L = (77 R + 150 G + 29 B + 128) >> 8. Pure white is 255, pure black 0.
static inline uint8_t ui_color_to_l8(UiColor c) {
    return (uint8_t)((77u * c.red + 150u * c.green + 29u * c.blue + 128u) >> 8);
}

typedef uint8_t UiOpa;
#define UI_OPA_TRANSP 0
#define UI_OPA_50 127
#define UI_OPA_COVER 255

// Colour-format codes of the ".image" header.
typedef enum {
    UiColorFormatUnknown = 0x00,
    UiColorFormatL8 = 0x06,
    UiColorFormatI1 = 0x07,
    UiColorFormatI2 = 0x08,
    UiColorFormatI4 = 0x09,
    UiColorFormatI8 = 0x0A,
    UiColorFormatA1 = 0x0B,
    UiColorFormatA2 = 0x0C,
    UiColorFormatA4 = 0x0D,
    UiColorFormatA8 = 0x0E,
    UiColorFormatRgb888 = 0x0F,
    UiColorFormatArgb8888 = 0x10,
    UiColorFormatXrgb8888 = 0x11,
    UiColorFormatRgb565 = 0x12,
    UiColorFormatRgb565A8 = 0x14,
} UiColorFormat;

// The ten alignments in the toolkit's order, then the "outside" alignments used
// only when aligning to another object.
typedef enum {
    UiAlignDefault = 0,
    UiAlignTopLeft,
    UiAlignTopMid,
    UiAlignTopRight,
    UiAlignBottomLeft,
    UiAlignBottomMid,
    UiAlignBottomRight,
    UiAlignLeftMid,
    UiAlignRightMid,
    UiAlignCenter,
    UiAlignOutTopLeft,
    UiAlignOutTopMid,
    UiAlignOutTopRight,
    UiAlignOutBottomLeft,
    UiAlignOutBottomMid,
    UiAlignOutBottomRight,
    UiAlignOutLeftTop,
    UiAlignOutLeftMid,
    UiAlignOutLeftBottom,
    UiAlignOutRightTop,
    UiAlignOutRightMid,
    UiAlignOutRightBottom,
} UiAlign;

static inline UiCoord ui_area_width(const UiArea* a) {
    return a->x2 - a->x1 + 1;
}
static inline UiCoord ui_area_height(const UiArea* a) {
    return a->y2 - a->y1 + 1;
}
// Intersection of a and b into out; false when they do not overlap.
static inline bool ui_area_intersect(UiArea* out, const UiArea* a, const UiArea* b) {
    out->x1 = a->x1 > b->x1 ? a->x1 : b->x1;
    out->y1 = a->y1 > b->y1 ? a->y1 : b->y1;
    out->x2 = a->x2 < b->x2 ? a->x2 : b->x2;
    out->y2 = a->y2 < b->y2 ? a->y2 : b->y2;
    return out->x1 <= out->x2 && out->y1 <= out->y2;
}
