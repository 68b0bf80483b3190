// Focus groups and scrolling of ui_kit: insertion order without wrap, hidden
// items skipped, focus events, edit mode, scroll-on-focus by snap mode, scroll
// limits, and the thin scroll bar.
#include <string>

#include "ui_kit/ui_kit_test_util.h"

namespace {

// Log of focus events: "F" or "D" followed by the item index, taken from the callback's user data.
std::string g_events;

void on_event(UiEvent* e) {
    g_events += e->code == UiEventFocused ? "F" : e->code == UiEventDefocused ? "D" : "?";
    g_events += std::to_string((intptr_t)e->user_data);
}

} // namespace

class UiGroupTest : public UiKitTest {
protected:
    // Builds a 100 x 40 scrollable column list with six 10 px items, 60 px of content in all. Each
    // item scrolls into view on focus and logs its focus events. All six join one group, which
    // focuses items[0] as the first visible add.
    void SetUp() override {
        UiKitTest::SetUp();
        g_events.clear();
        list = ui_obj_create(ui_display_get_screen_active(back));
        ui_obj_set_size(list, 100, 40);
        ui_obj_set_flex_flow(list, UiFlexFlowColumn);
        ui_obj_add_flag(list, UiObjFlagScrollable);
        // A scroll time of 0 makes scrolls land at once, so positions can be checked right after a
        // focus change.
        ui_obj_set_scroll_anim_time(list, 0);
        group = ui_group_create();
        for(intptr_t i = 0; i < 6; i++) {
            items[i] = ui_obj_create(list);
            ui_obj_set_size(items[i], 100, 10);
            ui_obj_add_flag(items[i], UiObjFlagScrollOnFocus);
            ui_obj_add_event_cb(items[i], on_event, UiEventFocused, (void*)i);
            ui_obj_add_event_cb(items[i], on_event, UiEventDefocused, (void*)i);
            ui_group_add_obj(group, items[i]);
        }
    }
    UiObj* list = nullptr;
    UiGroup* group = nullptr;
    UiObj* items[6] = {};
};

TEST_F(UiGroupTest, InsertionOrderNoWrapAndEvents) {
    EXPECT_EQ(ui_group_get_focused(group), items[0]);
    EXPECT_TRUE(ui_obj_has_state(items[0], UiStateFocused));
    // Only the first add focused anything; the five later adds left the focus alone.
    EXPECT_EQ(g_events, "F0");
    EXPECT_FALSE(ui_group_focus_prev(group)); // no wrap at the start
    EXPECT_EQ(ui_group_get_focused(group), items[0]);
    for(int i = 1; i < 6; i++) EXPECT_TRUE(ui_group_focus_next(group));
    EXPECT_FALSE(ui_group_focus_next(group)); // nor at the end
    EXPECT_EQ(ui_group_get_focused_index(group), 5);
    EXPECT_FALSE(ui_obj_has_state(items[0], UiStateFocused));
    // Each move logs the old item's Defocused before the new item's Focused.
    EXPECT_EQ(g_events, "F0D0F1D1F2D2F3D3F4D4F5");
    ui_group_set_wrap(group, true);
    EXPECT_TRUE(ui_group_focus_next(group));
    EXPECT_EQ(ui_group_get_focused(group), items[0]);
}

TEST_F(UiGroupTest, HiddenItemsAreSkipped) {
    ui_obj_add_flag(items[1], UiObjFlagHidden);
    ui_obj_add_flag(items[2], UiObjFlagHidden);
    // Hidden items 1 and 2 are skipped in both directions.
    EXPECT_TRUE(ui_group_focus_next(group));
    EXPECT_EQ(ui_group_get_focused(group), items[3]);
    EXPECT_TRUE(ui_group_focus_prev(group));
    EXPECT_EQ(ui_group_get_focused(group), items[0]);
    // Hidden through an ancestor counts as hidden too.
    UiObj* wrapper = ui_obj_create(list);
    UiObj* inner = ui_obj_create(wrapper);
    ui_obj_add_flag(wrapper, UiObjFlagHidden);
    ui_group_add_obj(group, inner);
    // inner comes after items[5] and is hidden through wrapper, so it is skipped and no later item
    // is left.
    ui_group_focus_obj(items[5]);
    EXPECT_FALSE(ui_group_focus_next(group));
    EXPECT_EQ(ui_group_get_focused(group), items[5]);
    // With everything after the focus hidden, the last visible item keeps it.
    ui_obj_add_flag(items[4], UiObjFlagHidden);
    ui_obj_add_flag(items[5], UiObjFlagHidden);
    // From items[3], the items 4, 5 and inner are all hidden and wrap is off, so the focus stays
    // put.
    ui_group_focus_obj(items[3]);
    EXPECT_FALSE(ui_group_focus_next(group));
    EXPECT_EQ(ui_group_get_focused(group), items[3]);
}

