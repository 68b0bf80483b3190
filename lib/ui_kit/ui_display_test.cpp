// Displays and the object tree of ui_kit: the flush contract, the rendered hook,
// the creation hook after construction, subclasses, deletion, snapshots with blur
// and dim, PNG dumps.
#include <stdio.h>

#include <string>
#include <vector>

#include "test_support/temp_dir.h"
#include "ui_kit/ui_kit_bench_scenes.h"
#include "ui_kit/ui_kit_test_util.h"

namespace {

// Shared by the flush and rendered callbacks through their context pointer, so the test can see
// how often each ran and what the last flush received.
struct FlushLog {
    int flushes = 0;
    int rendered = 0;
    size_t size = 0;
    // The pointer of the last flush, compared with the display's own buffer to show the frame is
    // passed as it is.
    const uint8_t* buffer = nullptr;
    // When true the callback calls ui_display_flush_ready itself, which the flush contract allows;
    // when false the flush stays pending until the test calls it.
    bool ready_at_once = true;
};

// Records every flush and, when asked, ends it before returning, so the display may render again
// at the next tick.
void flush_cb(UiDisplay* d, const uint8_t* buffer, size_t size, void* ctx) {
    FlushLog* log = (FlushLog*)ctx;
    log->flushes++;
    log->size = size;
    log->buffer = buffer;
    if(log->ready_at_once) ui_display_flush_ready(d);
}

void rendered_cb(UiDisplay*, void* ctx) {
    ((FlushLog*)ctx)->rendered++;
}

} // namespace

// Walks the flush contract: one render and one flush, a pending flush that blocks the next render,
// the render after flush_ready, and an idle tick with nothing invalidated.
TEST_F(UiKitTest, FlushGetsTheWholeBufferAndTheNextRenderWaitsForIt) {
    FlushLog log;
    // Leaves the flush pending so the second render_at finds the display still flushing.
    log.ready_at_once = false;
    ui_display_set_flush_callback(front, flush_cb, &log);
    ui_display_set_rendered_callback(front, rendered_cb, &log);
    render_at(0);
    EXPECT_EQ(log.flushes, 1);
    EXPECT_EQ(log.rendered, 1);
    // The whole Rgb888 frame of the front display: 3456 bytes at 3 bytes per pixel is 1152 pixels.
    EXPECT_EQ(log.size, 3456u);
    EXPECT_EQ(log.buffer, front_buf);
    // Stays true because the callback did not call ui_display_flush_ready.
    EXPECT_TRUE(ui_display_is_flushing(front));
    UiObj* o = ui_obj_create(ui_display_get_screen_active(front));
    ui_obj_set_size(o, 3, 3);
    ui_obj_set_style_bg_opa(o, 255, UiPartMain);
    // The new object invalidates the display, but no render happens while the flush is pending, so
    // the frame still holds the previous picture at (0, 0).
    render_at(8);
    EXPECT_EQ(log.flushes, 1); // still flushing: the frame is left alone
    EXPECT_EQ(front_hex(0, 0), 0u);
    ui_display_flush_ready(front);
    // After flush_ready the invalid display renders, and the 3x3 object now covers pixel (0, 0).
    render_at(16);
    EXPECT_EQ(log.flushes, 2);
    EXPECT_EQ(front_hex(0, 0), 0xFFFFFFu);
    // Nothing changed: no render, no flush.
    ui_display_flush_ready(front);
    // The display is not invalid, so this tick neither renders nor flushes and the render count
    // stays at two.
    render_at(24);
    EXPECT_EQ(log.flushes, 2);
    EXPECT_EQ(ui_display_get_render_count(front), 2u);
    size_t size;
    // The back display is L8 and 160 x 80, so its buffer is 160 * 80 * 1 = 12800 bytes.
    EXPECT_EQ(ui_display_get_buffer(back, &size), back_buf);
    EXPECT_EQ(size, 12800u);
}

