// Busy scenes for the ui_kit benchmarks.
#include "ui_kit/ui_kit_bench_scenes.h"

// Pixels of the 64 x 16 stripe image, three bytes each, filled by make_front before the scene is
// built. The stride is 64 * 3 = 192 bytes per row.
static uint8_t s_stripes[64 * 16 * 3];
static const UiImageDsc s_stripe_img = {UiColorFormatRgb888, 64, 16, 64 * 3, s_stripes, sizeof(s_stripes)};
// Two black gradient stops, running horizontally, drawn by the full-size shade object over the
// stripe image.
static const UiGradient s_fade = {{{{0, 0, 0}, 0, 0}, {{0, 0, 0}, 200, 255}}, 2, UiGradDirHor};
// Alpha-only 9 x 9 icon, one byte per pixel, filled by make_back and recoloured per row in the
// list.
static uint8_t s_icon_px[9 * 9];
static const UiImageDsc s_icon = {UiColorFormatA8, 9, 9, 9, s_icon_px, sizeof(s_icon_px)};

// The three objects are created in the order the scene stacks them: image, then shade, then label.
// The image is 64 pixels wide inside a 72-pixel-wide object.
void bench_scenes_build_front(UiDisplay* front, const UiImageDsc* image, const UiGradient* fade, const char* text) {
    UiObj* scr = ui_display_get_screen_active(front);
    UiObj* bg = ui_image_create(scr);
    ui_image_set_src_dsc(bg, image);
    ui_obj_set_size(bg, 72, 16);
    UiObj* shade = ui_obj_create(scr);
    ui_obj_set_size(shade, 72, 16);
    ui_obj_set_style_bg_opa(shade, 255, UiPartMain);
    ui_obj_set_style_bg_grad(shade, fade, UiPartMain);
    UiObj* label = ui_label_create(scr);
    ui_obj_set_size(label, 72, 7);
    // With a height of 7 on the 16-pixel screen, LeftMid gives x = 0 and y = (16 - 7) / 2 = 4.
    ui_obj_align(label, UiAlignLeftMid, 0, 0);
    ui_obj_set_style_text_color(label, ui_color_hex(0xFFFFFF), UiPartMain);
    // Circular mode measures the text without a width limit. label_draw starts the scroll
    // animation only if the text is wider than the 72-pixel content width, here over 6000 ms per
    // cycle.
    ui_label_set_long_mode(label, UiLabelLongScrollCircular);
    ui_label_set_scroll_period(label, 6000);
    ui_label_set_text(label, text);
}

// Ten 11-pixel rows need at least 110 pixels against the list's 80, so the content overflows the
// list height. That is what makes the auto scrollbar and the scrollbar part's style relevant.
void bench_scenes_build_list(UiDisplay* back, const BenchListLook* look) {
    UiObj* list = ui_obj_create(ui_display_get_screen_active(back));
    ui_obj_set_size(list, 148, 80);
    ui_obj_set_flex_flow(list, UiFlexFlowColumn);
    ui_obj_add_flag(list, UiObjFlagScrollable);
    ui_obj_set_style_bg_color(list, ui_color_hex(0xFFFFFF), UiPartScrollbar);
    ui_obj_set_style_bg_opa(list, 255, UiPartScrollbar);
    ui_obj_set_scrollbar_mode(list, UiScrollbarModeAuto);
    // Set on the list rather than on each label; per the BenchListLook comment, rows keep this
    // colour unless highlighted_text_white is set.
    ui_obj_set_style_text_color(list, ui_color_hex(0xAAAAAA), UiPartMain);
    for(int i = 0; i < 10; i++) {
        bool highlighted = i == look->highlighted_row;
        UiObj* row = ui_obj_create(list);
        // 100 percent of the list's content width: measure computes parent_cw * 100 / 100.
        ui_obj_set_size(row, ui_pct(100), 11);
        ui_obj_set_flex_flow(row, UiFlexFlowRow);
        // Children are packed from the start and centred across the row. A 9-pixel icon in an
        // 11-pixel row with no top or bottom padding gets a cross offset of (11 - 9) / 2 = 1.
        ui_obj_set_flex_align(row, UiFlexAlignStart, UiFlexAlignCenter);
        ui_obj_set_style_pad_left(row, 2, UiPartMain);
        ui_obj_set_style_pad_column(row, 3, UiPartMain);
        if(highlighted) {
            ui_obj_set_style_bg_opa(row, 255, UiPartMain);
            ui_obj_set_style_bg_color(row, ui_color_hex(0x333333), UiPartMain);
            ui_obj_set_style_radius(row, 2, UiPartMain);
            if(look->highlighted_text_white) ui_obj_set_style_text_color(row, ui_color_hex(0xFFFFFF), UiPartMain);
        }
        UiObj* img = ui_image_create(row);
        ui_image_set_src_dsc(img, look->icon);
        ui_obj_set_style_image_recolor(
            img, ui_color_hex(highlighted ? look->highlighted_icon_recolor : look->icon_recolor), UiPartMain);
        UiObj* label = ui_label_create(row);
        ui_label_set_text_fmt(label, "Setting number %d", i + 1);
        UiObj* value = ui_label_create(row);
        // Odd rows get the first value text and even rows "25 m", so both text widths appear in
        // every frame.
        ui_label_set_text(value, i % 2 ? "\xE2\x80\xB9On\xE2\x80\xBA" : "25 m");
    }
}

