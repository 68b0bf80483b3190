// Rendering of ui_kit: rectangles, alignment, flex, clipping, radius, gradients,
// opacity and blend modes on both display formats, checked pixel by pixel
// against values worked out by hand, plus golden images of whole scenes.
#include "ui_kit/ui_kit_test_util.h"

// Creates a child of the given size and color at the parent's default position. Full background
// opacity makes every covered pixel equal the color exactly, which the pixel checks below rely on.
static UiObj* box(UiObj* parent, UiCoord w, UiCoord h, uint32_t rgb) {
    UiObj* o = ui_obj_create(parent);
    ui_obj_set_size(o, w, h);
    ui_obj_set_style_bg_color(o, ui_color_hex(rgb), UiPartMain);
    ui_obj_set_style_bg_opa(o, UI_OPA_COVER, UiPartMain);
    return o;
}

// The 5x3 box at (10, 4) must cover exactly x 10..14 and y 4..6, and every other pixel of the
// 72x16 front display must stay black.
TEST_F(UiKitTest, FilledRectCoversExactlyItsArea) {
    UiObj* o = box(ui_display_get_screen_active(front), 5, 3, 0xFF0000);
    ui_obj_set_pos(o, 10, 4);
    render();
    for(int y = 0; y < 16; y++) {
        for(int x = 0; x < 72; x++) {
            bool inside = x >= 10 && x < 15 && y >= 4 && y < 7;
            ASSERT_EQ(front_hex(x, y), inside ? 0xFF0000u : 0u) << x << "," << y;
        }
    }
    // The front buffer holds b, g, r.
    EXPECT_EQ(front_buf[(4 * 72 + 10) * 3 + 0], 0);
    EXPECT_EQ(front_buf[(4 * 72 + 10) * 3 + 2], 0xFF);
}

TEST_F(UiKitTest, BackDisplayUsesTheFixedLuminanceFormula) {
    // Red, green and blue alone give 77, 149 and 29, which add up to 255, so white maps to 255 and
    // gray 0x80 to 128.
    struct {
        uint32_t rgb;
        uint8_t l8;
    } cases[] = {{0xFFFFFF, 255}, {0x000000, 0}, {0xFF0000, 77}, {0x00FF00, 149}, {0x0000FF, 29}, {0x808080, 128}};
    // One 4x4 box is recolored each round; the rendered back pixel and ui_color_to_l8 must give
    // the same value.
    UiObj* o = box(ui_display_get_screen_active(back), 4, 4, 0);
    for(auto& c : cases) {
        ui_obj_set_style_bg_color(o, ui_color_hex(c.rgb), UiPartMain);
        render();
        EXPECT_EQ(back_px(1, 1), c.l8) << std::hex << c.rgb;
        EXPECT_EQ(ui_color_to_l8(ui_color_hex(c.rgb)), c.l8);
    }
}

TEST_F(UiKitTest, TenAlignmentsPlaceInTheParentContentArea) {
    UiObj* parent = box(ui_display_get_screen_active(back), 100, 50, 0x202020);
    ui_obj_set_pos(parent, 10, 10);
    ui_obj_set_style_pad_all(parent, 2, UiPartMain);
    // The parent's content area is x 12..109 and y 12..59 (100x50 at (10, 10) less padding 2). For
    // example, TopMid gives 12 + (96 - 10) / 2 + 1 = 56, and BottomRight gives 12 + 96 - 10 + 1 =
    // 99 and 12 + 46 - 6 + 1 = 53.
    struct {
        UiAlign align;
        UiCoord x, y; // expected absolute top-left of a 10x6 child offset by (1, 1)
    } cases[] = {
        {UiAlignDefault, 13, 13},
        {UiAlignTopLeft, 13, 13},
        {UiAlignTopMid, 56, 13},
        {UiAlignTopRight, 99, 13},
        {UiAlignBottomLeft, 13, 53},
        {UiAlignBottomMid, 56, 53},
        {UiAlignBottomRight, 99, 53},
        {UiAlignLeftMid, 13, 33},
        {UiAlignRightMid, 99, 33},
        {UiAlignCenter, 56, 33},
    };
    UiObj* child = box(parent, 10, 6, 0xFFFFFF);
    for(auto& c : cases) {
        // Each call replaces the previous alignment. Coordinates are read back without render(),
        // so the getter must see the new layout by itself.
        ui_obj_align(child, c.align, 1, 1);
        UiArea a;
        ui_obj_get_coords(child, &a);
        EXPECT_EQ(a.x1, c.x) << "align " << c.align;
        EXPECT_EQ(a.y1, c.y) << "align " << c.align;
        EXPECT_EQ(ui_area_width(&a), 10);
    }
}