namespace {

// A subclass object: UiObj comes first so a UiObj* can be cast to Counter*, and the class reports
// sizeof(Counter) so the extra field has room.
struct Counter {
    UiObj obj;
    int value;
};

// Globals because the creation hook gets only a void* context; the hook adds the context into one
// and copies the counter's field into the other.
int g_style_calls;
int g_value_seen;

void counter_constructor(UiObj* obj) {
    ((Counter*)obj)->value = 42;
}

// Adds its context as an integer, so each display's hook leaves a distinct trace in the sum.
void created_hook(UiObj* obj, void* ctx) {
    // Runs after construction: a subclass is complete when its style callback runs.
    g_style_calls += (int)(intptr_t)ctx;
    // Reads the subclass field only for the counter class; seeing 42 here proves the constructor
    // had already run.
    if(obj->klass->name && std::string(obj->klass->name) == "counter") g_value_seen = ((Counter*)obj)->value;
}

// Derives from ui_obj_class with only a constructor; the remaining callback slots are null.
const UiObjClass counter_class = {
    &ui_obj_class, "counter", sizeof(Counter), counter_constructor, nullptr, nullptr, nullptr, nullptr, nullptr};

} // namespace

TEST_F(UiKitTest, CreationHookRunsAfterConstructionWithTheDisplay) {
    g_style_calls = 0;
    g_value_seen = 0;
    // Contexts 1 and 100 let the later sum 101 show that each display's hook ran exactly once for
    // its own object.
    ui_display_set_obj_created_callback(front, created_hook, (void*)1);
    ui_display_set_obj_created_callback(back, created_hook, (void*)100);
    UiObj* f = ui_obj_class_create_obj(&counter_class, ui_display_get_screen_active(front));
    EXPECT_EQ(g_value_seen, 42);
    UiObj* b = ui_obj_class_create_obj(&counter_class, ui_display_get_screen_active(back));
    EXPECT_EQ(g_style_calls, 101);
    EXPECT_EQ(ui_obj_get_display(f), front);
    // A child of the back object inherits its display.
    EXPECT_EQ(ui_obj_get_display(ui_obj_create(b)), back);
    EXPECT_TRUE(ui_obj_has_class(f, &ui_obj_class));
    EXPECT_FALSE(ui_obj_has_class(f, &ui_label_class));
}

TEST_F(UiKitTest, DeletionFreesTheSubtreeAndReportsIt) {
    // Static so the captureless delete lambda can reach it without a capture.
    static std::vector<std::string> deleted;
    deleted.clear();
    UiObj* root = ui_obj_create(ui_display_get_screen_active(back));
    for(int i = 0; i < 3; i++) {
        UiObj* c = ui_label_create(root);
        ui_label_set_text_fmt(c, "child %d", i);
        ui_obj_add_event_cb(
            c, [](UiEvent* e) { deleted.push_back(ui_label_get_text(e->target)); }, UiEventDelete, nullptr);
        // Each label gets a child of its own, so deleting a label also deletes a grandchild of
        // root.
        ui_obj_create(c);
    }
    EXPECT_EQ(ui_obj_get_child_count(root), 3u);
    UiObj* middle = ui_obj_get_child(root, 1);
    // Deleting the middle label fires its delete event ("child 1") and removes it from root's
    // children.
    ui_obj_delete(middle);
    EXPECT_EQ(ui_obj_get_child_count(root), 2u);
    EXPECT_FALSE(ui_obj_is_valid(middle));
    ui_obj_delete(root);
    // The two remaining labels report when root goes, giving three names in all: deletion of a
    // parent reaches every descendant.
    EXPECT_EQ(deleted.size(), 3u);
    EXPECT_EQ(ui_obj_get_child_count(ui_display_get_screen_active(back)), 0u);
    // Renders once more so a frame is drawn after the subtree has gone.
    render();
}

