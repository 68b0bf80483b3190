// The built-in 5-pixel font of ui_kit, our own design: capitals and digits 5 rows
// high, lower case with a 3-row x-height and 2-row descenders, and the symbols the
// GUI Parts use. Line height 7, base line 2. Each glyph is written as
// "first_row:row/row/..." with '#' for a lit pixel; rows count from the top of the
// capitals (row 4 sits on the baseline, rows 5 and 6 are descenders).
#include "ui_kit/ui_internal.h"

// One glyph as written in k_designs: its code point and a design string in the form described
// above. An empty string is a blank glyph.
typedef struct {
    uint32_t code;
    const char* design;
} BuiltinDesign;

static const BuiltinDesign k_designs[] = {
    {' ', ""}, {'!', "0:#/#/#/./#"}, {'"', "0:#.#/#.#"}, {'#', "0:.#.#./#####/.#.#./#####/.#.#."},
    {'$', "0:.##/##./.#./.##/##."}, {'%', "0:#.#/..#/.#./#../#.#"}, {'&', "0:.#./#.#/.#./#.#/.##"}, {'\'', "0:#/#"},
    {'(', "0:.#/#./#./#./.#"}, {')', "0:#./.#/.#/.#/#."}, {'*', "1:#.#/.#./#.#"}, {'+', "1:.#./###/.#."},
    {',', "4:.#/#."}, {'-', "2:###"}, {'.', "4:#"}, {'/', "0:..#/..#/.#./#../#.."}, {'0', "0:###/#.#/#.#/#.#/###"},
    {'1', "0:.#./##./.#./.#./###"}, {'2', "0:##./..#/.#./#../###"}, {'3', "0:##./..#/.#./..#/##."},
    {'4', "0:#.#/#.#/###/..#/..#"}, {'5', "0:###/#../##./..#/##."}, {'6', "0:.##/#../###/#.#/###"},
    {'7', "0:###/..#/.#./.#./.#."}, {'8', "0:###/#.#/###/#.#/###"}, {'9', "0:###/#.#/###/..#/##."}, {':', "1:#/./#"},
    {';', "1:.#/../.#/#."}, {'<', "0:..#/.#./#../.#./..#"}, {'=', "1:###/.../###"}, {'>', "0:#../.#./..#/.#./#.."},
    {'?', "0:##./..#/.#./.../.#."}, {'@', "0:.##./#.##/#.##/#.../.##."}, {'A', "0:.#./#.#/###/#.#/#.#"},
    {'B', "0:##./#.#/##./#.#/##."}, {'C', "0:.##/#../#../#../.##"}, {'D', "0:##./#.#/#.#/#.#/##."},
    {'E', "0:###/#../##./#../###"}, {'F', "0:###/#../##./#../#.."}, {'G', "0:.##/#../#.#/#.#/.##"},
    {'H', "0:#.#/#.#/###/#.#/#.#"}, {'I', "0:###/.#./.#./.#./###"}, {'J', "0:..#/..#/..#/#.#/.#."},
    {'K', "0:#.#/#.#/##./#.#/#.#"}, {'L', "0:#../#../#../#../###"}, {'M', "0:#...#/##.##/#.#.#/#...#/#...#"},
    {'N', "0:#..#/##.#/#.##/#..#/#..#"}, {'O', "0:.#./#.#/#.#/#.#/.#."}, {'P', "0:##./#.#/##./#../#.."},
    {'Q', "0:.#./#.#/#.#/##./.##"}, {'R', "0:##./#.#/##./#.#/#.#"}, {'S', "0:.##/#../.#./..#/##."},
    {'T', "0:###/.#./.#./.#./.#."}, {'U', "0:#.#/#.#/#.#/#.#/###"}, {'V', "0:#.#/#.#/#.#/#.#/.#."},
    {'W', "0:#...#/#...#/#.#.#/##.##/#...#"}, {'X', "0:#.#/#.#/.#./#.#/#.#"}, {'Y', "0:#.#/#.#/.#./.#./.#."},
    {'Z', "0:###/..#/.#./#../###"}, {'[', "0:##/#./#./#./##"}, {'\\', "0:#../#../.#./..#/..#"},
    {']', "0:##/.#/.#/.#/##"}, {'^', "0:.#./#.#"}, {'_', "4:###"}, {'`', "0:#./.#"}, {'a', "2:.##/#.#/###"},
    {'b', "0:#../#../##./#.#/##."}, {'c', "2:.##/#../.##"}, {'d', "0:..#/..#/.##/#.#/.##"}, {'e', "1:.#./#.#/##./.##"},
    {'f', "0:.##/.#./###/.#./.#."}, {'g', "2:.##/#.#/.##/..#/##."}, {'h', "0:#../#../##./#.#/#.#"},
    {'i', "0:#/./#/#/#"}, {'j', "0:.#/../.#/.#/.#/.#/#."}, {'k', "0:#../#../#.#/##./#.#"}, {'l', "0:#/#/#/#/#"},
    {'m', "2:####./#.#.#/#.#.#"}, {'n', "2:##./#.#/#.#"}, {'o', "2:.#./#.#/.#."}, {'p', "2:##./#.#/##./#../#.."},
    {'q', "2:.##/#.#/.##/..#/..#"}, {'r', "2:.##/#../#.."}, {'s', "2:.##/.#./##."}, {'t', "1:.#./###/.#./.##"},
    {'u', "2:#.#/#.#/.##"}, {'v', "2:#.#/#.#/.#."}, {'w', "2:#.#.#/#.#.#/.#.#."}, {'x', "2:#.#/.#./#.#"},
    {'y', "2:#.#/#.#/.##/..#/##."}, {'z', "2:##./.#./.##"}, {'{', "0:.##/.#./#../.#./.##"}, {'|', "0:#/#/#/#/#"},
    {'}', "0:##./.#./..#/.#./##."}, {'~', "1:.#.#/#.#."}, {0x00B0, "0:.#./#.#/.#."}, // degree sign
    {0x00B7, "2:#"},                                                                 // middle dot
    {0x2013, "2:###"},                                                               // en dash
    {0x2014, "2:#####"},                                                             // em dash
    {0x2026, "4:#.#.#"},                                                             // ellipsis
    {0x2039, "1:.#/#./.#"},            // single left-pointing angle quotation mark
    {0x203A, "1:#./.#/#."},            // single right-pointing angle quotation mark
    {0x221E, "1:.#.#./#.#.#/.#.#."},   // infinity
    {0x25B6, "0:#../##./###/##./#.."}, // black right-pointing triangle
};