TEST_F(UiKitTest, PercentAndContentSizes) {
    UiObj* parent = box(ui_display_get_screen_active(back), 100, 40, 0);
    ui_obj_set_style_pad_all(parent, 5, UiPartMain);
    UiObj* half = box(parent, ui_pct(50), ui_pct(100), 0);
    // Percentages resolve against the parent's content box: 100 - 2 * 5 = 90 wide, so 50% is 45,
    // and 40 - 2 * 5 = 30 tall.
    EXPECT_EQ(ui_obj_get_width(half), 45);
    EXPECT_EQ(ui_obj_get_height(half), 30);
    // No size is set here, so the checks below expect wrap's default size to fit its child.
    UiObj* wrap = ui_obj_create(ui_display_get_screen_active(back));
    ui_obj_set_style_pad_all(wrap, 1, UiPartMain);
    UiObj* inner = box(wrap, 7, 3, 0);
    ui_obj_set_pos(inner, 2, 4);
    EXPECT_EQ(ui_obj_get_width(wrap), 2 + 7 + 2); // offset + size + padding
    EXPECT_EQ(ui_obj_get_height(wrap), 4 + 3 + 2);
}

TEST_F(UiKitTest, AlignToAnotherObjectFollowsIt) {
    UiObj* scr = ui_display_get_screen_active(back);
    UiObj* base = box(scr, 20, 10, 0xFFFFFF);
    ui_obj_set_pos(base, 30, 20);
    UiObj* follower = box(scr, 4, 4, 0x808080);
    ui_obj_align_to(follower, base, UiAlignOutRightMid, 2, 0);
    UiArea a;
    ui_obj_get_coords(follower, &a);
    // The base spans x 30..49, so out-right with gap 2 puts x at 50 + 2 = 52. Mid gives y 20 + (10
    // - 4) / 2 = 23.
    EXPECT_EQ(a.x1, 52);
    EXPECT_EQ(a.y1, 23);
    // Moving the base must move the follower with no new align_to call: x 40 + 20 + 2 = 62, y 0 +
    // 3 = 3.
    ui_obj_set_pos(base, 40, 0);
    ui_obj_get_coords(follower, &a);
    EXPECT_EQ(a.x1, 62);
    EXPECT_EQ(a.y1, 3);
    ui_obj_delete(base); // the follower keeps its last place and no dangling base
    render();
    EXPECT_TRUE(ui_obj_is_valid(follower));
}

