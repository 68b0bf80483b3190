// Text of ui_kit: the built-in font, binary fonts at every bit depth (fixtures
// converted from our own pixel design), labels in every long mode, circular
// scrolling at given ticks, inline recolouring and UTF-8.
#include <stdio.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "ui_kit/ui_kit_test_util.h"

namespace {

struct Design {
    int advance;
    std::vector<std::string> rows; // 8 rows from the top of the em
};

// Reads tools/font_conv/zt8_glyphs.txt, the source of the font fixtures.
std::map<uint32_t, Design> load_design() {
    std::map<uint32_t, Design> out;
    FILE* f = fopen(UI_KIT_FONT_SOURCE_DIR "/zt8_glyphs.txt", "r");
    if(!f) return out;
    char line[256];
    Design* cur = nullptr;
    while(fgets(line, sizeof(line), f)) {
        std::string s(line);
        while(!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        unsigned code;
        int adv;
        if(sscanf(s.c_str(), "glyph %x %d", &code, &adv) == 2) {
            cur = &out[code];
            cur->advance = adv;
        } else if(s.empty()) {
            cur = nullptr;
        } else if(cur && cur->rows.size() < 8) {
            cur->rows.push_back(s);
        }
    }
    fclose(f);
    return out;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> data;
    FILE* f = fopen(path.c_str(), "rb");
    if(!f) return data;
    int c;
    while((c = fgetc(f)) != EOF) data.push_back((uint8_t)c);
    fclose(f);
    return data;
}

} // namespace

TEST_F(UiKitTest, BuiltinFontHasTheGlyphsTheGuiUses) {
    const UiFont* font = ui_font_builtin_5();
    EXPECT_EQ(font->line_height, 7);
    EXPECT_EQ(font->base_line, 2);
    for(uint32_t c = 0x20; c < 0x7F; c++) {
        UiGlyphDsc g;
        EXPECT_TRUE(ui_font_get_glyph_dsc(font, &g, c, 0)) << c;
    }
    uint32_t specials[] = {0x25B6, 0x2039, 0x203A, 0x221E, 0x200A};
    for(uint32_t c : specials) {
        UiGlyphDsc g;
        EXPECT_TRUE(ui_font_get_glyph_dsc(font, &g, c, 0)) << std::hex << c;
    }
    EXPECT_EQ(ui_font_get_glyph_width(font, 0x200A, 0), 1); // hair space
    EXPECT_EQ(ui_font_get_glyph_width(font, 'A', 0), 4);
}

TEST_F(UiKitTest, LabelGlyphPixelsMatchTheBuiltinBitmap) {
    UiObj* label = ui_label_create(ui_display_get_screen_active(front));
    ui_obj_set_style_text_color(label, ui_color_hex(0xFFFFFF), UiPartMain);
    ui_label_set_text(label, "A1");
    ui_obj_set_pos(label, 3, 2);
    render();
    // "A" and "1", drawn from the top of the capitals (row 0 at y = 2).
    const char* expected[5] = {".#...#.", "#.#.##.", "###..#.", "#.#..#.", "#.#.###"};
    for(int y = 0; y < 5; y++) {
        for(int x = 0; x < 7; x++) {
            EXPECT_EQ(front_hex(3 + x, 2 + y) != 0, expected[y][x] == '#') << x << "," << y;
        }
    }
    EXPECT_EQ(front_lit(0, 0, 71, 15), 10 + 8);
    EXPECT_EQ(ui_obj_get_width(label), 8); // advances include the spacing column
    EXPECT_EQ(ui_obj_get_height(label), 7);
}

TEST_F(UiKitTest, BinaryFontsAtEveryDepthDecodeToTheDesign) {
    auto design = load_design();
    ASSERT_FALSE(design.empty());
    const char* files[] = {"zt8_1bpp", "zt8_2bpp", "zt8_2bpp_rle", "zt8_2bpp_rle_nofilter", "zt8_3bpp", "zt8_3bpp_rle",
        "zt8_4bpp", "zt8_4bpp_rle", "zt8_4bpp_rle_nofilter", "zt8_8bpp", "zt8_8bpp_rle", "zt8_8bpp_rle_nofilter"};
    for(const char* name : files) {
        SCOPED_TRACE(name);
        std::string path = std::string("T:/fonts/") + name + ".font";
        UiFont* font = ui_font_load(path.c_str());
        ASSERT_NE(font, nullptr);
        EXPECT_EQ(font->line_height, 8);
        EXPECT_EQ(font->base_line, 1);
        for(auto& [code, d] : design) {
            UiGlyphDsc g;
            ASSERT_TRUE(ui_font_get_glyph_dsc(font, &g, code, 0)) << code;
            EXPECT_EQ(g.resolved, font);
            EXPECT_EQ(g.adv_w, d.advance) << code;
            if(g.box_w == 0) continue;
            const uint8_t* bmp = font->get_glyph_bitmap(font, &g);
            ASSERT_NE(bmp, nullptr);
            // Compare the bitmap, placed by its box, with the design grid.
            for(int row = 0; row < 8; row++) {
                for(int col = 0; col < (int)d.rows[row].size(); col++) {
                    int bx = col - g.ofs_x;
                    int by = row - (7 - g.ofs_y - g.box_h); // design row 0 is 7 px above the baseline
                    uint8_t v = 0;
                    if(bx >= 0 && by >= 0 && bx < g.box_w && by < g.box_h) v = bmp[by * g.box_w + bx];
                    char want = d.rows[row][col];
                    // The converter's anti-aliasing bleeds a few levels over exact pixel edges.
                    if(want == '#') {
                        EXPECT_GE(v, 255 - 8) << code << " " << col << "," << row;
                    } else if(want == '.') {
                        EXPECT_LE(v, 8) << code << " " << col << "," << row;
                    } else if(want == '+' && g.bpp > 1) {
                        EXPECT_NEAR(v, 128, std::max(12, 255 / ((1 << g.bpp) - 1))) << code;
                    }
                }
            }
        }
        // A letter the font lacks comes from the built-in fallback.
        UiGlyphDsc g;
        ASSERT_TRUE(ui_font_get_glyph_dsc(font, &g, 'z', 0));
        EXPECT_EQ(g.resolved, ui_font_builtin_5());
        ui_font_free(font);
    }
}

TEST_F(UiKitTest, CompressedAndPlainFontsDecodeToTheSameBitmaps) {
    // The run-length code (with and without the line XOR) must give back exactly
    // the plain bitmaps of the same conversion.
    for(int bpp : {2, 3, 4, 8}) {
        std::string base = "T:/fonts/zt8_" + std::to_string(bpp) + "bpp";
        UiFont* plain = ui_font_load((base + ".font").c_str());
        ASSERT_NE(plain, nullptr);
        for(const char* variant : {"_rle.font", "_rle_nofilter.font"}) {
            UiFont* rle = ui_font_load((base + variant).c_str());
            ASSERT_NE(rle, nullptr) << base << variant;
            for(uint32_t code : {0x48u, 0x4Fu, 0x67u, 0x7Cu, 0x2588u, 0x25B6u}) {
                UiGlyphDsc a, b;
                ASSERT_TRUE(ui_font_get_glyph_dsc(plain, &a, code, 0));
                ASSERT_TRUE(ui_font_get_glyph_dsc(rle, &b, code, 0));
                ASSERT_EQ(a.box_w * a.box_h, b.box_w * b.box_h);
                std::vector<uint8_t> pa(
                    plain->get_glyph_bitmap(plain, &a), plain->get_glyph_bitmap(plain, &a) + a.box_w * a.box_h);
                const uint8_t* pb = rle->get_glyph_bitmap(rle, &b);
                ASSERT_NE(pb, nullptr);
                EXPECT_EQ(0, memcmp(pa.data(), pb, pa.size())) << base << variant << " glyph " << code;
            }
            ui_font_free(rle);
        }
        ui_font_free(plain);
    }
}

TEST_F(UiKitTest, MalformedFontsFailToLoad) {
    auto good = read_file(UI_KIT_TESTDATA_DIR "/fonts/zt8_4bpp_rle.font");
    ASSERT_GT(good.size(), 100u);
    // Every truncation, and a corrupted table size, is refused without a crash.
    for(size_t n = 0; n < good.size(); n += 7) {
        UiFont* f = ui_font_load_from_buffer(good.data(), (uint32_t)n);
        if(f) {
            // A cut inside the glyph table may still load: glyph reads stay in bounds.
            UiGlyphDsc g;
            if(ui_font_get_glyph_dsc(f, &g, 0x2588, 0) && g.resolved == f) f->get_glyph_bitmap(f, &g);
            ui_font_free(f);
        }
    }
    auto bad = good;
    bad[0] = 0xFF; // head size beyond the file
    EXPECT_EQ(ui_font_load_from_buffer(bad.data(), (uint32_t)bad.size()), nullptr);
    EXPECT_EQ(ui_font_load("T:/fonts/missing.font"), nullptr);
}

TEST_F(UiKitTest, LabelDrawsALoadedFontOnTheBaseline) {
    UiFont* font = ui_font_load("T:/fonts/zt8_4bpp_rle.font");
    ASSERT_NE(font, nullptr);
    UiObj* label = ui_label_create(ui_display_get_screen_active(back));
    ui_obj_set_style_text_font(label, font, UiPartMain);
    ui_obj_set_style_text_color(label, ui_color_hex(0xFFFFFF), UiPartMain);
    ui_label_set_text(label, "Hi");
    render();
    // "H": column 0 lit from row 0 to 6, row 7 (below the baseline) empty.
    for(int y = 0; y < 7; y++) EXPECT_EQ(back_px(0, y), 255) << y;
    EXPECT_EQ(back_px(0, 7), 0);
    EXPECT_EQ(back_px(6, 0), 255); // "i" dot after the advance of 6
    EXPECT_EQ(back_px(6, 1), 0);
    EXPECT_EQ(ui_obj_get_width(label), 6 + 2);
    ui_obj_delete(label);
    ui_font_free(font);
}

TEST_F(UiKitTest, Utf8SpecialsAndMissingGlyphs) {
    uint32_t i = 0;
    const char* s = "\xE2\x96\xB6x\xFFy";
    EXPECT_EQ(ui_utf8_next(s, &i), 0x25B6u);
    EXPECT_EQ(ui_utf8_next(s, &i), (uint32_t)'x');
    EXPECT_EQ(ui_utf8_next(s, &i), 0xFFFDu);
    EXPECT_EQ(ui_utf8_next(s, &i), (uint32_t)'y');
    UiTextStyle ts = {ui_font_builtin_5(), 0, 0, false};
    // "▶" 3+1, hair space 1, "∞" 5+1, an unknown CJK letter 0: total minus nothing.
    EXPECT_EQ(ui_text_get_width("\xE2\x96\xB6\xE2\x80\x8A\xE2\x88\x9E\xE4\xB8\x80", 12, &ts), 4 + 1 + 6);
    ts.letter_space = 1;
    EXPECT_EQ(ui_text_get_width("AB", 2, &ts), 4 + 1 + 4);
    UiObj* label = ui_label_create(ui_display_get_screen_active(front));
    ui_label_set_text(label, "\xE4\xB8\x80\xE2\x96\xB6");
    render(); // a missing glyph is skipped, the rest drawn
    EXPECT_EQ(ui_obj_get_width(label), 4);
}

TEST_F(UiKitTest, InlineRecolorPaintsOnlyTheMarkedText) {
    UiObj* label = ui_label_create(ui_display_get_screen_active(front));
    ui_obj_set_style_text_color(label, ui_color_hex(0x777777), UiPartMain);
    ui_label_set_recolor(label, true);
    ui_label_set_text(label, "I#FF0000 I# I");
    render();
    // "I" is 3 wide: gray at x 0, red at x 4, then a space (3) and gray at 11.
    EXPECT_EQ(front_hex(0, 0), 0x777777u);
    EXPECT_EQ(front_hex(4, 0), 0xFF0000u);
    EXPECT_EQ(front_hex(11, 0), 0x777777u);
    EXPECT_EQ(ui_obj_get_width(label), 4 + 4 + 3 + 4);
    // Without recolouring the command is ordinary text.
    ui_label_set_recolor(label, false);
    EXPECT_GT(ui_obj_get_width(label), 14);
}

TEST_F(UiKitTest, LongModeWrapBreaksAtSpaces) {
    UiObj* label = ui_label_create(ui_display_get_screen_active(back));
    ui_obj_set_width(label, 30);
    ui_label_set_text(label, "AAA BBB CCCCCCCCCC");
    ui_obj_set_style_text_line_space(label, 1, UiPartMain);
    // "AAA BBB" is 27 px, the C run breaks inside the word after 7 letters (28 px).
    EXPECT_EQ(ui_obj_get_height(label), 7 * 3 + 2);
    UiTextStyle ts = {ui_font_builtin_5(), 0, 0, false};
    UiCoord w, h;
    ui_text_get_size("AAA BBB CCCCCCCCCC", &ts, 30, &w, &h);
    EXPECT_EQ(h, 21);
    EXPECT_LE(w, 30);
}

TEST_F(UiKitTest, LongModeDotsEndsTheLastVisibleLine) {
    UiObj* label = ui_label_create(ui_display_get_screen_active(front));
    ui_obj_set_style_text_color(label, ui_color_hex(0xFFFFFF), UiPartMain);
    ui_obj_set_size(label, 40, 7);
    ui_label_set_long_mode(label, UiLabelLongDots);
    ui_label_set_text(label, "ABCDEFGHIJKLMNOP");
    render();
    // 7 letters would be 28 px, "..." takes 6 more: 8 letters (32) + 6 = 38 fits, 9 do not.
    UiObj* ref = ui_label_create(ui_display_get_screen_active(back));
    ui_obj_set_style_text_color(ref, ui_color_hex(0xFFFFFF), UiPartMain);
    ui_label_set_text(ref, "ABCDEFGH...");
    render();
    for(int y = 0; y < 7; y++)
        for(int x = 0; x < 40; x++) EXPECT_EQ(front_hex(x, y) != 0, back_px(x, y) != 0) << x << "," << y;
    EXPECT_EQ(front_lit(0, 7, 71, 15), 0);
}

TEST_F(UiKitTest, LongModeClipCutsAtTheLabel) {
    UiObj* label = ui_label_create(ui_display_get_screen_active(front));
    ui_obj_set_style_text_color(label, ui_color_hex(0xFFFFFF), UiPartMain);
    ui_obj_set_size(label, 10, 4);
    ui_label_set_long_mode(label, UiLabelLongClip);
    ui_label_set_text(label, "HHHH");
    render();
    EXPECT_EQ(front_lit(10, 0, 71, 15), 0);
    EXPECT_EQ(front_lit(0, 4, 9, 15), 0);
    EXPECT_GT(front_lit(0, 0, 9, 3), 0);
}

TEST_F(UiKitTest, CircularScrollAtGivenTicks) {
    UiObj* label = ui_label_create(ui_display_get_screen_active(front));
    ui_obj_set_style_text_color(label, ui_color_hex(0xFFFFFF), UiPartMain);
    ui_obj_set_size(label, 20, 7);
    ui_label_set_long_mode(label, UiLabelLongScrollCircular);
    ui_label_set_text(label, "ABCDEFGH"); // 32 px wide, gap 3 spaces = 9: a cycle of 41 px
    ui_label_set_scroll_period(label, 4000);
    render_at(0);
    EXPECT_EQ(ui_label_get_scroll_offset(label), 0);
    render_at(1000);
    EXPECT_EQ(ui_label_get_scroll_offset(label), 10);
    // At 1000 ms the text has moved 10 px: column 0 shows what was at column 10
    // ("C" starts at 8; its right column is 10).
    UiObj* ref = ui_label_create(ui_display_get_screen_active(back));
    ui_obj_set_style_text_color(ref, ui_color_hex(0xFFFFFF), UiPartMain);
    ui_label_set_text(ref, "ABCDEFGH   ABCDEFGH");
    render_at(1000);
    for(int y = 0; y < 7; y++)
        for(int x = 0; x < 20; x++) EXPECT_EQ(front_hex(x, y) != 0, back_px(x + 10, y) != 0) << x << "," << y;
    render_at(3900);
    EXPECT_EQ(ui_label_get_scroll_offset(label), 39);
    for(int y = 0; y < 7; y++)
        for(int x = 0; x < 20; x++) EXPECT_EQ(front_hex(x, y) != 0, back_px(x + 39, y) != 0) << x << "," << y;
    render_at(4000); // the cycle starts again seamlessly
    EXPECT_EQ(ui_label_get_scroll_offset(label), 0);
    // Text that fits does not scroll and keeps no animation.
    ui_label_set_text(label, "AB");
    render_at(4500);
    EXPECT_EQ(ui_label_get_scroll_offset(label), 0);
    EXPECT_EQ(ui_anim_get(label, nullptr), nullptr);
}

TEST_F(UiKitTest, GoldenLabelsInEveryLongMode) {
    UiObj* scr = ui_display_get_screen_active(back);
    ui_obj_set_flex_flow(scr, UiFlexFlowColumn);
    ui_obj_set_style_pad_all(scr, 2, UiPartMain);
    ui_obj_set_style_pad_row(scr, 2, UiPartMain);
    ui_obj_set_style_text_color(scr, ui_color_hex(0xAAAAAA), UiPartMain);
    const char* text = "Focus 25:00 \xE2\x96\xB6 \xE2\x80\xB9Set\xE2\x80\xBA \xE2\x88\x9E long text #FFFFFF white# end";
    UiLabelLongMode modes[] = {UiLabelLongWrap, UiLabelLongDots, UiLabelLongClip, UiLabelLongScrollCircular};
    for(UiLabelLongMode m : modes) {
        UiObj* l = ui_label_create(scr);
        ui_obj_set_width(l, 100);
        if(m != UiLabelLongWrap) ui_obj_set_height(l, 7);
        ui_label_set_long_mode(l, m);
        ui_label_set_recolor(l, true);
        ui_label_set_scroll_period(l, 5000);
        ui_label_set_text(l, text);
    }
    UiObj* lower = ui_label_create(scr);
    ui_label_set_text(lower, "abcdefghijklmnopqrstuvwxyz 0123456789 !?.,:;()[]<>+-*/=%#@&");
    render_at(0);
    render_at(1234);
    expect_golden(back, "labels_long_modes_back");
}

TEST_F(UiKitTest, GoldenFontsAtEveryDepthOnTheFront) {
    UiObj* scr = ui_display_get_screen_active(front);
    const char* files[] = {"T:/fonts/zt8_1bpp.font", "T:/fonts/zt8_2bpp_rle.font", "T:/fonts/zt8_3bpp_rle.font",
        "T:/fonts/zt8_4bpp.font", "T:/fonts/zt8_8bpp_rle.font"};
    uint32_t colors[] = {0xFFFFFF, 0xFF8080, 0x80FF80, 0x8080FF, 0xFFFF00};
    UiFont* fonts[5];
    for(int i = 0; i < 5; i++) {
        fonts[i] = ui_font_load(files[i]);
        ASSERT_NE(fonts[i], nullptr);
        UiObj* l = ui_label_create(scr);
        ui_obj_set_pos(l, (i % 3) * 24, (i / 3) * 8);
        ui_obj_set_style_text_font(l, fonts[i], UiPartMain);
        ui_obj_set_style_text_color(l, ui_color_hex(colors[i]), UiPartMain);
        ui_label_set_text(l, "HiOg|");
    }
    render();
    expect_golden(front, "fonts_bpp_front");
    ui_obj_clean(scr);
    for(UiFont* f : fonts) ui_font_free(f);
}

TEST_F(UiKitTest, TextAlignmentAndLineSpacing) {
    struct {
        UiTextAlign align;
        int first_x;
    } cases[] = {{UiTextAlignLeft, 0}, {UiTextAlignCenter, 6}, {UiTextAlignRight, 12}};
    UiObj* label = ui_label_create(ui_display_get_screen_active(front));
    ui_obj_set_style_text_color(label, ui_color_hex(0xFFFFFF), UiPartMain);
    ui_obj_set_width(label, 20);
    ui_label_set_text(label, "II\nII");
    ui_obj_set_style_text_line_space(label, 2, UiPartMain);
    for(auto& c : cases) {
        ui_obj_set_style_text_align(label, c.align, UiPartMain);
        render();
        // "II" is 8 px wide (with its spacing column); "I" has a full top row of 3.
        for(int x = 0; x < 20; x++) {
            bool lit = x >= c.first_x && x < c.first_x + 7 && x - c.first_x != 3;
            EXPECT_EQ(front_hex(x, 0) != 0, lit) << "align " << c.align << " x " << x;
            EXPECT_EQ(front_hex(x, 9) != 0, lit) << "second line, 7 + 2 px lower";
        }
    }
    EXPECT_EQ(ui_obj_get_height(label), 7 + 2 + 7);
}

TEST_F(UiKitTest, FileOpenOfAMissingPathCreatesNothing) {
    UiFsFile f;
    EXPECT_FALSE(ui_fs_open(&f, "T:/fonts/not_there.bin", UiFsModeWrite));
    EXPECT_FALSE(ui_fs_open(&f, "/fonts/not_there.bin", UiFsModeRead)); // the default driver
    FILE* probe = fopen(UI_KIT_TESTDATA_DIR "/fonts/not_there.bin", "rb");
    EXPECT_EQ(probe, nullptr);
    if(probe) fclose(probe);
    EXPECT_FALSE(ui_fs_open(&f, "T:/../CMakeLists.txt", UiFsModeRead));   // stays below its root
    EXPECT_FALSE(ui_fs_open(&f, "Q:/fonts/zt8_1bpp.font", UiFsModeRead)); // no such drive
    ASSERT_TRUE(ui_fs_open(&f, "/fonts/zt8_1bpp.font", UiFsModeRead));
    uint8_t head[8];
    uint32_t got;
    EXPECT_TRUE(ui_fs_read(&f, head, 8, &got));
    EXPECT_EQ(got, 8u);
    EXPECT_EQ(0, memcmp(head + 4, "head", 4));
    ui_fs_close(&f);
}

TEST_F(UiKitTest, RecolorSpanAcrossLinesMeasuresWithoutItsMarks) {
    // The span opens on the first line and closes on the second: neither mark takes space.
    UiTextStyle ts = {ui_font_builtin_5(), 0, 0, true};
    UiCoord w, h;
    ui_text_get_size("I #FF0000 I\nIIIII# I", &ts, -1, &w, &h);
    EXPECT_EQ(w, 4 * 5 + 3 + 4); // the second line, "IIIII I"
    EXPECT_EQ(h, 7 * 2);
}

TEST_F(UiKitTest, KerningTablesAdjustTheAdvance) {
    // Our design has no kerning, so append a "kern" table to a fixture by hand, in
    // both layouts: sorted pairs (format 0) and class tables (format 3).
    auto base = read_file(UI_KIT_TESTDATA_DIR "/fonts/zt8_1bpp.font");
    ASSERT_FALSE(base.empty());
    UiFont* plain = ui_font_load_from_buffer(base.data(), (uint32_t)base.size());
    ASSERT_NE(plain, nullptr);
    UiGlyphDsc h, i;
    ASSERT_TRUE(ui_font_get_glyph_dsc(plain, &h, 'H', 0));
    ASSERT_TRUE(ui_font_get_glyph_dsc(plain, &i, 'i', 0));
    ASSERT_LT(h.glyph_id, 256u); // one-byte glyph ids in this small font
    ui_font_free(plain);
    auto put32 = [](std::vector<uint8_t>& v, uint32_t x) {
        for(int k = 0; k < 4; k++) v.push_back((uint8_t)(x >> (8 * k)));
    };
    auto with_kern = [&](const std::vector<uint8_t>& content, uint8_t format) {
        std::vector<uint8_t> table;
        put32(table, 0); // size, set below
        table.insert(table.end(), {'k', 'e', 'r', 'n', format, 0, 0, 0});
        table.insert(table.end(), content.begin(), content.end());
        while(table.size() % 4) table.push_back(0);
        uint32_t size = (uint32_t)table.size();
        memcpy(table.data(), &size, 4);
        auto f = base;
        f.insert(f.end(), table.begin(), table.end());
        return f;
    };
    // Format 0: one pair (H, i) of -1 px (FP4.4 -16 at kerning scale 1.0).
    std::vector<uint8_t> f0;
    put32(f0, 1);
    f0.push_back((uint8_t)h.glyph_id);
    f0.push_back((uint8_t)i.glyph_id);
    f0.push_back((uint8_t)-16);
    // Format 3: M glyph ids, one left and one right class, value -32 (-2 px).
    uint32_t m = 16;
    std::vector<uint8_t> f3 = {(uint8_t)m, 0, 1, 1};
    for(uint32_t g = 0; g < m; g++) f3.push_back(g == h.glyph_id ? 1 : 0);
    for(uint32_t g = 0; g < m; g++) f3.push_back(g == i.glyph_id ? 1 : 0);
    f3.push_back((uint8_t)-32);
    struct {
        std::vector<uint8_t> file;
        int adv_h_before_i;
    } cases[] = {{with_kern(f0, 0), 5}, {with_kern(f3, 3), 4}};
    for(auto& c : cases) {
        UiFont* font = ui_font_load_from_buffer(c.file.data(), (uint32_t)c.file.size());
        ASSERT_NE(font, nullptr);
        EXPECT_EQ(ui_font_get_glyph_width(font, 'H', 'i'), c.adv_h_before_i);
        EXPECT_EQ(ui_font_get_glyph_width(font, 'H', 'H'), 6); // no pair: unchanged
        EXPECT_EQ(ui_font_get_glyph_width(font, 'i', 'H'), 2);
        UiTextStyle ts = {font, 0, 0, false};
        EXPECT_EQ(ui_text_get_width("Hi", 2, &ts), c.adv_h_before_i + 2);
        ui_font_free(font);
    }
}
