// The GUI service on the test clock with fake display services, fake widgets and
// its own key channel: key routing through the layers, styling per display, the
// layer roots, frames handed to the display services, and the kit's log lines.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "gui/gui_internal.h"
#include "test_support/log_capture.h"
#include "test_support/service_harness.h"

namespace {

// What the fakes saw, in order; written on the GUI thread, read by the test.
std::mutex trace_mutex;
std::string trace;

// Appends a name to the space-separated trace under the mutex; fakes call it from the GUI thread.
void note(const char* name) {
    std::lock_guard<std::mutex> lock(trace_mutex);
    if(!trace.empty()) trace += ' ';
    trace += name;
}

// Returns and clears the trace, so each check sees only what happened since the last one; SetUp
// calls it to drop anything left by an earlier test.
std::string take_trace() {
    std::lock_guard<std::mutex> lock(trace_mutex);
    std::string text = trace;
    trace.clear();
    return text;
}

// The kit object comes first, so a UiObj pointer from the kit can be cast to FakeWidget and back.
struct FakeWidget {
    UiObj base;
    const char* name;
    bool consumes;
    int styled_as; // -1 until styled
};

// Sets defaults when the kit builds the object; fake_widget_create then fills in name and
// consumes.
void fake_widget_construct(UiObj* obj) {
    FakeWidget* widget = (FakeWidget*)obj;
    widget->name = "";
    widget->consumes = false;
    widget->styled_as = -1;
}

// Derives from the base object class with the size of FakeWidget, so the kit allocates room for
// the extra fields.
const UiObjClass fake_widget_class = {&ui_obj_class, "fake_widget", sizeof(FakeWidget), fake_widget_construct, nullptr,
    nullptr, nullptr, nullptr, nullptr};

// Only fake_widget_class objects count as widgets; input records the widget's name and returns its
// consumes flag; style stores the display id so tests can check which look was applied.
const GuiWidgetOps fake_widget_ops = {
    [](const UiObj* obj) { return ui_obj_has_class(obj, &fake_widget_class); },
    [](UiObj* obj, const InputEvent*) {
        FakeWidget* widget = (FakeWidget*)obj;
        note(widget->name);
        return widget->consumes;
    },
    [](UiObj* obj, GuiDisplayId display_id) { ((FakeWidget*)obj)->styled_as = display_id; },
};

FakeWidget* fake_widget_create(UiObj* parent, const char* name, bool consumes) {
    FakeWidget* widget = (FakeWidget*)ui_obj_class_create_obj(&fake_widget_class, parent);
    widget->name = name;
    widget->consumes = consumes;
    return widget;
}

// Handlers are told apart by their function, so each slot is its own function.
struct HandlerSlot {
    const char* name;
    bool consumes;
};

// Each instantiation is a distinct function, so up to four handlers can be in the lists at once
// and removed one by one; the context supplies the name and the result.
template <int N> bool handler(const InputEvent*, void* context) {
    HandlerSlot* slot = (HandlerSlot*)context;
    note(slot->name);
    return slot->consumes;
}

constexpr GuiInputCallback kHandlers[] = {handler<0>, handler<1>, handler<2>, handler<3>};

// Copies of every frame each sink received, in order, plus the address of the last front frame,
// which shows whether the sink got the GUI's own buffer.
struct Frames {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> front;
    std::vector<std::vector<uint8_t>> back;
    const uint8_t* front_pointer = nullptr;
};

class GuiTest : public testing::Test {
protected:
    // Runs the whole service on a harness thread: the lambda builds the GUI with both fake sinks,
    // the test's key channel and the fake widget ops, signals ready, runs the loop until TearDown
    // stops it, then frees the GUI on that same thread. SetUp returns only after settle succeeds.
    void SetUp() override {
        take_trace();
        input_events = mivo_pubsub_alloc();
        ASSERT_TRUE(harness.start("Gui", "gui", 8192, [this] {
            GuiConfig config = {};
            config.front_draw = [](const uint8_t* frame, void* context) {
                Frames* sink = (Frames*)context;
                std::lock_guard<std::mutex> lock(sink->mutex);
                sink->front.emplace_back(frame, frame + GUI_FRONT_FRAME_SIZE);
                sink->front_pointer = frame;
            };
            config.front_context = &frames;
            config.back_draw = [](const uint8_t* frame, void* context) {
                Frames* sink = (Frames*)context;
                std::lock_guard<std::mutex> lock(sink->mutex);
                sink->back.emplace_back(frame, frame + GUI_BACK_FRAME_SIZE);
            };
            config.back_context = &frames;
            config.input_events = input_events;
            config.widget_ops = &fake_widget_ops;
            gui = gui_alloc(&config);
            harness.ready();
            gui_run(gui);
            gui_free(gui);
        }));
        ASSERT_TRUE(harness.settle());
    }