TEST_F(UiKitTest, FlexRowAndColumnWithGapGrowMarginAndIgnoreLayout) {
    UiObj* row = box(ui_display_get_screen_active(back), 100, 20, 0);
    ui_obj_set_flex_flow(row, UiFlexFlowRow);
    ui_obj_set_style_pad_all(row, 2, UiPartMain);
    ui_obj_set_style_pad_column(row, 3, UiPartMain);
    UiObj* a = box(row, 10, 5, 0xFFFFFF);
    UiObj* b = box(row, 10, 5, 0xFFFFFF);
    ui_obj_set_flex_grow(b, 1);
    UiObj* c = box(row, 8, 16, 0xFFFFFF);
    ui_obj_set_style_margin_left(c, 1, UiPartMain);
    UiObj* floating = box(row, 4, 4, 0xFFFFFF);
    ui_obj_add_flag(floating, UiObjFlagIgnoreLayout);
    ui_obj_align(floating, UiAlignBottomRight, 0, 0);
    // Positions are relative to the parent's top-left corner, so padding 2 shows up in x; b starts
    // at 2 + 10 + 3 gap = 15.
    EXPECT_EQ(ui_obj_get_x(a), 2);
    EXPECT_EQ(ui_obj_get_x(b), 15);
    // b grows into what is left: 96 content - 10 - 8 - 1 margin - 2 gaps of 3.
    EXPECT_EQ(ui_obj_get_width(b), 96 - 10 - 8 - 1 - 6);
    EXPECT_EQ(ui_obj_get_x(c), 2 + 10 + 3 + 71 + 3 + 1);
    // The IgnoreLayout child is skipped by flex and aligned in the content area: 100 - 2 padding -
    // 4 width = 94, and 20 - 2 - 4 = 14.
    EXPECT_EQ(ui_obj_get_x(floating), 100 - 2 - 4);
    EXPECT_EQ(ui_obj_get_y(floating), 20 - 2 - 4);

    ui_obj_set_flex_flow(row, UiFlexFlowColumn);
    // b's grow is cleared so its height stays 5, which c's expected y of 14 (2 + 5 + 1 + 5 + 1)
    // depends on.
    ui_obj_set_flex_grow(b, 0);
    ui_obj_set_style_pad_row(row, 1, UiPartMain);
    // Main axis at start, cross axis centered: a is at x 2 + (96 - 10) / 2 = 45.
    ui_obj_set_flex_align(row, UiFlexAlignStart, UiFlexAlignCenter);
    ui_obj_set_size(row, 100, UI_SIZE_CONTENT);
    EXPECT_EQ(ui_obj_get_y(a), 2);
    EXPECT_EQ(ui_obj_get_y(b), 8);
    EXPECT_EQ(ui_obj_get_y(c), 14);
    EXPECT_EQ(ui_obj_get_x(a), 2 + (96 - 10) / 2);
    EXPECT_EQ(ui_obj_get_height(row), 2 + 5 + 1 + 5 + 1 + 16 + 2);

    // A hidden child takes no space.
    ui_obj_add_flag(b, UiObjFlagHidden);
    EXPECT_EQ(ui_obj_get_y(c), 8);
}

TEST_F(UiKitTest, FlexMainPlacement) {
    // Two 10-wide items in a 100-wide row leave 80 free. Center puts 40 before a. SpaceEvenly
    // makes three gaps of 80 / 3 = 26, giving a at 26 and b at 26 + 10 + 26 = 62, with the 2 left
    // over after b.
    struct {
        UiFlexAlign place;
        UiCoord x0, x1;
    } cases[] = {
        {UiFlexAlignStart, 0, 10},
        {UiFlexAlignEnd, 80, 90},
        {UiFlexAlignCenter, 40, 50},
        {UiFlexAlignSpaceBetween, 0, 90},
        {UiFlexAlignSpaceEvenly, 26, 62},
    };
    UiObj* row = box(ui_display_get_screen_active(back), 100, 10, 0);
    ui_obj_set_flex_flow(row, UiFlexFlowRow);
    UiObj* a = box(row, 10, 5, 0xFFFFFF);
    UiObj* b = box(row, 10, 5, 0xFFFFFF);
    for(auto& c : cases) {
        ui_obj_set_flex_align(row, c.place, UiFlexAlignStart);
        EXPECT_EQ(ui_obj_get_x(a), c.x0) << c.place;
        EXPECT_EQ(ui_obj_get_x(b), c.x1) << c.place;
    }
}

TEST_F(UiKitTest, ChildrenAreClippedToTheirParent) {
    UiObj* parent = box(ui_display_get_screen_active(front), 10, 10, 0x000080);
    ui_obj_set_pos(parent, 5, 2);
    UiObj* child = box(parent, 20, 20, 0x00FF00);
    ui_obj_set_pos(child, 5, 5);
    render();
    // The parent covers x 5..14 and y 2..11, and the child starts at (10, 7). So (14, 11) is the
    // last child pixel inside the parent, and one step right or down is clipped to black. (9, 6)
    // lies before the child and shows the parent.
    EXPECT_EQ(front_hex(14, 11), 0x00FF00u);
    EXPECT_EQ(front_hex(15, 11), 0u);
    EXPECT_EQ(front_hex(14, 12), 0u);
    EXPECT_EQ(front_hex(9, 6), 0x000080u);
}

