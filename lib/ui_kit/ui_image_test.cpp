// Images of ui_kit: ".image" files in each colour format (built here byte by
// byte), the legacy header, refusals, PNG, caching, recolouring, and a golden.
#include <stdio.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_support/temp_dir.h"
#include "ui_kit/ui_kit_test_util.h"

namespace {

// Builds a 12-byte header and then the body: two leading bytes (magic then format, or the format
// then 0 in the legacy layout), then five little-endian 16-bit words: flags, width, height, stride
// and a zero.
std::vector<uint8_t> image_file(uint8_t magic_or_cf, UiColorFormat cf, uint16_t w, uint16_t h, uint16_t stride,
    const std::vector<uint8_t>& body, uint16_t flags = 0) {
    std::vector<uint8_t> f;
    if(magic_or_cf == UI_IMAGE_MAGIC) {
        f = {UI_IMAGE_MAGIC, (uint8_t)cf};
    } else {
        f = {(uint8_t)cf, 0};
    }
    auto put16 = [&](uint16_t v) {
        f.push_back((uint8_t)v);
        f.push_back((uint8_t)(v >> 8));
    };
    put16(flags);
    put16(w);
    put16(h);
    put16(stride);
    put16(0);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// The expected colour as 0xRRGGBB and its opacity.
struct Px {
    uint32_t rgb;
    uint8_t a;
};

// Decodes and checks the 2x2 picture's pixels.
void expect_pixels(const std::vector<uint8_t>& file, const Px (&want)[4], const char* what) {
    UiImageDsc d;
    // The suffix is needed, since the kit's format is only read for names ending in ".image".
    std::string name = std::string(what) + ".image";
    ASSERT_TRUE(ui_image_decode(file.data(), (uint32_t)file.size(), name.c_str(), &d)) << what;
    ASSERT_EQ(d.width, 2);
    ASSERT_EQ(d.height, 2);
    for(int i = 0; i < 4; i++) {
        UiColor c;
        UiOpa o;
        // Index i runs row by row: 0 and 1 are row 0, 2 and 3 are row 1.
        ui_image_get_px(&d, i % 2, i / 2, &c, &o);
        EXPECT_EQ(o, want[i].a) << what << " px " << i;
        // A fully transparent pixel's colour is not compared.
        if(want[i].a) {
            EXPECT_EQ(ui_color_to_hex(c), want[i].rgb) << what << " px " << i;
        }
    }
    ui_image_dsc_free(&d);
}

} // namespace

TEST_F(UiKitTest, ImageColorFormatsDecode) {
    const uint8_t M = UI_IMAGE_MAGIC;
    {
        const Px want[4] = {{0x0000FF, 255}, {0x00FF00, 255}, {0xFF0000, 255}, {0x123456, 255}};
        // Rgb888 is stored blue, green, red, so 255, 0, 0 is 0x0000FF and 0x56, 0x34, 0x12 is
        // 0x123456.
        expect_pixels(image_file(M, UiColorFormatRgb888, 2, 2, 6, {255, 0, 0, 0, 255, 0, 0, 0, 255, 0x56, 0x34, 0x12}),
            want, "rgb888");
    }
    {
        const Px want[4] = {{0x0000FF, 255}, {0x00FF00, 128}, {0, 0}, {0x123456, 1}};
        // Bytes are blue, green, red, alpha; the third pixel has alpha 0, so its colour goes
        // unchecked.
        expect_pixels(image_file(M, UiColorFormatArgb8888, 2, 2, 8,
                          {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 0x56, 0x34, 0x12, 1}),
            want, "argb8888");
    }
    {
        const Px want[4] = {{0x0000FF, 255}, {0x00FF00, 255}, {0xFF0000, 255}, {0x123456, 255}};
        // The fourth byte (0, 7, 0, 9) is ignored: every pixel reads fully opaque.
        expect_pixels(image_file(M, UiColorFormatXrgb8888, 2, 2, 8,
                          {255, 0, 0, 0, 0, 255, 0, 7, 0, 0, 255, 0, 0x56, 0x34, 0x12, 9}),
            want, "xrgb8888");
    }
    {
        const Px want[4] = {{0x000000, 255}, {0x404040, 255}, {0x808080, 255}, {0xFFFFFF, 255}};
        // Each grey byte becomes all three channels, so 0x40 gives 0x404040.
        expect_pixels(image_file(M, UiColorFormatL8, 2, 2, 2, {0, 0x40, 0x80, 0xFF}), want, "l8");
    }
    {
        // RGB565 little-endian: 0xF800 red, 0x07E0 green, 0x001F blue, 0xFFFF white.
        const Px want[4] = {{0xFF0000, 255}, {0x00FF00, 255}, {0x0000FF, 255}, {0xFFFFFF, 255}};
        expect_pixels(image_file(M, UiColorFormatRgb565, 2, 2, 4, {0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00, 0xFF, 0xFF}),
            want, "rgb565");
        const Px want_a[4] = {{0xFF0000, 10}, {0x00FF00, 20}, {0x0000FF, 30}, {0xFFFFFF, 40}};
        // The alpha plane, one byte per pixel, follows all the colour rows.
        expect_pixels(image_file(M, UiColorFormatRgb565A8, 2, 2, 4,
                          {0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00, 0xFF, 0xFF, 10, 20, 30, 40}),
            want_a, "rgb565a8");
    }
    {
        // Indexed: palette entries b, g, r, a before the pixels; pixels MSB first.
        std::vector<uint8_t> pal1 = {0, 0, 0, 255, 255, 255, 255, 255};
        std::vector<uint8_t> body1 = pal1;
        body1.push_back(0x40); // row 0: 0, 1
        body1.push_back(0x80); // row 1: 1, 0
        const Px want1[4] = {{0x000000, 255}, {0xFFFFFF, 255}, {0xFFFFFF, 255}, {0x000000, 255}};
        expect_pixels(image_file(M, UiColorFormatI1, 2, 2, 1, body1), want1, "i1");
        std::vector<uint8_t> body2;
        // Four entries whose blue byte is 0, 80, 160, 240, which read back as 0x000000, 0x000050,
        // 0x0000A0, 0x0000F0.
        for(int i = 0; i < 4; i++) body2.insert(body2.end(), {(uint8_t)(i * 80), 0, 0, 255});
        // Only the first two 2-bit fields of each row's byte are pixels: 0x1B gives entries 0 and
        // 1, 0xB0 gives entries 2 and 3.
        body2.push_back(0x1B); // 00 01 | (2 px per row, stride 1)
        body2.push_back(0xB0); // 10 11
        const Px want2[4] = {{0x000000, 255}, {0x000050, 255}, {0x0000A0, 255}, {0x0000F0, 255}};
        expect_pixels(image_file(M, UiColorFormatI2, 2, 2, 1, body2), want2, "i2");
        // Sixteen entries, all zero (so transparent), except entry 15 with green and alpha at
        // 0xFF; 0xF0 makes row 0 read entries 15 then 0, and 0x0F makes row 1 read 0 then 15.
        std::vector<uint8_t> body4(16 * 4, 0);
        body4[15 * 4 + 1] = 0xFF;
        body4[15 * 4 + 3] = 0xFF;
        body4.push_back(0xF0);
        body4.push_back(0x0F);
        const Px want4[4] = {{0x00FF00, 255}, {0, 0}, {0, 0}, {0x00FF00, 255}};
        expect_pixels(image_file(M, UiColorFormatI4, 2, 2, 1, body4), want4, "i4");
        // Only entry 200 is visible, red 0xAB; with stride 2, the pixels 200, 0 / 0, 200 put it on
        // the diagonal.
        std::vector<uint8_t> body8(256 * 4, 0);
        body8[200 * 4 + 2] = 0xAB;
        body8[200 * 4 + 3] = 0xFF;
        body8.insert(body8.end(), {200, 0, 0, 200});
        const Px want8[4] = {{0xAB0000, 255}, {0, 0}, {0, 0}, {0xAB0000, 255}};
        expect_pixels(image_file(M, UiColorFormatI8, 2, 2, 2, body8), want8, "i8");
    }
    {
        // Alpha-only: a value of b bits becomes that value repeated over the byte.
        const Px wa1[4] = {{0, 255}, {0, 0}, {0, 0}, {0, 255}};
        // 0x80 sets only the first bit of row 0, 0x40 only the second of row 1; a set bit reads as
        // 255.
        expect_pixels(image_file(M, UiColorFormatA1, 2, 2, 1, {0x80, 0x40}), wa1, "a1");
        const Px wa2[4] = {{0, 0x55}, {0, 0xAA}, {0, 0xFF}, {0, 0}};
        // 0x60 is 01 10, giving 0x55 and 0xAA; 0xC0 is 11 00, giving 0xFF and 0.
        expect_pixels(image_file(M, UiColorFormatA2, 2, 2, 1, {0x60, 0xC0}), wa2, "a2");
        const Px wa4[4] = {{0, 0xAA}, {0, 0x55}, {0, 0xFF}, {0, 0x11}};
        // 0xA5 gives 0xAA and 0x55; 0xF1 gives 0xFF and 0x11.
        expect_pixels(image_file(M, UiColorFormatA4, 2, 2, 1, {0xA5, 0xF1}), wa4, "a4");
        const Px wa8[4] = {{0, 1}, {0, 2}, {0, 3}, {0, 4}};
        expect_pixels(image_file(M, UiColorFormatA8, 2, 2, 2, {1, 2, 3, 4}), wa8, "a8");
    }
}

TEST_F(UiKitTest, ImageHeadersLegacyAndRefusals) {
    std::vector<std::string> logs;
    // Collects every logged message so the legacy notice can be checked; the callback is cleared
    // at the end of the test.
    ui_set_log_callback(
        [](UiLogLevel, const char* text, void* ctx) { ((std::vector<std::string>*)ctx)->push_back(text); }, &logs);
    const Px want[4] = {{0x000000, 255}, {0x404040, 255}, {0x808080, 255}, {0xFFFFFF, 255}};
    // The legacy layout: the first byte is the colour format, logged by name.
    expect_pixels(image_file(0, UiColorFormatL8, 2, 2, 2, {0, 0x40, 0x80, 0xFF}), want, "old");
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back(), "Legacy bin image detected: old.image");