    // Stops the loop so the service thread can free the GUI and end; the channel is freed only
    // after join, because the GUI stays subscribed until then.
    void TearDown() override {
        gui_stop(gui);
        harness.join();
        mivo_pubsub_free(input_events);
    }

    // Publishes one short press and waits for settle, so the handlers have run before the trace is
    // read.
    void press(InputKey key) {
        InputEvent event = {(uint8_t)key, InputTypeShort, 0, 1};
        mivo_pubsub_publish(input_events, &event);
        ASSERT_TRUE(harness.settle());
    }

    UiObj* root(GuiLayerId layer, GuiDisplayId display) {
        return gui_layer_get_root_widget(gui_get_layer(gui, layer), display);
    }

    test::ServiceHarness harness;
    MivoPubSub* input_events = nullptr;
    Gui* gui = nullptr;
    Frames frames;
};

enum class Kind { WidgetFront, WidgetBack, PlainFront, Handler };

struct Item {
    GuiLayerId layer;
    Kind kind;
    const char* name;
    bool consumes;
};

struct RoutingCase {
    const char* what;
    std::vector<Item> items; // in the order they are added
    const char* trace;
};

TEST_F(GuiTest, KeysTravelTheLayersUntilOneConsumes) {
    // Routing as the expected traces show: layers run from System to Bottom, and within a layer
    // the front-root widgets come before the back-root widgets, both before the handlers, and
    // newer handlers before older ones. A consumed key still reaches the rest of its own layer but
    // no later layer.
    const RoutingCase cases[] = {
        {"a consuming System widget keeps the key from Main's handlers",
            {{GuiLayerIdSystem, Kind::WidgetFront, "system_widget", true},
                {GuiLayerIdMain, Kind::Handler, "main_handler", true}},
            "system_widget"},
        {"both handlers of a layer run though the first consumes; the next layer does not",
            {{GuiLayerIdTop, Kind::Handler, "older", false}, {GuiLayerIdTop, Kind::Handler, "newer", true},
                {GuiLayerIdMain, Kind::Handler, "main_handler", true}},
            "newer older"},
        {"an unconsumed key visits System to Bottom, widgets front then back, then handlers",
            {{GuiLayerIdBottom, Kind::Handler, "bottom_handler", false},
                {GuiLayerIdMain, Kind::WidgetBack, "main_back", false},
                {GuiLayerIdMain, Kind::WidgetFront, "main_front", false},
                {GuiLayerIdMain, Kind::Handler, "main_handler", false},
                {GuiLayerIdTop, Kind::Handler, "top_handler", false},
                {GuiLayerIdSystem, Kind::WidgetBack, "system_back", false}},
            "system_back top_handler main_front main_back main_handler bottom_handler"},
        {"every widget under both roots gets the key, then the layer's handlers are skipped",
            {{GuiLayerIdMain, Kind::WidgetFront, "front_1", true},
                {GuiLayerIdMain, Kind::WidgetFront, "front_2", false},
                {GuiLayerIdMain, Kind::WidgetBack, "back_1", false},
                {GuiLayerIdMain, Kind::Handler, "main_handler", false},
                {GuiLayerIdBottom, Kind::Handler, "bottom_handler", false}},
            "front_1 front_2 back_1"},
        {"plain objects are not widgets and get nothing",
            {{GuiLayerIdSystem, Kind::PlainFront, "plain", false}, {GuiLayerIdSystem, Kind::Handler, "handler", true},
                {GuiLayerIdTop, Kind::Handler, "top_handler", true}},
            "handler"},
    };
    // Each case builds its items under the lock, presses OK once, compares the trace and then
    // removes everything it added.
    for(const RoutingCase& c : cases) {
        std::vector<UiObj*> objects;
        std::vector<std::pair<GuiLayer*, GuiInputCallback>> handlers;
        // Sized before any handler is added, so the context pointers into it stay valid for the
        // whole case.
        std::vector<HandlerSlot> slots(c.items.size());
        gui_lock(gui);
        for(size_t i = 0; i < c.items.size(); i++) {
            const Item& item = c.items[i];
            GuiLayer* layer = gui_get_layer(gui, item.layer);
            switch(item.kind) {
            case Kind::WidgetFront:
            case Kind::WidgetBack: {
                GuiDisplayId id = item.kind == Kind::WidgetFront ? GuiDisplayIdFront : GuiDisplayIdBack;
                objects.push_back(&fake_widget_create(root(item.layer, id), item.name, item.consumes)->base);
                break;
            }
            case Kind::PlainFront:
                objects.push_back(ui_obj_create(root(item.layer, GuiDisplayIdFront)));
                break;
            case Kind::Handler:
                slots[i] = {item.name, item.consumes};
                // handlers.size() counts the handlers already added in this case, so each gets its
                // own kHandlers entry; no case adds more than three.
                gui_layer_add_input_callback(layer, kHandlers[handlers.size()], &slots[i]);
                handlers.emplace_back(layer, kHandlers[handlers.size()]);
                break;
            }
        }
        gui_unlock(gui);
        press(InputKeyOk);
        EXPECT_EQ(take_trace(), c.trace) << c.what;
        gui_lock(gui);
        // Deleting the objects and removing the handlers leaves every layer empty for the next
        // case.
        for(UiObj* obj : objects) ui_obj_delete(obj);
        for(auto& [layer, callback] : handlers) gui_layer_remove_input_callback(layer, callback);
        gui_unlock(gui);
    }
}

HandlerSlot self_removing = {"self_removing", false};
Gui* self_removing_gui = nullptr;

// Removes its own entry while the GUI is walking Main's handler list, and returns false so the
// walk goes on.
bool remove_myself(const InputEvent*, void* context) {
    note(((HandlerSlot*)context)->name);
    gui_layer_remove_input_callback(gui_get_layer(self_removing_gui, GuiLayerIdMain), remove_myself);
    return false;
}

// Handlers go to the head, so Main's list is second, remove_myself, first; after removing first
// and a callback never added, second and remove_myself remain. The first press reaches both, and
// remove_myself takes itself out, so the second press reaches only second.
TEST_F(GuiTest, RemovedHandlersGetNoKeys) {
    HandlerSlot first = {"first", false};
    HandlerSlot second = {"second", false};
    GuiLayer* main = gui_get_layer(gui, GuiLayerIdMain);
    self_removing_gui = gui;
    gui_layer_add_input_callback(main, kHandlers[0], &first);
    gui_layer_add_input_callback(main, remove_myself, &self_removing);
    gui_layer_add_input_callback(main, kHandlers[1], &second);
    gui_layer_remove_input_callback(main, kHandlers[0]);
    gui_layer_remove_input_callback(main, kHandlers[2]); // never added: nothing happens
    press(InputKeyUp);
    EXPECT_EQ(take_trace(), "second self_removing");
    press(InputKeyUp);
    EXPECT_EQ(take_trace(), "second");
    gui_layer_remove_input_callback(main, kHandlers[1]);
}

// Holding the lock keeps the GUI from taking keys, so 20 publishes meet a 16-entry queue; each
// publish must still return, and after unlock exactly 16 keys reach the handler and one log line
// reports the drops.
TEST_F(GuiTest, AFullKeyQueueDropsKeysInsteadOfBlockingTheSender) {
    // Regression: the channel callback waited without limit for queue space, so a
    // GUI busy under its lock stalled the input service and every key user.
    HandlerSlot slot = {"k", false};
    gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdMain), kHandlers[0], &slot);
    test::LogCapture log;
    gui_lock(gui); // the GUI thread wakes for the first key and waits for the lock
    for(int i = 0; i < (int)GUI_INPUT_QUEUE_SIZE + 4; i++) {
        InputEvent event = {InputKeyDown, InputTypeShort, 0, (uint32_t)i};
        mivo_pubsub_publish(input_events, &event); // returns although nobody takes keys
    }
    gui_unlock(gui);
    ASSERT_TRUE(harness.settle());
    std::string seen = take_trace();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 'k'), (long)GUI_INPUT_QUEUE_SIZE);
    EXPECT_EQ(log.count("dropping keys"), 1u); // once per run of drops
    gui_layer_remove_input_callback(gui_get_layer(gui, GuiLayerIdMain), kHandlers[0]);
}