TEST_F(UiKitTest, ZOrderAndMoveToForeground) {
    UiObj* scr = ui_display_get_screen_active(front);
    UiObj* red = box(scr, 6, 6, 0xFF0000);
    UiObj* blue = box(scr, 6, 6, 0x0000FF);
    render();
    EXPECT_EQ(front_hex(2, 2), 0x0000FFu);
    ui_obj_move_foreground(red);
    render();
    EXPECT_EQ(front_hex(2, 2), 0xFF0000u);
    // The index counts from the bottom of the stacking order: with two children the foreground one
    // is 1.
    EXPECT_EQ(ui_obj_get_index(red), 1);
    ui_obj_move_background(red);
    render();
    EXPECT_EQ(front_hex(2, 2), 0x0000FFu);
    (void)blue;
}

TEST_F(UiKitTest, LayersStackBottomScreenTopSys) {
    UiObj* b = box(ui_display_get_layer_bottom(front), 8, 8, 0x110000);
    UiObj* s = box(ui_display_get_screen_active(front), 6, 6, 0x002200);
    UiObj* t = box(ui_display_get_layer_top(front), 4, 4, 0x000033);
    UiObj* y = box(ui_display_get_layer_sys(front), 2, 2, 0x444444);
    render();
    // All four boxes start at (0, 0) with shrinking sizes, so each probe shows the highest layer
    // covering it: sys at 0, top at 3, screen at 5, bottom alone at 7.
    EXPECT_EQ(front_hex(0, 0), 0x444444u);
    EXPECT_EQ(front_hex(3, 3), 0x000033u);
    EXPECT_EQ(front_hex(5, 5), 0x002200u);
    EXPECT_EQ(front_hex(7, 7), 0x110000u);
    // A root may also be a child object: the back display's main layer is one.
    UiObj* main_root = ui_obj_create(ui_display_get_screen_active(back));
    ui_obj_set_size(main_root, 148, 80);
    UiObj* item = box(main_root, ui_pct(100), 10, 0xFFFFFF);
    EXPECT_EQ(ui_obj_get_width(item), 148);
    (void)b;
    (void)s;
    (void)t;
    (void)y;
}

TEST_F(UiKitTest, RadiusRoundsCornersSymmetrically) {
    UiObj* o = box(ui_display_get_screen_active(back), 20, 12, 0xFFFFFF);
    ui_obj_set_pos(o, 10, 10);
    ui_obj_set_style_radius(o, 4, UiPartMain);
    render();
    EXPECT_EQ(back_px(10, 10), 0);   // the corner pixel is outside the arc
    EXPECT_EQ(back_px(20, 10), 255); // the middle of the top edge is full
    EXPECT_EQ(back_px(10, 16), 255); // the middle of the left edge is full
    // The box spans x 10..29 and y 10..21, so column 29 - d mirrors column 10 + d and row 21
    // mirrors row 10 across the 4-pixel corner arcs.
    for(int d = 0; d < 4; d++) {
        // Mirror symmetry of the corners.
        EXPECT_EQ(back_px(10 + d, 10), back_px(29 - d, 10));
        EXPECT_EQ(back_px(10 + d, 10), back_px(10 + d, 21));
    }
    // Pixel (11, 11) lies on the arc, so anti-aliasing gives a partial value strictly between
    // black and white.
    EXPECT_GT(back_px(11, 11), 0);
    EXPECT_LT(back_px(11, 11), 255);
}