static void make_front(UiDisplay* front) {
    for(int y = 0; y < 16; y++)
        for(int x = 0; x < 64; x++) {
            // Byte 0 is x * 4 (0..252), byte 1 is y * 16 (0..240), and byte 2 is 255 - x * 4. The
            // limits x < 64 and y < 16 keep every value within a byte.
            uint8_t* p = s_stripes + (y * 64 + x) * 3;
            p[0] = (uint8_t)(x * 4);
            p[1] = (uint8_t)(y * 16);
            p[2] = (uint8_t)(255 - x * 4);
        }
    bench_scenes_build_front(
        front, &s_stripe_img, &s_fade, "FOCUS 25:00 \xE2\x96\xB6 Deep work until lunch, then review");
}

static void make_back(UiDisplay* back) {
    // A pixel is 255 unless (column + row) is a multiple of 3, in which case it is 64, giving
    // diagonal bands. For example, i = 0 gives 64 and i = 1 gives 255.
    for(int i = 0; i < 81; i++) s_icon_px[i] = (uint8_t)((i % 9 + i / 9) % 3 ? 255 : 64);
    // Both recolours are equal and the text stays the list colour, so the highlighted row differs
    // only by its dark rounded background.
    const BenchListLook look = {
        .icon = &s_icon,
        .highlighted_row = 2,
        .icon_recolor = 0xCCCCCC,
        .highlighted_icon_recolor = 0xCCCCCC,
        .highlighted_text_white = false,
    };
    bench_scenes_build_list(back, &look);
}

void bench_scenes_create(BenchScenes* s) {
    // The kit must be initialised before any display is created. The tick starts at 0 so frame
    // times are the same on every run.
    ui_init();
    ui_tick_set(0);
    s->front = ui_display_create(72, 16, UiColorFormatRgb888, s->front_buf, sizeof(s->front_buf));
    s->back = ui_display_create(160, 80, UiColorFormatL8, s->back_buf, sizeof(s->back_buf));
    make_front(s->front);
    make_back(s->back);
    // First handler run: renders the initial frames. Because scroll_update runs from label_draw,
    // this is also where the front label's scroll animation starts.
    ui_timer_handler();
}

void bench_scenes_frame(BenchScenes* s, UiDisplay* display) {
    (void)s;
    // One 8 ms period on the virtual tick, so the scroll animation advances by the same amount in
    // every frame.
    ui_tick_inc(8);
    // Marks the whole display invalid, so each frame redraws fully rather than only the areas that
    // changed.
    ui_display_invalidate(display);
    ui_timer_handler();
}