// Each widget gets the look of the display whose root it sits under, even with a plain container
// between them.
TEST_F(GuiTest, AWidgetTakesTheLookOfTheDisplayItWasCreatedOn) {
    gui_lock(gui);
    FakeWidget* back_main = fake_widget_create(root(GuiLayerIdMain, GuiDisplayIdBack), "", false);
    FakeWidget* front_system = fake_widget_create(root(GuiLayerIdSystem, GuiDisplayIdFront), "", false);
    // Deep in a plain container on the back Top layer.
    UiObj* container = ui_obj_create(root(GuiLayerIdTop, GuiDisplayIdBack));
    FakeWidget* nested = fake_widget_create(container, "", false);
    EXPECT_EQ(back_main->styled_as, GuiDisplayIdBack);
    EXPECT_EQ(front_system->styled_as, GuiDisplayIdFront);
    EXPECT_EQ(nested->styled_as, GuiDisplayIdBack);
    ui_obj_delete(&back_main->base);
    ui_obj_delete(&front_system->base);
    ui_obj_delete(container);
    gui_unlock(gui);
}

// Text colour of a Main object for each display and state as the themes set it, then the inverted
// style's own background and text colours.
TEST_F(GuiTest, ThemesGiveTextColoursPerDisplayAndState) {
    struct Case {
        GuiDisplayId display;
        uint16_t state;
        uint32_t text;
    } cases[] = {
        {GuiDisplayIdFront, UiStateDefault, 0x666666},
        {GuiDisplayIdFront, UiStateFocused, 0xFFFFFF},
        {GuiDisplayIdFront, UiStateDisabled, 0x666666}, // the front has no disabled look
        {GuiDisplayIdBack, UiStateDefault, 0xAAAAAA},
        {GuiDisplayIdBack, UiStateFocused, 0xFFFFFF},
        {GuiDisplayIdBack, UiStateDisabled, 0x444444},
    };
    gui_lock(gui);
    for(const Case& c : cases) {
        UiObj* obj = ui_obj_create(root(GuiLayerIdMain, c.display));
        ui_obj_add_state(obj, c.state);
        UiStyleValue value = ui_obj_get_style_prop(obj, UiPartMain, UiStylePropTextColor);
        EXPECT_EQ(ui_color_to_hex(value.color), c.text) << "display " << c.display << " state " << c.state;
        ui_obj_delete(obj);
    }
    UiStyleValue bg;
    ASSERT_TRUE(ui_style_get_prop(gui_get_inverted_style(gui), UiStylePropBgColor, &bg));
    EXPECT_EQ(ui_color_to_hex(bg.color), 0xFFFFFFu);
    UiStyleValue text;
    ASSERT_TRUE(ui_style_get_prop(gui_get_inverted_style(gui), UiStylePropTextColor, &text));
    EXPECT_EQ(ui_color_to_hex(text.color), 0u);
    gui_unlock(gui);
}