TEST_F(UiKitTest, SnapshotBlurAndDim) {
    UiObj* o = ui_obj_create(ui_display_get_screen_active(front));
    ui_obj_set_size(o, 1, 1);
    ui_obj_set_pos(o, 5, 5);
    ui_obj_set_style_bg_opa(o, 255, UiPartMain);
    ui_obj_set_style_bg_color(o, ui_color_hex(0x909090), UiPartMain);
    render();
    UiImageDsc snap;
    ASSERT_TRUE(ui_snapshot_display(front, &snap));
    EXPECT_EQ(snap.format, UiColorFormatRgb888);
    EXPECT_EQ(0, memcmp(snap.data, front_buf, sizeof(front_buf)));
    UiImageDsc blurred = snap;
    // With 127 one pass is done: a 3x3 box average in which the single lit pixel adds 0x90 / 9 =
    // 16 to each of its nine neighbours.
    ui_image_blur(&blurred, 127); // one pass: the single pixel spreads over its 3x3
    UiColor c;
    UiOpa a;
    ui_image_get_px(&blurred, 5, 5, &c, &a);
    EXPECT_EQ(c.red, 0x90 / 9);
    ui_image_get_px(&blurred, 4, 6, &c, &a);
    EXPECT_EQ(c.red, 0x90 / 9);
    // Column 3 is two pixels from the lit one, outside the 3x3 box, so it stays black.
    ui_image_get_px(&blurred, 3, 5, &c, &a);
    EXPECT_EQ(c.red, 0);
    // Dimming by 255 brings every pixel to black.
    ui_image_dim(&blurred, 255);
    ui_image_get_px(&blurred, 5, 5, &c, &a);
    EXPECT_EQ(c.red, 0);
    ui_image_dsc_free(&snap);
    // Edge pixels average only the neighbours that exist: a flat picture stays flat.
    uint8_t flat[3 * 3] = {100, 100, 100, 100, 100, 100, 100, 100, 100};
    // An L8 descriptor over the local array, so blur and dim work in place on `flat`.
    UiImageDsc f = {UiColorFormatL8, 3, 3, 3, flat, 9};
    ui_image_blur(&f, 255);
    for(uint8_t v : flat) EXPECT_EQ(v, 100);
    // Dimming by 51 keeps 255 - 51 = 204 parts of 255: 100 * 204 / 255 = 80.
    ui_image_dim(&f, 51);
    EXPECT_EQ(flat[0], 80);
    // 126 is under the 127 needed for one pass, so the centre pixel keeps 80.
    ui_image_blur(&f, 126); // below one pass: unchanged
    EXPECT_EQ(flat[4], 80);

    // An object snapshot: the object and its children in Argb8888, shown as an image.
    UiObj* child = ui_obj_create(o);
    (void)child;
    UiImageDsc os;
    ASSERT_TRUE(ui_snapshot_obj(o, &os));
    // The snapshot has the size of the object, 1 x 1; the child adds nothing to it.
    EXPECT_EQ(os.width, 1);
    ui_image_get_px(&os, 0, 0, &c, &a);
    EXPECT_EQ(a, 255);
    EXPECT_EQ(ui_color_to_hex(c), 0x909090u);
    ui_image_dsc_free(&os);
}