TEST_F(UiKitTest, GradientsInterpolateStopsWithOpacity) {
    // Stops at 0 and 255 span pixels x 0..51, so pixel x sits x / 51 of the way along: x 17 gives
    // 255 * 17 / 51 = 85 red.
    static UiGradient hor = {{{ui_color_hex(0x000000), 255, 0}, {ui_color_hex(0xFF0000), 255, 255}}, 2, UiGradDirHor};
    UiObj* o = box(ui_display_get_screen_active(front), 52, 4, 0);
    ui_obj_set_style_bg_grad(o, &hor, UiPartMain);
    render();
    EXPECT_EQ(front_hex(0, 0), 0x000000u);
    EXPECT_EQ(front_hex(51, 0), 0xFF0000u);
    EXPECT_EQ(front_px(17, 2).red, 85); // 17/51 of the way
    for(int x = 1; x < 52; x++) EXPECT_GE(front_px(x, 0).red, front_px(x - 1, 0).red);

    // Vertical, the second stop transparent: the screen's black shows through.
    static UiGradient ver = {{{ui_color_hex(0xFFFFFF), 255, 0}, {ui_color_hex(0xFFFFFF), 0, 255}}, 2, UiGradDirVer};
    UiObj* v = box(ui_display_get_screen_active(back), 4, 52, 0);
    ui_obj_set_style_bg_grad(v, &ver, UiPartMain);
    render();
    EXPECT_EQ(back_px(0, 0), 255);
    EXPECT_EQ(back_px(0, 51), 0);
    // At y 17 the white is a third of the way to transparent, so an opacity of about 170 over
    // black gives 170, with 1 allowed for rounding.
    EXPECT_NEAR(back_px(0, 17), 170, 1);
}

TEST_F(UiKitTest, SubtreeOpacityIsAppliedOnceThroughALayer) {
    UiObj* parent = box(ui_display_get_screen_active(front), 10, 10, 0xFFFFFF);
    UiObj* child = box(parent, 5, 5, 0xFFFFFF);
    ui_obj_set_style_opa(parent, 128, UiPartMain);
    render();
    // Child over parent is still white inside the layer; the layer is composed once.
    EXPECT_EQ(front_hex(2, 2), front_hex(7, 7));
    // If opacity were applied to each object instead, the child at (2, 2) would blend over the
    // half-lit parent and give about 128 + 127 * 128 / 255 = 192, while (7, 7) gives 128.
    EXPECT_EQ(front_px(2, 2).red, 128);
    (void)child;
}

TEST_F(UiKitTest, BlendModes) {
    // A gray 0x606060 square over a 0xA0A0A0 background, in each mode.
    struct {
        UiBlendMode mode;
        uint8_t expected;
    } cases[] = {
        {UiBlendModeNormal, 0x60},
        {UiBlendModeAdditive, 0xFF},
        {UiBlendModeSubtractive, 0x40},
        {UiBlendModeMultiply, 0x3C},
        {UiBlendModeDifference, 0x40},
    };
    UiObj* bg = box(ui_display_get_screen_active(front), 10, 10, 0xA0A0A0);
    UiObj* fg = box(bg, 4, 4, 0x606060);
    for(auto& c : cases) {
        ui_obj_set_style_blend_mode(fg, c.mode, UiPartMain);
        render();
        // For 0x60 over 0xA0: additive 0x100 saturates to 0xFF, subtractive and difference give
        // 0xA0 - 0x60 = 0x40, and multiply gives 0x60 * 0xA0 / 255 = 60 = 0x3C.
        EXPECT_EQ(front_px(1, 1).green, c.expected) << "mode " << c.mode;
        // (6, 6) is outside the 4x4 square, so the background must stay 0xA0 whatever the mode.
        EXPECT_EQ(front_px(6, 6).green, 0xA0);
    }
}

