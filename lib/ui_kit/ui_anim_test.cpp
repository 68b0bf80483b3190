// Animations and timers of ui_kit on the virtual tick: values at given times for
// each path, delay, repeat with repeat delay, playback, ready callbacks, deletion
// (also by deleting the object); timers periodic, one-shot, paused, re-periodised.
#include <vector>

#include "ui_kit/ui_kit_test_util.h"

namespace {

// g_values records every value passed to record, and g_ready counts ready callbacks; SetUp clears
// both for each test.
std::vector<int32_t> g_values;
int g_ready;

void record(void*, int32_t v) {
    g_values.push_back(v);
}

void ready(UiAnim*) {
    g_ready++;
}

int32_t last() {
    // INT32_MIN stands for "nothing applied yet", so a check expecting a real value fails visibly.
    return g_values.empty() ? INT32_MIN : g_values.back();
}

} // namespace

class UiAnimTest : public UiKitTest {
protected:
    void SetUp() override {
        UiKitTest::SetUp();
        g_values.clear();
        g_ready = 0;
    }
};

// Expected values allow an error of 1. For example, EaseInOut at 250 ms gives p = 256 and q = 2 *
// 256 * 256 / 1024 = 128, so 1000 * 128 >> 10 = 125.
TEST_F(UiAnimTest, PathsAtGivenTicks) {
    struct {
        UiAnimPath path;
        uint32_t t;
        int32_t value;
    } cases[] = {
        {UiAnimPathLinear, 0, 0},
        {UiAnimPathLinear, 250, 250},
        {UiAnimPathLinear, 1000, 1000},
        {UiAnimPathEaseIn, 500, 250},
        {UiAnimPathEaseOut, 500, 750},
        {UiAnimPathEaseInOut, 250, 125},
        {UiAnimPathEaseInOut, 500, 500},
        {UiAnimPathEaseInOut, 750, 875},
        {UiAnimPathStep, 999, 0},
        {UiAnimPathStep, 1000, 1000},
    };
    for(auto& c : cases) {
        // Each case starts from a fresh ui_kit state, so the previous case's animation and
        // callbacks cannot affect it.
        ui_deinit();
        SetUp();
        UiAnim a;
        ui_anim_init(&a);
        a.exec_cb = record;
        a.var = &g_values;
        a.start_value = 0;
        a.end_value = 1000;
        a.duration_ms = 1000;
        a.path = c.path;
        ui_anim_start(&a);
        ui_timer_handler_at(c.t);
        EXPECT_NEAR(last(), c.value, 1) << "path " << c.path << " at " << c.t;
    }
}

TEST_F(UiAnimTest, DelayRepeatPlaybackAndReady) {
    UiAnim a;
    ui_anim_init(&a);
    a.var = &g_values;
    a.exec_cb = record;
    a.ready_cb = ready;
    a.start_value = 0;
    a.end_value = 100;
    a.duration_ms = 100;
    a.delay_ms = 50;
    a.playback_duration_ms = 200;
    a.repeat_count = 1;
    a.repeat_delay_ms = 30;
    a.early_apply = false;
    ui_anim_start(&a);
    // Trace: the forward run spans 50..150, so 100 gives progress 512, which is 50. At 150 the
    // forward run ends on 100 and the backward run spans 150..350, so 250 gives 50.
    ui_timer_handler_at(40);
    EXPECT_TRUE(g_values.empty()); // still in the delay, not applied early
    ui_timer_handler_at(100);
    EXPECT_EQ(last(), 50);
    ui_timer_handler_at(150);
    EXPECT_EQ(last(), 100);
    ui_timer_handler_at(250); // half-way back
    EXPECT_EQ(last(), 50);
    // At 350 the first cycle ends with one repeat left, and the 30 ms repeat delay lasts until
    // 380, so the value stays 0 and ready has not fired.
    ui_timer_handler_at(360); // back at the start, in the repeat delay
    EXPECT_EQ(last(), 0);
    EXPECT_EQ(g_ready, 0);
    ui_timer_handler_at(430); // second run, 50 ms in (380 + 50)
    EXPECT_EQ(last(), 50);
    // The skip is capped at the zero remaining repeats, so the second cycle still runs fully and
    // ends in PhaseDone with value 0 and a single ready call.
    ui_timer_handler_at(10000); // everything is over, also when the handler ran late
    EXPECT_EQ(last(), 0);
    EXPECT_EQ(g_ready, 1);
    EXPECT_EQ(ui_anim_count(), 0u);
}