// Fault: alpha-only icons were drawn in the kit's default black on the black back
// display, so every back icon from the card was invisible.
TEST_F(GuiTest, AlphaOnlyIconsShowWhiteAndInvertBlack) {
    // An alpha-only icon whose four bytes are all 255, fully opaque.
    static const uint8_t opaque[4] = {255, 255, 255, 255};
    static const UiImageDsc icon = {UiColorFormatA8, 2, 2, 2, opaque, sizeof(opaque)};
    gui_lock(gui);
    // The plain icon at the top left of back Main must show white: back[0] and back[GUI_BACK_WIDTH
    // + 1] are its pixels at (0,0) and (1,1).
    UiObj* plain = ui_image_create(root(GuiLayerIdMain, GuiDisplayIdBack));
    ui_image_set_src_dsc(plain, &icon);
    // A 4 x 4 row at column 10 with the inverted style gives a white ground; its icon at the row's
    // corner must be black at column 10, while column 13, inside the row but past the icon, stays
    // white.
    UiObj* row = ui_obj_create(root(GuiLayerIdMain, GuiDisplayIdBack));
    ui_obj_set_pos(row, 10, 0);
    ui_obj_set_size(row, 4, 4);
    ui_obj_add_style(row, gui_get_inverted_style(gui), UiStateDefault);
    UiObj* inverted = ui_image_create(row);
    ui_image_set_src_dsc(inverted, &icon);
    ui_obj_add_style(inverted, gui_get_inverted_style(gui), UiStateDefault);
    gui_unlock(gui);
    // One tick of the test clock lets the GUI render; the buffer is read only after settle
    // succeeds, under the lock.
    ASSERT_TRUE(harness.advance(GUI_TICK_MS));
    ASSERT_TRUE(harness.settle());
    gui_lock(gui);
    const uint8_t* back = gui_display_get_frame_buffer(gui, GuiDisplayIdBack);
    EXPECT_EQ(back[0], 255);
    EXPECT_EQ(back[GUI_BACK_WIDTH + 1], 255);
    EXPECT_EQ(back[10], 0); // black icon on the inverted row's white
    EXPECT_EQ(back[13], 255);
    gui_unlock(gui);
}