    const uint8_t M = UI_IMAGE_MAGIC;
    // Four palette entries of four bytes, every byte 0xFF.
    std::vector<uint8_t> palette2(4 * 4, 0xFF);
    std::vector<uint8_t> i2 = palette2;
    i2.insert(i2.end(), {0x1B, 0xB0});
    std::vector<uint8_t> rgb565a8 = {0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00, 0xFF, 0xFF, 10, 20, 30, 40};
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        const char* file_name;
        bool ok;
    };
    // Drops the last n bytes of a copy.
    auto cut = [](std::vector<uint8_t> v, size_t n) {
        v.resize(v.size() - n);
        return v;
    };
    // "header cut short" keeps 5 of 16 bytes, below the 12-byte header; "stride below the width"
    // gives 3 bytes for two 3-byte pixels; "pixels one byte short" gives 11 of the 2 x 6 needed; a
    // stride of 40 needs 80 bytes for two rows, and 42 is refused.
    const Case cases[] = {
        {"compressed", image_file(M, UiColorFormatL8, 2, 2, 2, {0, 0, 0, 0}, UI_IMAGE_FLAG_COMPRESSED), "c.image",
            false},
        {"header cut short", cut(image_file(M, UiColorFormatL8, 2, 2, 2, {0, 0, 0, 0}), 11), "h.image", false},
        {"unknown colour format", image_file(M, (UiColorFormat)0x33, 2, 2, 2, {0, 0, 0, 0}), "f.image", false},
        {"stride below the width", image_file(M, UiColorFormatRgb888, 2, 2, 3, std::vector<uint8_t>(12, 0)), "t.image",
            false},
        // Stride, palette and alpha plane are all checked against the file size.
        {"pixels one byte short", image_file(M, UiColorFormatRgb888, 2, 2, 6, std::vector<uint8_t>(11, 0)), "s.image",
            false},
        {"wide stride beyond the data", image_file(M, UiColorFormatL8, 2, 2, 40, std::vector<uint8_t>(42, 0)),
            "w.image", false},
        {"wide stride with its data", image_file(M, UiColorFormatL8, 2, 2, 40, std::vector<uint8_t>(80, 0)), "w.image",
            true},
        {"palette and pixels", image_file(M, UiColorFormatI2, 2, 2, 1, i2), "p.image", true},
        {"pixels missing after the palette", image_file(M, UiColorFormatI2, 2, 2, 1, palette2), "p.image", false},
        {"palette cut short", image_file(M, UiColorFormatI2, 2, 2, 1, cut(palette2, 4)), "p.image", false},
        {"alpha plane cut short", image_file(M, UiColorFormatRgb565A8, 2, 2, 4, cut(rgb565a8, 1)), "a.image", false},
        // Only names ending in ".image" are read in the kit's format.
        {"another extension", image_file(M, UiColorFormatL8, 2, 2, 2, {0, 0, 0, 0}), "pic.bin", false},
        {"extension in the middle", image_file(M, UiColorFormatL8, 2, 2, 2, {0, 0, 0, 0}), "pic.image.bak", false},
        {"no name", image_file(M, UiColorFormatL8, 2, 2, 2, {0, 0, 0, 0}), nullptr, false},
        // 4096 x 4096 at one bit per pixel is a 2 MiB file but 64 MiB decoded.
        {"too large decoded", image_file(M, UiColorFormatA1, 4096, 4096, 512, std::vector<uint8_t>(512u * 4096u, 0xFF)),
            "huge.image", false},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UiImageDsc d;
        // The descriptor is freed only after a successful decode; on failure it is never filled.
        bool ok = ui_image_decode(c.file.data(), (uint32_t)c.file.size(), c.file_name, &d);
        EXPECT_EQ(ok, c.ok);
        if(ok) ui_image_dsc_free(&d);
    }
    ui_set_log_callback(nullptr, nullptr);
}