TEST_F(UiKitTest, StylesFollowStatesWithPrecedence) {
    UiStyle base, focused, disabled;
    ui_style_init(&base);
    ui_style_init(&focused);
    ui_style_init(&disabled);
    // Only base sets the background opacity; the focused and disabled colors show only because
    // base still applies in those states.
    ui_style_set_bg_opa(&base, 255);
    ui_style_set_bg_color(&base, ui_color_hex(0x111111));
    ui_style_set_bg_color(&focused, ui_color_hex(0x222222));
    ui_style_set_bg_color(&disabled, ui_color_hex(0x333333));
    UiObj* o = ui_obj_create(ui_display_get_screen_active(front));
    ui_obj_set_size(o, 4, 4);
    // Base is added last yet must lose once focused or disabled is on, so the state match decides
    // the winner, not the order of adding.
    ui_obj_add_style(o, &disabled, UiStateDisabled);
    ui_obj_add_style(o, &focused, UiStateFocused);
    ui_obj_add_style(o, &base, UiStateDefault);
    render();
    EXPECT_EQ(front_hex(0, 0), 0x111111u);
    ui_obj_add_state(o, UiStateFocused);
    render();
    EXPECT_EQ(front_hex(0, 0), 0x222222u);
    // Focused stays set; with both states on, the disabled style's color must win.
    ui_obj_add_state(o, UiStateDisabled);
    render();
    EXPECT_EQ(front_hex(0, 0), 0x333333u);
    // A local value beats a shared one of the same state.
    ui_obj_set_style_bg_color(o, ui_color_hex(0x444444), UiStateDisabled);
    render();
    EXPECT_EQ(front_hex(0, 0), 0x444444u);
    // Text properties are inherited from the parent.
    UiObj* child = ui_obj_create(o);
    // The text color is set after the child exists; the child must still read it through
    // inheritance when queried.
    ui_obj_set_style_text_color(o, ui_color_hex(0x123456), UiPartMain);
    EXPECT_EQ(ui_color_to_hex(ui_obj_get_style_prop(child, UiPartMain, UiStylePropTextColor).color), 0x123456u);
    EXPECT_EQ(ui_obj_get_style_prop(child, UiPartMain, UiStylePropBgOpa).num, 0); // not inherited
    ui_obj_delete(o);
    ui_style_reset(&base);
    ui_style_reset(&focused);
    ui_style_reset(&disabled);
}

TEST_F(UiKitTest, BarIndicatorWidthFollowsValueInsidePadding) {
    UiObj* bar = ui_bar_create(ui_display_get_screen_active(front));
    ui_obj_set_size(bar, 42, 6);
    ui_obj_set_style_pad_all(bar, 1, UiPartMain);
    ui_obj_set_style_bg_opa(bar, 255, UiPartIndicator);
    ui_obj_set_style_bg_color(bar, ui_color_hex(0x00FF00), UiPartIndicator);
    ui_bar_set_range(bar, 0, 40);
    ui_bar_set_value(bar, 10, UiAnimOff);
    render();
    // The content box is 40x4 from (1, 1). A value of 10 in range 40 fills columns 1..10, so 10 *
    // 4 pixels of the display are lit and the bar's main part adds none.
    EXPECT_EQ(front_lit(0, 0, 71, 15), 10 * 4);
    EXPECT_EQ(front_hex(1, 1), 0x00FF00u);
    EXPECT_EQ(front_hex(10, 4), 0x00FF00u);
    EXPECT_EQ(front_hex(11, 4), 0u);
    // 99 is clamped to the maximum 40, so the whole 40x4 content box, 160 pixels, is lit.
    ui_bar_set_value(bar, 99, UiAnimOff); // clamped to the range
    render();
    EXPECT_EQ(ui_bar_get_value(bar), 40);
    EXPECT_EQ(front_lit(0, 0, 71, 15), 40 * 4);
}

TEST_F(UiKitTest, CanvasPixelsFillLinesAndRects) {
    // Width 20 x height 10 x 4 bytes per Argb8888 pixel, matching the set_buffer call.
    static uint8_t buf[20 * 10 * 4];
    UiObj* canvas = ui_canvas_create(ui_display_get_screen_active(front));
    ui_canvas_set_buffer(canvas, buf, 20, 10, UiColorFormatArgb8888);
    ui_canvas_fill_bg(canvas, ui_color_hex(0x000000), 0);
    ui_canvas_set_px(canvas, 0, 0, ui_color_hex(0xFF0000), 255);
    // A width of 3 centered on y 5 covers rows 4..6 for x 2..17; row 3 must not be green.
    ui_canvas_draw_line(canvas, UiPoint{2, 5}, UiPoint{17, 5}, 3, ui_color_hex(0x00FF00), 255);
    // The rectangle covers x 14..19 and y 0..3 with a 1-pixel white border, so (14, 0) is border
    // and (16, 2) is blue fill. Its bottom border also occupies row 3 over x 14..17.
    ui_canvas_draw_rect(canvas, 14, 0, 6, 4, ui_color_hex(0x0000FF), 255, ui_color_hex(0xFFFFFF), 1);
    ui_obj_invalidate(canvas);
    render();
    EXPECT_EQ(front_hex(0, 0), 0xFF0000u);
    EXPECT_EQ(front_hex(1, 0), 0u); // transparent canvas pixels show the screen
    for(int x = 2; x <= 17; x++) {
        EXPECT_EQ(front_hex(x, 4), 0x00FF00u);
        EXPECT_EQ(front_hex(x, 6), 0x00FF00u);
        EXPECT_EQ(front_hex(x, 3) == 0x00FF00u, false);
    }
    EXPECT_EQ(front_hex(14, 0), 0xFFFFFFu); // border
    EXPECT_EQ(front_hex(16, 2), 0x0000FFu); // fill
    UiColor c;
    UiOpa o;
    ui_canvas_get_px(canvas, 0, 0, &c, &o);
    EXPECT_EQ(o, 255);
    // An RGB888 canvas too.
    static uint8_t rgb[4 * 4 * 3];
    UiObj* c2 = ui_canvas_create(ui_display_get_screen_active(front));
    ui_obj_set_pos(c2, 30, 0);
    ui_canvas_set_buffer(c2, rgb, 4, 4, UiColorFormatRgb888);
    ui_canvas_fill_bg(c2, ui_color_hex(0x102030), 255);
    render();
    EXPECT_EQ(front_hex(33, 3), 0x102030u);
}

