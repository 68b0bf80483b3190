// Binary font loader of ui_kit, written from the published description of the
// ".font" format (what the converter in tools/font_conv writes): little-endian tables, each
// starting with its size and a four-letter label: head, cmap, loca, glyf and an
// optional kern. Glyph records are bit streams (most significant bit first):
// advance, box x, box y, box width, box height, then the bitmap, raw or
// compressed (a run-length code over pixel values, optionally with each line
// XOR-ed with the line above). Everything read from the file is bounds-checked:
// a malformed file fails to load (logged) and never reaches a fatal check.
#include "ui_kit/ui_internal.h"

// Decodes one UTF-8 sequence by its lead byte: 110xxxxx takes one continuation byte, 1110xxxx two
// and 11110xxx three. Any other lead byte, including a stray continuation byte, gives U+FFFD and
// advances by one. Example: "é" is C3 A9, so n = 1 and cp = 0x03, then (0x03 << 6) | 0x29 = 0xE9,
// and index advances by 2.
uint32_t ui_utf8_next(const char* text, uint32_t* index) {
    const uint8_t* s = (const uint8_t*)text + *index;
    uint32_t c = s[0];
    if(c < 0x80) {
        (*index)++;
        return c;
    }
    uint32_t n, cp;
    if((c & 0xE0) == 0xC0) {
        n = 1;
        cp = c & 0x1F;
    } else if((c & 0xF0) == 0xE0) {
        n = 2;
        cp = c & 0x0F;
    } else if((c & 0xF8) == 0xF0) {
        n = 3;
        cp = c & 0x07;
    } else {
        (*index)++;
        return 0xFFFD;
    }
    // Continuation bytes are checked one at a time and decoding stops at the first bad one. A NUL
    // inside a truncated sequence therefore ends the decode with U+FFFD before any later byte is
    // read, and the index moves by one so the next call starts at the following byte.
    for(uint32_t i = 1; i <= n; i++) {
        if((s[i] & 0xC0) != 0x80) {
            (*index)++;
            return 0xFFFD;
        }
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    *index += n + 1;
    return cp;
}

// Tries the font, then each font in its fallback chain, and records in dsc->resolved which one had
// the glyph so the bitmap is fetched from that same font. The built-in font is the last resort
// unless it was the requested font. When nothing has the glyph, dsc is zeroed, so callers that
// ignore the result still see a zero advance and an empty box.
bool ui_font_get_glyph_dsc(const UiFont* font, UiGlyphDsc* dsc, uint32_t letter, uint32_t next) {
    for(const UiFont* f = font; f; f = f->fallback) {
        if(f->get_glyph_dsc(f, dsc, letter, next)) {
            dsc->resolved = f;
            return true;
        }
    }
    const UiFont* builtin = ui_font_builtin_5();
    if(font != builtin && builtin->get_glyph_dsc(builtin, dsc, letter, next)) {
        dsc->resolved = builtin;
        return true;
    }
    memset(dsc, 0, sizeof(*dsc));
    return false;
}

uint16_t ui_font_get_glyph_width(const UiFont* font, uint32_t letter, uint32_t next) {
    UiGlyphDsc g;
    return ui_font_get_glyph_dsc(font, &g, letter, next) ? g.adv_w : 0;
}

UiCoord ui_font_get_line_height(const UiFont* font) {
    return font->line_height;
}

// Binary fonts.

typedef struct {
    // A table of the loaded file, starting at its own 8-byte size-and-label header, so offsets
    // read inside a table count from the table's first byte.
    const uint8_t* data;
    uint32_t size;
} Span;

// Owns a private copy of the file and the glyph buffers. font.data points back at this struct,
// which is how the callbacks and ui_font_free find it. The Span fields point into file and stay
// valid as long as the font does.
typedef struct {
    UiFont font;
    uint8_t* file;
    uint32_t file_size;
    uint16_t default_adv;
    uint16_t kerning_scale;  // FP12.4
    uint8_t loca_format;     // 0: 16-bit offsets, 1: 32-bit
    uint8_t glyph_id_format; // 0: 1 byte, 1: 2 bytes
    uint8_t adv_format;      // 0: integer, 1: 4 fractional bits
    uint8_t bpp;
    uint8_t xy_bits;
    uint8_t wh_bits;
    uint8_t adv_bits;
    uint8_t compression; // 0 raw, 1 RLE + XOR prefilter, 2 RLE
    Span cmap;
    uint32_t cmap_count;
    Span loca;
    uint32_t loca_count;
    Span glyf;
    Span kern;
    // values holds the decoded raw pixel values of the last glyph and scratch the same glyph
    // scaled to 0..255. Both are scratch_size bytes and only grow.
    uint8_t* scratch;
    uint32_t scratch_size;
    uint8_t* values;
} BinFont;

// Every multi-byte field of the format is little-endian; callers check bounds before reading.
static uint16_t rd16(const uint8_t* p) {
    return (uint16_t)(p[0] | (p[1] << 8));
}

static uint32_t rd32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Reads a glyph record bit by bit, most significant bit of each byte first. size_bits stops reads
// at the end of the glyf table, and overrun stays set once any read passes it, so callers read a
// whole record and check the flag once.
typedef struct {
    const uint8_t* data;
    uint32_t size_bits;
    uint32_t pos;
    bool overrun;
} BitReader;

// Returns n bits as an unsigned value with the first bit highest. It returns 0 on overrun, and
// also when n is 0, without reading anything.
static uint32_t bits_read(BitReader* r, uint32_t n) {
    uint32_t v = 0;
    for(uint32_t i = 0; i < n; i++) {
        if(r->pos >= r->size_bits) {
            r->overrun = true;
            return 0;
        }
        uint32_t bit = (r->data[r->pos >> 3] >> (7 - (r->pos & 7))) & 1u;
        v = (v << 1) | bit;
        r->pos++;
    }
    return v;
}

// Applies two's complement at width n: with n = 4, the raw value 0b1110 = 14 has its top bit set
// and gives 14 - 16 = -2.
static int32_t bits_read_signed(BitReader* r, uint32_t n) {
    uint32_t v = bits_read(r, n);
    if(n > 0 && (v & (1u << (n - 1)))) return (int32_t)v - (int32_t)(1u << n);
    return (int32_t)v;
}

// Each subtable header is 16 bytes, placed after the table's 12-byte header: data offset (relative
// to the table start), first code point, range length, glyph id offset, entry count and type. The
// first subtable whose range holds the letter decides, and rcp is the letter's offset inside that
// range.
static bool cmap_lookup(const BinFont* bf, uint32_t letter, uint32_t* gid) {
    const uint8_t* base = bf->cmap.data;
    for(uint32_t i = 0; i < bf->cmap_count; i++) {
        const uint8_t* h = base + 12 + i * 16;
        uint32_t data_ofs = rd32(h);
        uint32_t start = rd32(h + 4);
        uint32_t range = rd16(h + 8);
        uint32_t gid_ofs = rd16(h + 10);
        uint32_t entries = rd16(h + 12);
        uint8_t type = h[14];
        if(letter < start || letter >= start + range) continue;
        uint32_t rcp = letter - start;
        switch(type) {
        case 0: { // full: one byte of glyph id delta per code point
            // The range's delta bytes must lie inside the table. A zero delta marks a code point
            // without a glyph, except at the range start, where it maps to gid_ofs itself.
            if(data_ofs + range > bf->cmap.size) return false;
            uint8_t d = base[data_ofs + rcp];
            if(d == 0 && rcp != 0) return false;
            *gid = gid_ofs + d;
            return true;
        }
        case 2: // full without data: consecutive ids
            *gid = gid_ofs + rcp;
            return true;
        case 1:
        // Binary search for rcp among the sorted deltas. Type 1 then reads the glyph id delta from
        // a second array of the same length; type 3 uses the entry's position. Example: deltas {0,
        // 3, 7} with rcp 7 give mid 1 (3 < 7, so lo = 2), then mid 2, which matches, so a type 3
        // subtable returns gid_ofs + 2.
        case 3: { // sparse: sorted 16-bit code point deltas, then (type 1) id deltas
            uint32_t need = entries * (type == 1 ? 4u : 2u);
            if(data_ofs + need > bf->cmap.size) return false;
            uint32_t lo = 0, hi = entries;
            while(lo < hi) {
                uint32_t mid = (lo + hi) / 2;
                uint32_t v = rd16(base + data_ofs + mid * 2);
                if(v == rcp) {
                    *gid = gid_ofs + (type == 1 ? rd16(base + data_ofs + entries * 2 + mid * 2) : mid);
                    return true;
                }
                if(v < rcp)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            return false;
        }
        default:
            return false;
        }
    }
    return false;
}

// loca holds one offset per glyph id after its 12-byte header, relative to the glyf table start.
// Its entries were bounds-checked at load; an offset at or past the glyf size is refused here.
static bool glyph_offset(const BinFont* bf, uint32_t gid, uint32_t* offset) {
    if(gid >= bf->loca_count) return false;
    const uint8_t* p = bf->loca.data + 12;
    *offset = bf->loca_format == 0 ? rd16(p + gid * 2) : rd32(p + gid * 4);
    return *offset < bf->glyf.size;
}

// Returns the adjustment in 1/16 pixel, the unit bin_dsc keeps the advance in. It is 0 when there
// is no kern table, the pair is unknown or the table does not fit. Format 0 is a list of glyph id
// pairs followed by one signed byte per pair. Format 3 maps glyph ids to left and right classes
// and reads a rows by cols matrix.
static int32_t kerning_fp4(const BinFont* bf, uint32_t left, uint32_t right) {
    if(!bf->kern.data || bf->kern.size < 16) return 0;
    const uint8_t* k = bf->kern.data + 8;
    uint32_t avail = bf->kern.size - 8;
    int8_t value = 0;
    if(k[0] == 0) {
        uint32_t count = rd32(k + 4);
        uint32_t id_size = bf->glyph_id_format ? 2 : 1;
        uint32_t pair_size = id_size * 2;
        // Both the pair list and the value array must fit; the 64-bit sum keeps a huge count from
        // wrapping past the check.
        if(8 + (uint64_t)count * (pair_size + 1) > avail) return 0;
        const uint8_t* pairs = k + 8;
        // Pairs are sorted by (left, right) glyph ids, which a little-endian read does
        // not preserve; the pair lists of our small fonts are short, so scan them.
        for(uint32_t i = 0; i < count; i++) {
            const uint8_t* p = pairs + i * pair_size;
            uint32_t l = id_size == 1 ? p[0] : rd16(p);
            uint32_t r = id_size == 1 ? p[1] : rd16(p + 2);
            if(l == left && r == right) {
                value = (int8_t)pairs[count * pair_size + i];
                break;
            }
        }
    } else if(k[0] == 3) {
        uint32_t m = rd16(k + 4);
        uint32_t rows = k[6], cols = k[7];
        // m bytes of left classes start at k + 8, m bytes of right classes follow, then the
        // matrix. Class 0 means no kerning, so classes are 1-based.
        if(8 + 2 * m + rows * cols > avail || left >= m || right >= m) return 0;
        uint32_t lc = k[8 + left], rc = k[8 + m + right];
        if(lc == 0 || rc == 0 || lc > rows || rc > cols) return 0;
        value = (int8_t)k[8 + 2 * m + (lc - 1) * cols + (rc - 1)];
    }
    // kerning_scale is FP12.4, so 16 means 1.0. A stored value of -8 with scale 16 gives -8, which
    // is half a pixel; with scale 32 it gives -16, a whole pixel.
    return (int32_t)value * bf->kerning_scale / 16;
}

// Glyph id 0 is never returned as a glyph. The record header is read in stream order: advance (or
// the head's default when adv_bits is 0), signed x and y, width, height. A header that runs past
// the table, or a box larger than 255 on a side, refuses the glyph.
static bool bin_dsc(const UiFont* font, UiGlyphDsc* dsc, uint32_t letter, uint32_t next) {
    const BinFont* bf = (const BinFont*)font->data;
    uint32_t gid, offset;
    if(!cmap_lookup(bf, letter, &gid) || gid == 0 || !glyph_offset(bf, gid, &offset)) return false;
    BitReader r = {bf->glyf.data + offset, (bf->glyf.size - offset) * 8, 0, false};
    int32_t adv = bf->adv_bits ? (int32_t)bits_read(&r, bf->adv_bits) : bf->default_adv;
    // From here on adv is kept in 1/16 pixel, so kerning can be added before rounding.
    if(bf->adv_format == 0) adv *= 16;
    int32_t x = bits_read_signed(&r, bf->xy_bits);
    int32_t y = bits_read_signed(&r, bf->xy_bits);
    uint32_t w = bits_read(&r, bf->wh_bits);
    uint32_t h = bits_read(&r, bf->wh_bits);
    if(r.overrun || w > 255 || h > 255) return false;
    if(next) {
        uint32_t ngid;
        if(cmap_lookup(bf, next, &ngid)) adv += kerning_fp4(bf, gid, ngid);
    }
    // Rounds to the nearest pixel and clamps at 0. An integer advance of 6 px is 96; a kern of -8
    // gives 88, and (88 + 8) >> 4 = 6. A kern of -9 gives (87 + 8) >> 4 = 5.
    dsc->adv_w = (uint16_t)ui_max(0, (adv + 8) >> 4);
    dsc->box_w = (uint16_t)w;
    dsc->box_h = (uint16_t)h;
    dsc->ofs_x = (int16_t)x;
    dsc->ofs_y = (int16_t)y;
    dsc->bpp = bf->bpp;
    dsc->glyph_id = gid;
    dsc->resolved = font;
    return true;
}

// Re-reads the record that bin_dsc found, skips its header bits, and decodes box_w * box_h values
// into the values buffer. It then writes 8-bit coverage into scratch and returns that pointer. An
// empty box returns null.
static const uint8_t* bin_bitmap(const UiFont* font, const UiGlyphDsc* dsc) {
    BinFont* bf = (BinFont*)font->data;
    uint32_t offset;
    if(!glyph_offset(bf, dsc->glyph_id, &offset)) return nullptr;
    uint32_t n = (uint32_t)dsc->box_w * dsc->box_h;
    if(n == 0) return nullptr;
    // The buffers are replaced only when a larger glyph arrives, so most calls allocate nothing.
    if(n > bf->scratch_size) {
        ui_free(bf->scratch);
        ui_free(bf->values);
        bf->scratch = (uint8_t*)ui_malloc(n);
        bf->values = (uint8_t*)ui_malloc(n);
        bf->scratch_size = n;
    }
    BitReader r = {bf->glyf.data + offset, (bf->glyf.size - offset) * 8, 0, false};
    r.pos = bf->adv_bits + 2u * bf->xy_bits + 2u * bf->wh_bits;
    uint8_t* v = bf->values;
    uint32_t bpp = bf->bpp;
    if(bf->compression == 0) {
        for(uint32_t i = 0; i < n; i++) v[i] = (uint8_t)bits_read(&r, bpp);
    } else {
        // Run-length code: a value repeated right after itself starts a run; then
        // each 1 bit repeats it once more (up to 10), a 0 bit ends the run, and an
        // 11th 1 bit is followed by a 6-bit count of further repeats.
        uint32_t out = 0;
        bool have_prev = false;
        uint8_t prev = 0;
        // Example with bpp 4: values 5 and 5, then bits 1 1 0, produce 5 5 5 5. The second 5
        // starts the run, the two 1 bits add two more, and the 0 ends it. After a run have_prev is
        // cleared, so a new run again needs two equal values in a row.
        while(out < n && !r.overrun) {
            uint8_t val = (uint8_t)bits_read(&r, bpp);
            v[out++] = val;
            if(have_prev && val == prev) {
                for(uint32_t k = 0; out < n && !r.overrun; k++) {
                    if(bits_read(&r, 1) == 0) break;
                    if(k < 10) {
                        v[out++] = val;
                    } else {
                        // After ten repeats, a further 1 bit is followed by a 6-bit count of up to
                        // 63 more values. Neither repeats nor counts write past n.
                        uint32_t count = bits_read(&r, 6);
                        for(uint32_t c = 0; c < count && out < n; c++) v[out++] = val;
                        break;
                    }
                }
                have_prev = false;
            } else {
                prev = val;
                have_prev = true;
            }
        }
        // Undoes the prefilter from the top down: each row is XOR-ed with the row above after that
        // row has been restored, so the first row is stored as is.
        if(bf->compression == 1) {
            for(uint32_t y = 1; y < dsc->box_h; y++) {
                for(uint32_t x = 0; x < dsc->box_w; x++) v[y * dsc->box_w + x] ^= v[(y - 1) * dsc->box_w + x];
            }
        }
    }
    // A stream that ran out anywhere above fails the whole glyph instead of returning a partly
    // decoded bitmap.
    if(r.overrun) return nullptr;
    // Scales values to 0..255 after clamping them to max: with bpp 4, max is 15, and a value of 8
    // becomes 8 * 255 / 15 = 136.
    uint32_t max = (1u << bpp) - 1;
    for(uint32_t i = 0; i < n; i++) {
        uint32_t value = v[i] > max ? max : v[i];
        bf->scratch[i] = (uint8_t)(value * 255 / max);
    }
    return bf->scratch;
}

// Reads the table at *pos, requires its label and moves *pos past it, so tables must appear in the
// order they are looked up. The length includes the 8-byte header and must end inside the file.
// Because *pos + 8 <= size here, size - *pos cannot wrap.
static bool find_table(const uint8_t* data, uint32_t size, uint32_t* pos, const char* label, Span* out) {
    if(*pos + 8 > size) return false;
    uint32_t len = rd32(data + *pos);
    if(len < 8 || len > size - *pos || memcmp(data + *pos + 4, label, 4) != 0) return false;
    out->data = data + *pos;
    out->size = len;
    *pos += len;
    return true;
}

// Works on a private copy of the buffer, so the caller may free data once this returns. Tables
// must follow one another as head, cmap, loca, glyf and an optional kern. Each table's counts are
// checked against its size before any lookup reads it.
UiFont* ui_font_load_from_buffer(const uint8_t* data, uint32_t size) {
    BinFont* bf = (BinFont*)ui_calloc(1, sizeof(BinFont));
    bf->file = (uint8_t*)ui_malloc(size);
    memcpy(bf->file, data, size);
    bf->file_size = size;
    const uint8_t* f = bf->file;
    uint32_t pos = 0;
    Span head;
    bool ok = find_table(f, size, &pos, "head", &head) && head.size >= 0x2A;
    if(ok) {
        const uint8_t* h = head.data;
        // These are fixed fields at byte offsets inside head. The table must be at least 0x2A
        // bytes so that the last field, compression at 0x29, exists.
        uint16_t ascent = rd16(h + 0x10);
        int16_t descent = (int16_t)rd16(h + 0x12);
        bf->default_adv = rd16(h + 0x1E);
        bf->kerning_scale = rd16(h + 0x20);
        bf->loca_format = h[0x22];
        bf->glyph_id_format = h[0x23];
        bf->adv_format = h[0x24];
        bf->bpp = h[0x25];
        bf->xy_bits = h[0x26];
        bf->wh_bits = h[0x27];
        bf->adv_bits = h[0x28];
        bf->compression = h[0x29];
        // descent is signed and negative below the baseline: ascent 12 and descent -3 give a line
        // height of 15 and a base line of 3.
        bf->font.line_height = ascent - descent;
        bf->font.base_line = -descent;
        // Accepts 1, 2, 3, 4 or 8 bits per pixel and a line height from 1 to 1023. The field width
        // caps keep each bits_read call in a glyph header at 20 bits or fewer.
        ok = (bf->bpp >= 1 && bf->bpp <= 8 && bf->bpp != 5 && bf->bpp != 6 && bf->bpp != 7) && bf->compression <= 2 &&
             bf->xy_bits <= 16 && bf->wh_bits <= 16 && bf->adv_bits <= 20 && bf->font.line_height > 0 &&
             bf->font.line_height < 1024;
    }
    ok = ok && find_table(f, size, &pos, "cmap", &bf->cmap) && bf->cmap.size >= 12;
    if(ok) {
        bf->cmap_count = rd32(bf->cmap.data + 8);
        // The 64-bit product keeps a large subtable count from wrapping past the size check.
        ok = 12 + (uint64_t)bf->cmap_count * 16 <= bf->cmap.size;
    }
    ok = ok && find_table(f, size, &pos, "loca", &bf->loca) && bf->loca.size >= 12;
    if(ok) {
        bf->loca_count = rd32(bf->loca.data + 8);
        ok = 12 + (uint64_t)bf->loca_count * (bf->loca_format ? 4 : 2) <= bf->loca.size;
    }
    ok = ok && find_table(f, size, &pos, "glyf", &bf->glyf);
    // Bytes after glyf are used as kerning only if they form a kern table; anything else leaves
    // the font without kerning instead of failing the load.
    if(ok && pos < size) {
        if(!find_table(f, size, &pos, "kern", &bf->kern)) bf->kern.data = nullptr;
    }
    if(!ok) {
        ui_log(UiLogLevelWarn, "font: malformed binary font (%lu bytes)", (unsigned long)size);
        ui_free(bf->file);
        ui_free(bf);
        return nullptr;
    }
    bf->font.get_glyph_dsc = bin_dsc;
    bf->font.get_glyph_bitmap = bin_bitmap;
    bf->font.fallback = ui_font_builtin_5();
    bf->font.data = bf;
    return &bf->font;
}

// ui_font_load_from_buffer copies the data, so the file buffer is freed here whether or not the
// font loaded.
UiFont* ui_font_load(const char* path) {
    uint8_t* data;
    uint32_t size;
    if(!ui_fs_load_file(path, &data, &size)) {
        ui_log(UiLogLevelWarn, "font: cannot read %s", path);
        return nullptr;
    }
    UiFont* font = ui_font_load_from_buffer(data, size);
    ui_free(data);
    if(!font) ui_log(UiLogLevelWarn, "font: cannot load %s", path);
    return font;
}

// The built-in font is static and never freed. A loaded font frees its glyph buffers, its file
// copy and the BinFont, which holds the UiFont itself, so font must not be used afterwards.
void ui_font_free(UiFont* font) {
    if(!font || font == ui_font_builtin_5()) return;
    BinFont* bf = (BinFont*)font->data;
    ui_free(bf->scratch);
    ui_free(bf->values);
    ui_free(bf->file);
    ui_free(bf);
}