TEST_F(UiKitTest, PngRoundTripAndCache) {
    // Six pixels in byte order blue, green, red, alpha, with alpha falling from 255 to 105 so the
    // round trip also covers partial opacity.
    uint8_t px[3 * 2 * 4] = {};
    for(int i = 0; i < 6; i++) {
        px[i * 4 + 0] = (uint8_t)(i * 40);
        px[i * 4 + 1] = 0x11;
        px[i * 4 + 2] = 0xEE;
        px[i * 4 + 3] = (uint8_t)(255 - i * 30);
    }
    // Stride 12 is 3 pixels x 4 bytes.
    UiImageDsc src = {UiColorFormatArgb8888, 3, 2, 12, px, sizeof(px)};
    test::TempDir dir("ui_kit_png_");
    std::string path = dir / "ui_kit_png_roundtrip.png";
    ASSERT_TRUE(ui_png_write_image(path.c_str(), &src));
    // Makes paths beginning "R:/" resolve inside the temporary directory, for the cache loads
    // below.
    ui_fs_register_driver('R', ui_fs_stdio_driver(dir.path().c_str()), false);
    {
        // PNG is known by its signature, whatever the file is called.
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Even "pic.image" decodes as PNG, since the signature is checked before the name.
        for(const char* name : {"background", "pic.image", "pic.bin"}) {
            UiImageDsc d;
            ASSERT_TRUE(ui_image_decode(bytes.data(), (uint32_t)bytes.size(), name, &d)) << name;
            EXPECT_EQ(d.format, UiColorFormatArgb8888);
            // A byte-exact match: writing then decoding keeps every colour and alpha value
            // unchanged.
            EXPECT_EQ(0, memcmp(d.data, px, sizeof(px))) << name;
            ui_image_dsc_free(&d);
        }
    }
    const UiImageDsc* a = ui_image_cache_get("R:/ui_kit_png_roundtrip.png");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->width, 3);
    EXPECT_EQ(0, memcmp(a->data, px, sizeof(px)));
    EXPECT_EQ(ui_image_cache_get("R:/ui_kit_png_roundtrip.png"), a); // cached
    // The two gets share one entry.
    EXPECT_EQ(ui_image_cache_count(), 1u);
    UiObj* img = ui_image_create(ui_display_get_screen_active(front));
    ui_image_set_src(img, "R:/ui_kit_png_roundtrip.png");
    ui_image_cache_drop(nullptr); // in use: kept
    EXPECT_EQ(ui_image_cache_count(), 1u);
    // The object gets its own decoded copy and stops using the cached entry, so the next drop can
    // remove it.
    ui_image_set_src_no_cache(img, "R:/ui_kit_png_roundtrip.png");
    EXPECT_NE(ui_image_get_dsc(img), a);
    ui_image_cache_drop(nullptr);
    EXPECT_EQ(ui_image_cache_count(), 0u);
    // The object's width still follows the 3-pixel picture.
    EXPECT_EQ(ui_obj_get_width(img), 3);
    // A missing file leaves the object without any descriptor.
    ui_image_set_src(img, "R:/no_such_file.image");
    EXPECT_EQ(ui_image_get_dsc(img), nullptr);
    render(); // an image without a picture draws nothing
    EXPECT_EQ(front_lit(0, 0, 71, 15), 0);
    // Removes the written PNG from the temporary directory.
    remove(path.c_str());
}