#define BUILTIN_COUNT (sizeof(k_designs) / sizeof(k_designs[0]))
// This is the room for every design at one byte per pixel; init checks with a fatal check that the
// table fits.
#define BUILTIN_BITMAP_BYTES 2048

// A parsed glyph: offset, w and h locate its bytes in s_bitmaps, ofs_y is the bitmap bottom above
// the baseline, and adv is the pen advance.
typedef struct {
    uint32_t code;
    uint16_t offset; // into s_bitmaps
    uint8_t w, h;
    int8_t ofs_y;
    uint8_t adv;
} BuiltinGlyph;

// The two extra entries hold the thin and hair spaces that init appends.
static BuiltinGlyph s_glyphs[BUILTIN_COUNT + 2];
static uint32_t s_glyph_count;
// The byte-wide index + 1 works only while the glyph count stays below 255.
static uint8_t s_ascii_index[0x80]; // glyph index + 1 for ASCII letters, 0 when missing
static uint8_t s_bitmaps[BUILTIN_BITMAP_BYTES];

static bool builtin_dsc(const UiFont* font, UiGlyphDsc* dsc, uint32_t letter, uint32_t next);
static const uint8_t* builtin_bitmap(const UiFont* font, const UiGlyphDsc* dsc);

static UiFont s_font = {builtin_dsc, builtin_bitmap, 7, 2, nullptr, nullptr};