TEST_F(UiGroupTest, EditModeAndKeys) {
    // Static so that the lambda can capture nothing, which lets it convert to a plain function
    // pointer while still storing the key.
    static uint32_t got_key;
    got_key = 0;
    ui_obj_add_event_cb(
        items[0], [](UiEvent* e) { got_key = *(uint32_t*)e->param; }, UiEventKey, nullptr);
    ui_group_set_editing(group, true);
    EXPECT_TRUE(ui_obj_has_state(items[0], UiStateEdited));
    EXPECT_TRUE(ui_group_send_key(group, UiKeyUp));
    EXPECT_EQ(got_key, (uint32_t)UiKeyUp);
    // Leaving edit mode drops only Edited; Focused stays.
    ui_group_set_editing(group, false);
    EXPECT_FALSE(ui_obj_has_state(items[0], UiStateEdited));
    EXPECT_TRUE(ui_obj_has_state(items[0], UiStateFocused));
}

TEST_F(UiGroupTest, DeletingTheFocusedItemMovesTheFocus) {
    ui_group_focus_obj(items[2]);
    // Expects the deleted object to leave the group and the focus to pass to the next item,
    // items[3].
    ui_obj_delete(items[2]);
    EXPECT_EQ(ui_group_get_obj_count(group), 5u);
    EXPECT_EQ(ui_group_get_focused(group), items[3]);
    // Deleting the group clears its members' Focused state.
    ui_group_delete(group);
    EXPECT_FALSE(ui_obj_has_state(items[3], UiStateFocused));
    group = nullptr;
}

TEST_F(UiGroupTest, ScrollOnFocusAndLimits) {
    // 6 rows of 10 in a 40 px list: 20 px of content below.
    EXPECT_EQ(ui_obj_get_scroll_bottom(list), 20);
    ui_group_focus_obj(items[4]);
    // items[4] spans y 40 to 50 in a 40 px view, so a scroll of 10 brings its bottom edge into
    // view.
    EXPECT_EQ(ui_obj_get_scroll_y(list), 10); // just into view at the bottom
    ui_group_focus_obj(items[0]);
    EXPECT_EQ(ui_obj_get_scroll_y(list), 0);
    ui_obj_set_scroll_snap_y(list, UiScrollSnapStart);
    ui_group_focus_obj(items[1]);
    // With snap to start, items[1], at 10 in the content, goes to the top of the view.
    EXPECT_EQ(ui_obj_get_scroll_y(list), 10); // snapped to the top
    ui_group_focus_obj(items[5]);
    // items[5] at 50 would need a scroll of 50, which is more than the 20 px of content below the
    // view.
    EXPECT_EQ(ui_obj_get_scroll_y(list), 20); // bounded by the content
    ui_obj_scroll_by_bounded(list, 0, 50, UiAnimOff);
    // Bounded scrolls clamp into 0..20 in both directions.
    EXPECT_EQ(ui_obj_get_scroll_y(list), 20);
    ui_obj_scroll_by_bounded(list, 0, -50, UiAnimOff);
    EXPECT_EQ(ui_obj_get_scroll_y(list), 0);
    EXPECT_EQ(ui_obj_get_scroll_top(list), 0);
    // The children moved with the scroll.
    ui_obj_scroll_to_y(list, 10, UiAnimOff);
    UiArea a;
    ui_obj_get_coords(items[1], &a);
    // items[1] sits at 10 in the content, so a scroll of 10 brings it to y 0.
    EXPECT_EQ(a.y1, 0);
}

TEST_F(UiGroupTest, AnimatedScrollReachesItsTarget) {
    ui_obj_set_scroll_anim_time(list, 100);
    ui_timer_handler_at(0);
    ui_obj_scroll_by_bounded(list, 0, 10, UiAnimOn);
    // The second call adds 10 to the running target, making 20, rather than starting over from the
    // current position.
    ui_obj_scroll_by_bounded(list, 0, 10, UiAnimOn); // adds to the running target
    ui_timer_handler_at(50);
    // Halfway through the 100 ms, the scroll lies between its start and its target.
    EXPECT_GT(ui_obj_get_scroll_y(list), 0);
    EXPECT_LT(ui_obj_get_scroll_y(list), 20);
    ui_timer_handler_at(100);
    EXPECT_EQ(ui_obj_get_scroll_y(list), 20);
}

