// Fonts of ui_kit: the binary ".font" format (as the font converter in
// tools/font_conv writes it: tables head, cmap, loca, glyf and optional kern; 1, 2, 3, 4 or 8
// bits per pixel; plain or compressed glyph bitmaps) and a built-in 5-pixel font
// that is also the fallback for missing glyphs. Owner thread only.
#pragma once

#include "ui_kit/ui_types.h"

typedef struct UiFont UiFont;

typedef struct {
    uint16_t adv_w; // advance in pixels
    uint16_t box_w; // bitmap size
    uint16_t box_h;
    int16_t ofs_x; // bitmap offset from the pen position
    int16_t ofs_y; // bitmap bottom above the baseline
    uint8_t bpp;
    uint32_t glyph_id;
    const UiFont* resolved; // the font that has the glyph (self or a fallback)
} UiGlyphDsc;

struct UiFont {
    // Fills dsc for letter (next: the following letter, for kerning); false when
    // the font has no glyph for it.
    bool (*get_glyph_dsc)(const UiFont* font, UiGlyphDsc* dsc, uint32_t letter, uint32_t next);
    // The glyph's bitmap as 8-bit coverage, box_w * box_h bytes (valid until the
    // next call on any font).
    const uint8_t* (*get_glyph_bitmap)(const UiFont* font, const UiGlyphDsc* dsc);
    UiCoord line_height; // ascent + descent
    UiCoord base_line;   // baseline above the bottom of the line
    const UiFont* fallback;
    void* data; // private
};

// The built-in 5-pixel font (line height 7, base line 1): ASCII and the
// characters the GUI Parts use (▶ ‹ › ∞ ° … and the hair space U+200A).
const UiFont* ui_font_builtin_5(void);

// Loads a binary font file through the file system; null (logged) on failure.
// Its fallback is the built-in font.
UiFont* ui_font_load(const char* path);
UiFont* ui_font_load_from_buffer(const uint8_t* data, uint32_t size);
void ui_font_free(UiFont* font);

// Metrics of one glyph including fallbacks; false (zero advance) when missing.
bool ui_font_get_glyph_dsc(const UiFont* font, UiGlyphDsc* dsc, uint32_t letter, uint32_t next);
uint16_t ui_font_get_glyph_width(const UiFont* font, uint32_t letter, uint32_t next);
UiCoord ui_font_get_line_height(const UiFont* font);

// UTF-8: decodes one code point at *index and advances it; invalid bytes give
// U+FFFD and advance by one.
uint32_t ui_utf8_next(const char* text, uint32_t* index);