// Parses k_designs once into s_glyphs and s_bitmaps; a non-zero glyph count marks the work as
// done. ui_font_builtin_5 calls this before handing out the font, so lookups never see empty
// tables.
void ui_font_builtin_init(void) {
    if(s_glyph_count) return;
    uint32_t used = 0;
    for(uint32_t i = 0; i < BUILTIN_COUNT; i++) {
        const char* d = k_designs[i].design;
        BuiltinGlyph* g = &s_glyphs[s_glyph_count++];
        g->code = k_designs[i].code;
        g->offset = (uint16_t)used;
        if(!*d) {
            g->w = g->h = 0;
            g->ofs_y = 0;
            // An empty design is a blank space with no bitmap and an advance of 3.
            g->adv = 3;
            continue;
        }
        // first_row is the single digit before ':', and the rows start after it. The first row
        // sets the width, and every later row must match it.
        int first_row = d[0] - '0';
        const char* p = d + 2;
        uint8_t w = 0, h = 0;
        while(*p) {
            const char* end = strchr(p, '/');
            uint8_t len = (uint8_t)(end ? end - p : (long)strlen(p));
            if(h == 0) w = len;
            ui_check(len == w);
            for(uint8_t x = 0; x < w; x++) s_bitmaps[used + (uint32_t)h * w + x] = p[x] == '#' ? 255 : 0;
            h++;
            p = end ? end + 1 : p + len;
        }
        g->w = w;
        g->h = h;
        // The bitmap bottom above the baseline (row 4). For 'a', "2:" with 3 rows gives 5 - (2 +
        // 3) = 0, so it sits on the baseline. For 'g', 5 rows give -2, two descender rows.
        g->ofs_y = (int8_t)(5 - (first_row + h));
        // One column of spacing follows each glyph, so a 3-wide letter advances 4.
        g->adv = (uint8_t)(w + 1);
        used += (uint32_t)w * h;
        ui_check(used <= BUILTIN_BITMAP_BYTES);
    }
    // The hair space (U+200A) and the thin space (U+2009): advance only.
    s_glyphs[s_glyph_count++] = BuiltinGlyph{0x2009, 0, 0, 0, 0, 2};
    s_glyphs[s_glyph_count++] = BuiltinGlyph{0x200A, 0, 0, 0, 0, 1};
    // Runs after both spaces are appended, so every ASCII glyph has its final index.
    for(uint32_t i = 0; i < s_glyph_count; i++) {
        if(s_glyphs[i].code < 0x80) s_ascii_index[s_glyphs[i].code] = (uint8_t)(i + 1);
    }
}

// ASCII is found through s_ascii_index in one step; other code points need a linear scan of the
// table.
static const BuiltinGlyph* find(uint32_t letter) {
    if(letter < 0x80) return s_ascii_index[letter] ? &s_glyphs[s_ascii_index[letter] - 1] : nullptr;
    for(uint32_t i = 0; i < s_glyph_count; i++) {
        if(s_glyphs[i].code == letter) return &s_glyphs[i];
    }
    return nullptr;
}

// No kerning, so next is ignored. glyph_id is the index into s_glyphs that builtin_bitmap uses;
// bpp reports 1 while the stored pixels are 0 or 255.
static bool builtin_dsc(const UiFont* font, UiGlyphDsc* dsc, uint32_t letter, uint32_t next) {
    (void)next;
    const BuiltinGlyph* g = find(letter);
    if(!g) return false;
    dsc->adv_w = g->adv;
    dsc->box_w = g->w;
    dsc->box_h = g->h;
    dsc->ofs_x = 0;
    dsc->ofs_y = g->ofs_y;
    dsc->bpp = 1;
    dsc->glyph_id = (uint32_t)(g - s_glyphs);
    dsc->resolved = font;
    return true;
}

// Returns coverage bytes in place, valid for the program's life; a glyph id out of range gives
// null.
static const uint8_t* builtin_bitmap(const UiFont* font, const UiGlyphDsc* dsc) {
    (void)font;
    if(dsc->glyph_id >= s_glyph_count) return nullptr;
    return s_bitmaps + s_glyphs[dsc->glyph_id].offset;
}

const UiFont* ui_font_builtin_5(void) {
    ui_font_builtin_init();
    return &s_font;
}