// The System, Top and Bottom roots are the kit display's own layers and front Main is the active
// screen, while back Main is a child of the back screen spanning columns 0 to 147, which is 160
// minus the 12 status-bar columns. No root may scroll.
TEST_F(GuiTest, LayerRootsAndTheNarrowBackMain) {
    gui_lock(gui);
    UiDisplay* front = gui_get_ui_display(gui, GuiDisplayIdFront);
    UiDisplay* back = gui_get_ui_display(gui, GuiDisplayIdBack);
    EXPECT_EQ(root(GuiLayerIdSystem, GuiDisplayIdFront), ui_display_get_layer_sys(front));
    EXPECT_EQ(root(GuiLayerIdTop, GuiDisplayIdBack), ui_display_get_layer_top(back));
    EXPECT_EQ(root(GuiLayerIdBottom, GuiDisplayIdFront), ui_display_get_layer_bottom(front));
    EXPECT_EQ(root(GuiLayerIdMain, GuiDisplayIdFront), ui_display_get_screen_active(front));
    UiObj* back_main = root(GuiLayerIdMain, GuiDisplayIdBack);
    EXPECT_EQ(ui_obj_get_parent(back_main), ui_display_get_screen_active(back));
    ui_obj_update_layout(back_main);
    UiArea area;
    ui_obj_get_coords(back_main, &area);
    EXPECT_EQ(area.x1, 0);
    EXPECT_EQ(area.y1, 0);
    EXPECT_EQ(area.x2, 147); // the last 12 columns are the status bar's
    EXPECT_EQ(area.y2, 79);
    for(int layer = GuiLayerIdSystem; layer < GuiLayerIdCount; layer++) {
        for(int display = 0; display < GuiDisplayIdCount; display++) {
            EXPECT_FALSE(ui_obj_has_flag(root((GuiLayerId)layer, (GuiDisplayId)display), UiObjFlagScrollable));
        }
    }
    gui_unlock(gui);
}

