// Test fixture of ui_kit: both displays in their real formats on the virtual
// tick, pixel readers, and golden-image checks against PNG files in
// testdata/golden (UI_KIT_UPDATE_GOLDEN=1 rewrites them; look at them before
// committing).
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "ui_kit/ui_kit.h"
#include "ui_kit/ui_png.h"

// Each test starts from a fresh ui_init with both displays and ends with ui_deinit. Since ui_ctx
// is global, no state carries over between tests.
class UiKitTest : public testing::Test {
protected:
    void SetUp() override {
        ui_init();
        ui_tick_set(0);
        front = ui_display_create(72, 16, UiColorFormatRgb888, front_buf, sizeof(front_buf));
        back = ui_display_create(160, 80, UiColorFormatL8, back_buf, sizeof(back_buf));
        // Files under UI_KIT_TESTDATA_DIR become reachable through drive letter 'T'.
        ui_fs_register_driver('T', ui_fs_stdio_driver(UI_KIT_TESTDATA_DIR), true);
    }
    void TearDown() override {
        ui_deinit();
    }

    // Renders whatever is invalid at time now_ms.
    void render_at(uint32_t now_ms) {
        // Runs the handler at an explicit time, independent of the virtual tick.
        ui_timer_handler_at(now_ms);
    }
    void render() {
        ui_timer_handler_at(ui_tick_get());
    }

    UiColor front_px(int x, int y) const {
        // Rows are 72 pixels of 3 bytes, so (1, 0) starts at byte 3. The bytes are passed to
        // ui_color_make in reverse order.
        const uint8_t* p = front_buf + (y * 72 + x) * 3;
        return ui_color_make(p[2], p[1], p[0]);
    }
    uint32_t front_hex(int x, int y) const {
        return ui_color_to_hex(front_px(x, y));
    }
    uint8_t back_px(int x, int y) const {
        return back_buf[y * 160 + x];
    }
    // Count of front pixels that are not black, inside [x1, x2] x [y1, y2].
    int front_lit(int x1, int y1, int x2, int y2) const {
        int n = 0;
        for(int y = y1; y <= y2; y++)
            for(int x = x1; x <= x2; x++) n += front_hex(x, y) != 0;
        return n;
    }

    void expect_golden(const UiDisplay* display, const char* name) {
        std::string path = std::string(UI_KIT_TESTDATA_DIR) + "/golden/" + name + ".png";
        const char* update = getenv("UI_KIT_UPDATE_GOLDEN");
        // Update mode writes the current frame as the new golden file and returns without
        // comparing.
        if(update && strcmp(update, "1") == 0) {
            ASSERT_TRUE(ui_display_dump_png(display, path.c_str()));
            return;
        }
        FILE* f = fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr) << "missing golden " << path << " (run with UI_KIT_UPDATE_GOLDEN=1)";
        std::string bytes;
        char chunk[4096];
        size_t n;
        while((n = fread(chunk, 1, sizeof(chunk), f)) > 0) bytes.append(chunk, n);
        fclose(f);
        UiImageDsc golden;
        ASSERT_TRUE(ui_image_decode_png((const uint8_t*)bytes.data(), (uint32_t)bytes.size(), &golden));
        UiCoord w = ui_display_get_width(display), h = ui_display_get_height(display);
        ASSERT_EQ(golden.width, w);
        ASSERT_EQ(golden.height, h);
        size_t size;
        const uint8_t* buf = ui_display_get_buffer(display, &size);
        bool l8 = ui_display_get_color_format(display) == UiColorFormatL8;
        int mismatches = 0;
        std::string first;
        for(int y = 0; y < h; y++) {
            for(int x = 0; x < w; x++) {
                // The decoded golden image is read as 4 bytes per pixel at its own stride, while
                // the display buffer uses 1 byte (L8) or 3 bytes per pixel.
                const uint8_t* g = golden.data + y * golden.stride + x * 4;
                const uint8_t* p = buf + (y * w + x) * (l8 ? 1 : 3);
                // For L8, a pixel matches when the first three golden bytes all equal the grey
                // byte. In both formats the fourth golden byte is never compared.
                bool same = l8 ? (g[0] == p[0] && g[1] == p[0] && g[2] == p[0])
                               : (g[0] == p[0] && g[1] == p[1] && g[2] == p[2]);
                // Every mismatch is counted, but only the position of the first one is kept for
                // the failure message.
                if(!same && mismatches++ == 0) first = "first at (" + std::to_string(x) + "," + std::to_string(y) + ")";
            }
        }
        ui_image_dsc_free(&golden);
        EXPECT_EQ(mismatches, 0) << name << ": " << first;
    }

    uint8_t front_buf[72 * 16 * 3];
    uint8_t back_buf[160 * 80];
    UiDisplay* front = nullptr;
    UiDisplay* back = nullptr;
};