TEST_F(UiGroupTest, ScrollbarModes) {
    ui_obj_set_style_bg_color(list, ui_color_hex(0xFFFFFF), UiPartScrollbar);
    ui_obj_set_style_bg_opa(list, 255, UiPartScrollbar);
    auto bar_pixels = [&]() {
        ui_obj_invalidate(list);
        render();
        int n = 0;
        // Counts the bar's lit pixels in the list's rightmost column, x 99.
        for(int y = 0; y < 40; y++) n += back_px(99, y) == 255;
        return n;
    };
    ui_obj_set_scrollbar_mode(list, UiScrollbarModeOff);
    EXPECT_EQ(bar_pixels(), 0);
    ui_obj_set_scrollbar_mode(list, UiScrollbarModeOn);
    // 40 * 40 / 60 is 26 in integer maths: the bar's share of the 40 px view matches the view's
    // share of the 60 px content.
    EXPECT_EQ(bar_pixels(), 40 * 40 / 60); // visible share of the content
    EXPECT_EQ(back_px(98, 0), 0);          // 1 px wide
    ui_obj_set_scrollbar_mode(list, UiScrollbarModeAuto);
    // Auto shows the bar here because the 60 px of content overflow the 40 px list.
    EXPECT_EQ(bar_pixels(), 26);
    ui_obj_set_scrollbar_mode(list, UiScrollbarModeActive);
    EXPECT_EQ(bar_pixels(), 0); // only while scrolling
    ui_obj_set_scroll_anim_time(list, 100);
    ui_obj_scroll_by_bounded(list, 0, 20, UiAnimOn);
    // Midway through an animated scroll, Active mode shows the bar.
    ui_timer_handler_at(ui_tick_get() + 50);
    int n = 0;
    for(int y = 0; y < 40; y++) n += back_px(99, y) == 255;
    EXPECT_EQ(n, 26);
    // At the end of the content the bar sits at the bottom.
    ui_obj_set_scrollbar_mode(list, UiScrollbarModeOn);
    // The scroll has reached 20, the end of the content, so the 26 px bar covers rows 14 to 39.
    ui_timer_handler_at(ui_tick_get() + 100);
    EXPECT_EQ(back_px(99, 39), 255);
    EXPECT_EQ(back_px(99, 13), 0);
    // Fewer items than the list holds: Auto shows nothing.
    ui_obj_delete(items[5]);
    ui_obj_delete(items[4]);
    ui_obj_delete(items[3]);
    ui_obj_set_scrollbar_mode(list, UiScrollbarModeAuto);
    ui_obj_scroll_to_y(list, 0, UiAnimOff);
    // With three items left, 30 px of content fit in the 40 px list, so Auto draws no bar.
    EXPECT_EQ(bar_pixels(), 0);
}

TEST_F(UiGroupTest, GoldenFocusGroupWithHiddenItems) {
    UiStyle item, focused;
    ui_style_init(&item);
    ui_style_init(&focused);
    ui_style_set_text_color(&item, ui_color_hex(0xAAAAAA));
    // Focused items get an opaque dark background and white text, in place of the plain items'
    // grey text.
    ui_style_set_bg_opa(&focused, 255);
    ui_style_set_bg_color(&focused, ui_color_hex(0x444444));
    ui_style_set_text_color(&focused, ui_color_hex(0xFFFFFF));
    ui_obj_set_style_bg_color(list, ui_color_hex(0xFFFFFF), UiPartScrollbar);
    ui_obj_set_style_bg_opa(list, 255, UiPartScrollbar);
    ui_obj_set_scrollbar_mode(list, UiScrollbarModeOn);
    for(int i = 0; i < 6; i++) {
        ui_obj_add_style(items[i], &item, UiStateDefault);
        ui_obj_add_style(items[i], &focused, UiStateFocused);
        UiObj* l = ui_label_create(items[i]);
        ui_label_set_text_fmt(l, "\xE2\x96\xB6 Item %d%s", i, i == 2 ? " (hidden)" : "");
        ui_obj_align(l, UiAlignLeftMid, 2, 0);
    }
    ui_obj_add_flag(items[2], UiObjFlagHidden);
    ui_group_focus_next(group);
    ui_group_focus_next(group);
    // With items[2] hidden, the three moves go from 0 to 1, to 3, to 4.
    ui_group_focus_next(group); // 0 -> 1 -> 3 -> 4
    render();
    expect_golden(back, "focus_group_hidden_back");
    // The list and its items are deleted before the styles they use are reset.
    ui_obj_delete(list);
    ui_style_reset(&item);
    ui_style_reset(&focused);
}