TEST_F(UiKitTest, PngDumpOfBothDisplays) {
    UiObj* l = ui_label_create(ui_display_get_screen_active(back));
    ui_obj_set_style_text_color(l, ui_color_hex(0xFFFFFF), UiPartMain);
    ui_label_set_text(l, "Back");
    render();
    test::TempDir dir("ui_kit_dump_");
    // Writes each display's frame as a PNG into a temporary directory.
    ASSERT_TRUE(ui_display_dump_png(back, (dir / "back.png").c_str()));
    ASSERT_TRUE(ui_display_dump_png(front, (dir / "front.png").c_str()));
    FILE* f = fopen((dir / "back.png").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> bytes;
    int ch;
    while((ch = fgetc(f)) != EOF) bytes.push_back((uint8_t)ch);
    fclose(f);
    UiImageDsc d;
    // Reads the file back byte by byte and decodes it, so the pixels written can be checked
    // against what the display holds.
    ASSERT_TRUE(ui_image_decode(bytes.data(), (uint32_t)bytes.size(), "dump", &d));
    EXPECT_EQ(d.width, 160);
    EXPECT_EQ(d.height, 80);
    for(int y = 0; y < 80; y++) {
        for(int x = 0; x < 160; x++) {
            UiColor c;
            UiOpa a;
            ui_image_get_px(&d, x, y, &c, &a);
            // Checks every pixel of the decoded back display against the back frame through
            // back_px.
            ASSERT_EQ(c.red, back_px(x, y));
        }
    }
    ui_image_dsc_free(&d);
    // A path in a directory that does not exist makes the dump fail with false.
    EXPECT_FALSE(ui_display_dump_png(back, "/nonexistent-dir/x.png"));
}

TEST_F(UiKitTest, TickCallbackDrivesTime) {
    static uint32_t now;
    now = 500;
    ui_set_tick_callback([](void*) { return now; }, nullptr);
    EXPECT_EQ(ui_tick_get(), 500u);
    // Just before the 32-bit tick wraps; 0xFFFFFFF0 to 0x10 is 0x10 + 0x10 = 0x20 ticks.
    now = 0xFFFFFFF0u;
    uint32_t since = ui_tick_get();
    now = 0x10;
    EXPECT_EQ(ui_tick_elaps(since), 0x20u); // wraps
    ui_set_tick_callback(nullptr, nullptr);
}

TEST_F(UiKitTest, GoldenBusyFrontAndBackScenes) {
    // Front: text scrolling over an image with a gradient; back: a list of rows with icons.
    static uint8_t stripes[8 * 16 * 3];
    // Builds an 8 x 16 Rgb888 image in b, g, r order: blue rises with x (0..210), green with y
    // (0..240), red is fixed.
    for(int y = 0; y < 16; y++)
        for(int x = 0; x < 8; x++) {
            uint8_t* p = stripes + (y * 8 + x) * 3;
            p[0] = (uint8_t)(x * 30);
            p[1] = (uint8_t)(y * 16);
            p[2] = 0x40;
        }
    // The stride is 8 pixels * 3 bytes = 24.
    static UiImageDsc stripe_img = {UiColorFormatRgb888, 8, 16, 24, stripes, sizeof(stripes)};
    static UiGradient fade = {{{ui_color_hex(0x000000), 0, 0}, {ui_color_hex(0x000000), 200, 255}}, 2, UiGradDirHor};
    // The front scene's text holds a multibyte UTF-8 sequence as well as ASCII.
    bench_scenes_build_front(front, &stripe_img, &fade, "FOCUS 25:00 \xE2\x96\xB6 Deep work until lunch");

    static const uint8_t icon_px[7 * 7] = {0, 255, 255, 255, 255, 255, 0, 255, 0, 0, 0, 0, 0, 255, 255, 0, 255, 255,
        255, 0, 255, 255, 0, 255, 0, 255, 0, 255, 255, 0, 255, 255, 255, 0, 255, 255, 0, 0, 0, 0, 0, 255, 0, 255, 255,
        255, 255, 255, 0};
    // An A8 icon: alpha only, drawn in the recolour colours given in the look below.
    static UiImageDsc icon = {UiColorFormatA8, 7, 7, 7, icon_px, sizeof(icon_px)};
    const BenchListLook look = {
        .icon = &icon,
        .highlighted_row = 1,
        .icon_recolor = 0x888888,
        .highlighted_icon_recolor = 0xFFFFFF,
        .highlighted_text_white = true,
    };
    bench_scenes_build_list(back, &look);
    // The first render starts the scene at tick 0; the second at 2000 lets the scrolling text move
    // before both frames are compared with their golden images.
    render_at(0);
    render_at(2000);
    expect_golden(front, "busy_front_2000ms");
    expect_golden(back, "busy_back_list");
}

TEST_F(UiKitTest, MisuseEndsInTheFatalHook) {
    // A label call on a plain object is a broken invariant, not a silent no-op.
    UiObj* plain = ui_obj_create(ui_display_get_screen_active(front));
    // EXPECT_DEATH runs the block in a child process; the fatal hook prints its message and
    // aborts, and the regex requires the message to name ui_label_class.
    EXPECT_DEATH(
        {
            ui_set_fatal_callback([](const char* what) {
                fprintf(stderr, "hooked: %s\n", what);
                abort();
            });
            ui_label_set_text(plain, "x");
        },
        "hooked: .*ui_label_class");
}