TEST_F(UiAnimTest, InfiniteRepeatAndDeleteByVarAndCallback) {
    UiAnim a;
    ui_anim_init(&a);
    a.var = &g_values;
    a.exec_cb = record;
    a.ready_cb = ready;
    a.end_value = 10;
    a.duration_ms = 10;
    a.repeat_count = UI_ANIM_REPEAT_INFINITE;
    ui_anim_start(&a);
    // The first cycle ends at 10; 99 whole 10 ms cycles are skipped to 1000, and 5 ms into the
    // next forward run gives 5.
    ui_timer_handler_at(1005);
    EXPECT_EQ(last(), 5);
    EXPECT_EQ(ui_anim_count(), 1u);
    // A lambda is a different function pointer from record, so var alone does not match.
    EXPECT_FALSE(ui_anim_delete(&g_values, [](void*, int32_t) {})); // another callback: no match
    EXPECT_TRUE(ui_anim_delete(&g_values, record));
    EXPECT_EQ(ui_anim_count(), 0u);
    EXPECT_EQ(g_ready, 0); // deletion is not completion
    // Starting again on the same var and callback replaces the running copy.
    ui_anim_start(&a);
    // The second start deletes the first copy, since var and exec_cb are the same.
    ui_anim_start(&a);
    EXPECT_EQ(ui_anim_count(), 1u);
}

TEST_F(UiAnimTest, AnimatedPositionAndTranslate) {
    UiObj* o = ui_obj_create(ui_display_get_screen_active(front));
    ui_obj_set_size(o, 2, 2);
    ui_obj_set_style_bg_opa(o, 255, UiPartMain);
    UiAnim a;
    ui_anim_init(&a);
    a.var = o;
    a.exec_cb = [](void* var, int32_t v) { ui_obj_set_x((UiObj*)var, v); };
    a.start_value = 0;
    a.end_value = 60;
    a.duration_ms = 600;
    ui_anim_start(&a);
    // Halfway through 600 ms from 0 to 60 gives x = 30.
    ui_timer_handler_at(300);
    EXPECT_EQ(ui_obj_get_x(o), 30);
    EXPECT_EQ(front_hex(30, 0), 0xFFFFFFu);
    a.exec_cb = [](void* var, int32_t v) { ui_obj_set_style_translate_y((UiObj*)var, v, UiPartMain); };
    a.start_value = 0;
    a.end_value = 10;
    // A different exec_cb on the same var does not replace the x animation. Started at 300 with
    // duration still 600, at 600 it is halfway to 10, giving 5, while x finishes at 60.
    ui_anim_start(&a);
    ui_timer_handler_at(600);
    EXPECT_EQ(ui_obj_get_y(o), 5);
    EXPECT_EQ(front_hex(60, 5), 0xFFFFFFu);
}

TEST_F(UiAnimTest, DeletingAnObjectCancelsItsAnimationsAndTimers) {
    UiObj* parent = ui_obj_create(ui_display_get_screen_active(front));
    UiObj* child = ui_label_create(parent);
    ui_obj_set_width(child, 10);
    ui_label_set_long_mode(child, UiLabelLongScrollCircular);
    ui_label_set_text(child, "a long text that scrolls");
    UiAnim a;
    ui_anim_init(&a);
    a.var = child;
    a.exec_cb = [](void* var, int32_t v) { ui_obj_set_y((UiObj*)var, v); };
    a.duration_ms = 1000;
    // The circular scroll mode starts the label's own animation, which is why two are counted
    // below.
    ui_anim_start(&a);
    static int fired;
    fired = 0;
    ui_timer_create_for(
        child, [](UiTimer*) { fired++; }, 10, nullptr);
    // An unowned timer shows that deleting the object removes only timers created for it.
    UiTimer* unowned = ui_timer_create([](UiTimer*) {}, 10, nullptr);
    ui_timer_handler_at(20);
    EXPECT_EQ(ui_anim_count(), 2u); // the label's scroll and ours
    EXPECT_EQ(fired, 1);
    ui_obj_delete(parent);
    EXPECT_EQ(ui_anim_count(), 0u);
    EXPECT_EQ(ui_timer_count(), 1u);
    ui_timer_handler_at(100); // nothing touches the freed objects (ASan would tell)
    EXPECT_EQ(fired, 1);
    ui_timer_delete(unowned);
}