TEST_F(UiKitTest, GoldenAlignmentAndFlex) {
    UiObj* scr = ui_display_get_screen_active(back);
    UiObj* panel = box(scr, 150, 70, 0x202020);
    ui_obj_center(panel);
    ui_obj_set_style_radius(panel, 6, UiPartMain);
    ui_obj_set_style_border_width(panel, 1, UiPartMain);
    ui_obj_set_style_border_color(panel, ui_color_hex(0xFFFFFF), UiPartMain);
    ui_obj_set_style_pad_all(panel, 4, UiPartMain);
    // One dot per enum value from TopLeft to Center, each 0x101010 lighter than the one before, so
    // each alignment shows as a distinct gray in the golden image.
    for(int a = UiAlignTopLeft; a <= UiAlignCenter; a++) {
        UiObj* dot = box(panel, 6, 6, 0x404040 + a * 0x101010);
        ui_obj_align(dot, (UiAlign)a, 0, 0);
    }
    UiObj* row = box(panel, 100, 16, 0x000000);
    ui_obj_align(row, UiAlignCenter, 0, 14);
    ui_obj_set_flex_flow(row, UiFlexFlowRow);
    ui_obj_set_flex_align(row, UiFlexAlignSpaceEvenly, UiFlexAlignCenter);
    // Widths 8, 12, 16, 20 and heights 4, 7, 10, 13, spread SpaceEvenly and centered vertically in
    // the 16-tall row.
    for(int i = 0; i < 4; i++) box(row, 8 + i * 4, 4 + i * 3, 0x808080 + i * 0x202020);
    render();
    expect_golden(back, "align_flex_back");
}

TEST_F(UiKitTest, GoldenGradientsAndBlendModes) {
    UiObj* scr = ui_display_get_screen_active(front);
    static UiGradient sky = {
        {{ui_color_hex(0x0000FF), 255, 0}, {ui_color_hex(0xFF00FF), 255, 128}, {ui_color_hex(0xFFFF00), 255, 255}}, 3,
        UiGradDirHor};
    UiObj* bg = box(scr, 72, 16, 0);
    ui_obj_set_style_bg_grad(bg, &sky, UiPartMain);
    UiBlendMode modes[] = {
        UiBlendModeNormal, UiBlendModeAdditive, UiBlendModeSubtractive, UiBlendModeMultiply, UiBlendModeDifference};
    // Five squares 14 pixels apart, at x 2, 16, 30, 44, 58, each blending the same 0x80C040 over a
    // different part of the gradient in its own mode.
    for(int i = 0; i < 5; i++) {
        UiObj* sq = box(bg, 10, 10, 0x80C040);
        ui_obj_set_pos(sq, 2 + i * 14, 3);
        ui_obj_set_style_radius(sq, 3, UiPartMain);
        ui_obj_set_style_blend_mode(sq, modes[i], UiPartMain);
    }
    render();
    expect_golden(front, "gradients_blend_front");
}