TEST_F(UiKitTest, ImageDrawsWithOpacityRecolorAndAlphaOnlyRecolor) {
    // Blue, green, red order: 0, 0, 255 is red and 255, 0, 0 is blue.
    static const uint8_t rgb[2 * 1 * 3] = {0, 0, 255, 255, 0, 0}; // red, blue
    static UiImageDsc pic = {UiColorFormatRgb888, 2, 1, 6, rgb, 6};
    UiObj* img = ui_image_create(ui_display_get_screen_active(front));
    ui_image_set_src_dsc(img, &pic);
    render();
    EXPECT_EQ(front_hex(0, 0), 0xFF0000u);
    EXPECT_EQ(front_hex(1, 0), 0x0000FFu);
    // At recolour opacity 255 the recolour fully replaces the picture's colour, so red draws as
    // green.
    ui_obj_set_style_image_recolor(img, ui_color_hex(0x00FF00), UiPartMain);
    ui_obj_set_style_image_recolor_opa(img, 255, UiPartMain);
    render();
    EXPECT_EQ(front_hex(0, 0), 0x00FF00u);
    // Recolouring is switched off first, so only the image opacity applies: 0xFF x 51 / 255 = 0x33
    // of red over the black screen.
    ui_obj_set_style_image_recolor_opa(img, 0, UiPartMain);
    ui_obj_set_style_image_opa(img, 51, UiPartMain);
    render();
    EXPECT_EQ(front_hex(0, 0), 0x330000u);

    // An alpha-only mask drawn on the back display, coloured by its recolour, here white.
    static const uint8_t alpha[3] = {255, 128, 0};
    static UiImageDsc mask = {UiColorFormatA8, 3, 1, 3, alpha, 3};
    UiObj* icon = ui_image_create(ui_display_get_screen_active(back));
    ui_image_set_src_dsc(icon, &mask);
    ui_obj_set_style_image_recolor(icon, ui_color_hex(0xFFFFFF), UiPartMain);
    render();
    // White over black, scaled by alpha: 255, 128 and 0.
    EXPECT_EQ(back_px(0, 0), 255);
    EXPECT_EQ(back_px(1, 0), 128);
    EXPECT_EQ(back_px(2, 0), 0);
    // The inverted look: black recolour on white.
    ui_obj_set_style_bg_color(ui_display_get_screen_active(back), ui_color_hex(0xFFFFFF), UiPartMain);
    ui_obj_set_style_bg_opa(ui_display_get_screen_active(back), 255, UiPartMain);
    ui_obj_set_style_image_recolor(icon, ui_color_hex(0x000000), UiPartMain);
    render();
    // Black over white is the inverse: 255 - 128 gives 127 for the half-opaque pixel.
    EXPECT_EQ(back_px(0, 0), 0);
    EXPECT_EQ(back_px(1, 0), 127);
    EXPECT_EQ(back_px(2, 0), 255);
}