TEST_F(UiAnimTest, ReadyCallbackMayDeleteTheAnimatedObject) {
    UiObj* o = ui_obj_create(ui_display_get_screen_active(front));
    UiAnim a;
    ui_anim_init(&a);
    a.var = o;
    a.exec_cb = [](void* var, int32_t v) { ui_obj_set_x((UiObj*)var, v); };
    // The ready callback deletes the object while ui_anims_run is still iterating.
    a.ready_cb = [](UiAnim* anim) { ui_obj_delete((UiObj*)anim->var); };
    a.duration_ms = 10;
    ui_anim_start(&a);
    // A second animation on the same object, later in the list, must not run after the delete.
    a.exec_cb = [](void* var, int32_t v) { ui_obj_set_y((UiObj*)var, v); };
    a.ready_cb = nullptr;
    a.duration_ms = 100;
    ui_anim_start(&a);
    ui_timer_handler_at(50);
    EXPECT_EQ(ui_anim_count(), 0u);
    EXPECT_EQ(ui_obj_get_child_count(ui_display_get_screen_active(front)), 0u);
}

TEST_F(UiAnimTest, TimersPeriodicOneShotPauseResumePeriod) {
    static int runs;
    runs = 0;
    UiTimer* t = ui_timer_create([](UiTimer*) { runs++; }, 100, nullptr);
    ui_timer_handler_at(99);
    EXPECT_EQ(runs, 0);
    ui_timer_handler_at(100);
    EXPECT_EQ(runs, 1);
    ui_timer_handler_at(150);
    EXPECT_EQ(runs, 1);
    ui_timer_handler_at(200);
    EXPECT_EQ(runs, 2);
    ui_timer_pause(t);
    ui_timer_handler_at(500);
    EXPECT_EQ(runs, 2);
    ui_timer_resume(t);
    // After the resume, the reset restarts the period from the current tick of 500, so the new 10
    // ms period fires at 510 and not at 505.
    ui_timer_reset(t);
    ui_timer_set_period(t, 10);
    ui_timer_handler_at(505);
    EXPECT_EQ(runs, 2);
    ui_timer_handler_at(510);
    EXPECT_EQ(runs, 3);
    ui_timer_delete(t);
    ui_timer_handler_at(600);
    EXPECT_EQ(runs, 3);

    static int once;
    once = 0;
    UiTimer* one = ui_timer_create([](UiTimer*) { once++; }, 5, nullptr);
    // A repeat count of 1 makes the timer run once; after that it deletes itself, so the second
    // handler call does nothing.
    ui_timer_set_repeat_count(one, 1);
    ui_timer_handler_at(700);
    ui_timer_handler_at(800);
    EXPECT_EQ(once, 1);
    EXPECT_EQ(ui_timer_count(), 0u); // a finished one-shot deletes itself

    // A timer deleting itself from its callback.
    ui_timer_create([](UiTimer* self) { ui_timer_delete(self); }, 1, nullptr);
    ui_timer_handler_at(900);
    EXPECT_EQ(ui_timer_count(), 0u);
}

TEST_F(UiAnimTest, GoldenAnimationAtGivenTicks) {
    UiObj* scr = ui_display_get_screen_active(front);
    static UiGradient g = {{{ui_color_hex(0xFF4000), 255, 0}, {ui_color_hex(0x0040FF), 255, 255}}, 2, UiGradDirVer};
    UiObj* o = ui_obj_create(scr);
    ui_obj_set_size(o, 12, 12);
    ui_obj_set_style_bg_opa(o, 255, UiPartMain);
    ui_obj_set_style_bg_grad(o, &g, UiPartMain);
    ui_obj_set_style_radius(o, 6, UiPartMain);
    UiAnim a;
    ui_anim_init(&a);
    a.var = o;
    a.exec_cb = [](void* var, int32_t v) { ui_obj_set_x((UiObj*)var, v); };
    a.end_value = 60;
    a.duration_ms = 1000;
    a.path = UiAnimPathEaseInOut;
    a.playback_duration_ms = 1000;
    a.repeat_count = UI_ANIM_REPEAT_INFINITE;
    ui_anim_start(&a);
    a.exec_cb = [](void* var, int32_t v) { ui_obj_set_style_opa((UiObj*)var, (UiOpa)v, UiPartMain); };
    a.start_value = 255;
    a.end_value = 64;
    a.path = UiAnimPathLinear;
    // Same var but a different exec_cb, so both animations run. At 1300 both are 300 ms into their
    // 1000 ms backward halves. For the linear opacity, 64 + 191 * 307 >> 10 = 121.
    ui_anim_start(&a);
    ui_timer_handler_at(1300); // x on the way back (ease in-out), opacity rising again
    expect_golden(front, "anim_1300ms_front");
}