// A full-screen front fill and a bar in the back status column are rendered in one tick; the last
// frame each sink copied must equal the current draw buffer, and the front sink must have been
// handed that buffer itself.
TEST_F(GuiTest, RenderedFramesGoToTheDisplayServices) {
    gui_lock(gui);
    UiObj* fill = ui_obj_create(root(GuiLayerIdMain, GuiDisplayIdFront));
    ui_obj_set_size(fill, GUI_FRONT_WIDTH, GUI_FRONT_HEIGHT);
    ui_obj_set_style_bg_color(fill, ui_color_make(0x10, 0x20, 0x30), UiPartMain);
    ui_obj_set_style_bg_opa(fill, UI_OPA_COVER, UiPartMain);
    UiObj* bar = ui_obj_create(root(GuiLayerIdSystem, GuiDisplayIdBack));
    ui_obj_set_pos(bar, 150, 0); // in the status bar column, outside back Main
    ui_obj_set_size(bar, 10, GUI_BACK_HEIGHT);
    ui_obj_set_style_bg_color(bar, ui_color_white(), UiPartMain);
    ui_obj_set_style_bg_opa(bar, UI_OPA_COVER, UiPartMain);
    gui_unlock(gui);
    ASSERT_TRUE(harness.advance(GUI_TICK_MS));
    ASSERT_TRUE(harness.settle());

    gui_lock(gui);
    std::vector<uint8_t> front_buffer(gui_display_get_frame_buffer(gui, GuiDisplayIdFront),
        gui_display_get_frame_buffer(gui, GuiDisplayIdFront) + GUI_FRONT_FRAME_SIZE);
    std::vector<uint8_t> back_buffer(gui_display_get_frame_buffer(gui, GuiDisplayIdBack),
        gui_display_get_frame_buffer(gui, GuiDisplayIdBack) + GUI_BACK_FRAME_SIZE);
    gui_unlock(gui);
    std::lock_guard<std::mutex> lock(frames.mutex);
    ASSERT_FALSE(frames.front.empty());
    ASSERT_FALSE(frames.back.empty());
    EXPECT_EQ(frames.front_pointer, gui_display_get_frame_buffer(gui, GuiDisplayIdFront));
    EXPECT_EQ(frames.front.back(), front_buffer);
    EXPECT_EQ(frames.back.back(), back_buffer);
    // Blue, green, red, in every pixel of the 72 x 16 frame.
    for(size_t px = 0; px < GUI_FRONT_WIDTH * GUI_FRONT_HEIGHT; px++) {
        ASSERT_EQ(front_buffer[px * 3 + 0], 0x30) << px;
        ASSERT_EQ(front_buffer[px * 3 + 1], 0x20) << px;
        ASSERT_EQ(front_buffer[px * 3 + 2], 0x10) << px;
    }
    // Row 0, column 155 lies inside the bar's columns 150 to 159 and is white; row 79, column 149
    // lies in the status column to the left of the bar and must be 0.
    EXPECT_EQ(back_buffer[155], 255);
    EXPECT_EQ(back_buffer[79 * GUI_BACK_WIDTH + 149], 0);
}

// Kit levels map to the service log under the Gui tag: Trace to D, Info to I, Warn to W, Error to
// E; the capture runs at debug level so the D line is kept.
TEST_F(GuiTest, KitLogLinesAreMappedToTheGuiTag) {
    struct Case {
        UiLogLevel level;
        const char* expect;
    } cases[] = {
        {UiLogLevelTrace, "[D][Gui] \033[0mkit line 0\r\n"},
        {UiLogLevelInfo, "[I][Gui] \033[0mkit line 1\r\n"},
        {UiLogLevelWarn, "[W][Gui] \033[0mkit line 2\r\n"},
        {UiLogLevelError, "[E][Gui] \033[0mkit line 3\r\n"},
    };
    test::LogCapture log(MivoLogLevelDebug);
    gui_lock(gui);
    for(const Case& c : cases) ui_log(c.level, "kit line %d\n", (int)c.level);
    gui_unlock(gui);
    for(const Case& c : cases) EXPECT_TRUE(log.contains(c.expect)) << c.expect << "\n" << log.text();
}

} // namespace