TEST_F(UiKitTest, GoldenImagesInEachFormat) {
    // Every colour format, each a 12x12 diagonal gradient with a transparent hole
    // where the format has alpha; alpha-only pictures take the white recolour.
    UiObj* scr = ui_display_get_screen_active(back);
    UiColorFormat formats[] = {UiColorFormatRgb888, UiColorFormatArgb8888, UiColorFormatXrgb8888, UiColorFormatL8,
        UiColorFormatRgb565, UiColorFormatRgb565A8, UiColorFormatI1, UiColorFormatI2, UiColorFormatI4, UiColorFormatI8,
        UiColorFormatA1, UiColorFormatA2, UiColorFormatA4, UiColorFormatA8};
    std::vector<UiImageDsc> decoded;
    const int n = 12;
    for(UiColorFormat cf : formats) {
        uint32_t bpp = ui_color_format_bpp(cf);
        // Rows round up to whole bytes: 12 pixels at 1 bit need (12 + 7) / 8 = 2 bytes.
        uint16_t stride = (uint16_t)((n * bpp + 7) / 8);
        bool indexed = cf >= UiColorFormatI1 && cf <= UiColorFormatI8;
        bool alpha_only = cf >= UiColorFormatA1 && cf <= UiColorFormatA8;
        std::vector<uint8_t> body;
        if(indexed) {
            // A full palette of 2^bpp entries whose blue byte ramps from 0 to 255; entry 0 has
            // alpha 0, so a hole drawn with it is transparent.
            uint32_t entries = 1u << bpp;
            for(uint32_t i = 0; i < entries; i++) {
                uint8_t v = (uint8_t)(entries > 1 ? i * 255 / (entries - 1) : 0);
                body.insert(body.end(), {v, (uint8_t)(255 - v), 0x80, (uint8_t)(i == 0 ? 0 : 255)});
            }
        }
        std::vector<uint8_t> alpha_plane;
        for(int y = 0; y < n; y++) {
            std::vector<uint8_t> row(stride, 0);
            for(int x = 0; x < n; x++) {
                // A diagonal ramp from 0 at (0, 0) to 22 x 255 / 22 = 255 at (11, 11).
                int v = (x + y) * 255 / (2 * n - 2);
                bool hole = x >= 4 && x < 8 && y >= 4 && y < 8;
                // 5 bits of red from v, 6 bits of green running the other way, and a fixed mid
                // blue.
                uint16_t p565 = (uint16_t)(((v >> 3) << 11) | ((0x3F - (v >> 2)) << 5) | 0x10);
                switch(cf) {
                case UiColorFormatRgb888:
                    row[x * 3] = (uint8_t)v;
                    row[x * 3 + 1] = 0x40;
                    row[x * 3 + 2] = (uint8_t)(255 - v);
                    break;
                case UiColorFormatArgb8888:
                case UiColorFormatXrgb8888:
                    row[x * 4] = (uint8_t)v;
                    row[x * 4 + 2] = 0xFF;
                    // Xrgb8888 gets the hole too, but its fourth byte is ignored, so it draws
                    // without a hole.
                    row[x * 4 + 3] = hole ? 0 : 255;
                    break;
                case UiColorFormatL8:
                    row[x] = (uint8_t)v;
                    break;
                case UiColorFormatRgb565:
                case UiColorFormatRgb565A8:
                    row[x * 2] = (uint8_t)p565;
                    row[x * 2 + 1] = (uint8_t)(p565 >> 8);
                    if(cf == UiColorFormatRgb565A8) alpha_plane.push_back(hole ? 0 : 255);
                    break;
                default: {
                    // The top bpp bits of the ramp value.
                    uint32_t value = (uint32_t)v >> (8 - bpp);
                    if(hole && alpha_only) value = 0;
                    if(hole && indexed) value = 0; // palette entry 0 is transparent
                    uint32_t bit = (uint32_t)x * bpp;
                    // Packed most significant bit first: at 2 bpp, pixel x = 3 starts at bit 6 and
                    // shifts by 8 - 2 - 6 = 0 into the lowest bits of byte 0.
                    row[bit / 8] |= (uint8_t)(value << (8 - bpp - bit % 8));
                    break;
                }
                }
            }
            body.insert(body.end(), row.begin(), row.end());
        }
        // Only Rgb565A8 fills the alpha plane; for every other format this appends nothing.
        body.insert(body.end(), alpha_plane.begin(), alpha_plane.end());
        auto file = image_file(UI_IMAGE_MAGIC, cf, n, n, stride, body);
        UiImageDsc d;
        ASSERT_TRUE(ui_image_decode(file.data(), (uint32_t)file.size(), "g.image", &d)) << cf;
        // The decoded pictures are kept in this vector because set_src_dsc needs them alive until
        // drawing is done; pointers are taken only after the vector stops growing.
        decoded.push_back(d);
    }
    for(size_t i = 0; i < decoded.size(); i++) {
        UiObj* img = ui_image_create(scr);
        ui_image_set_src_dsc(img, &decoded[i]);
        // Seven pictures per row, 16 pixels apart, so the 14 formats fill two rows.
        ui_obj_set_pos(img, 2 + (UiCoord)(i % 7) * 16, 2 + (UiCoord)(i / 7) * 16);
        ui_obj_set_style_image_recolor(img, ui_color_hex(0xFFFFFF), UiPartMain);
    }
    render();
    expect_golden(back, "images_formats_back");
    // The objects are removed before the descriptors they point to are freed.
    ui_obj_clean(scr);
    for(auto& d : decoded) ui_image_dsc_free(&d);
}
