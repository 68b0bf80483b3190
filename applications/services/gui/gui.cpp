/*
 * Runs the GUI service: it hooks the UI kit to this service's lock, tick, log and crash handlers,
 * builds a front RGB888 display and a back L8 display whose flushes pass the whole draw buffer to
 * the configured draw callbacks, and maps each layer to one root object per display. Keys arrive
 * from a pubsub on the input thread and are copied into a queue without waiting. The event loop
 * drains that queue under the GUI lock, offering each key to the layers in order: first to their
 * widgets, then to their handler lists, until one consumes it. The same loop runs the kit's timers
 * every GUI_TICK_MS.
 */
#include "gui/gui_internal.h"

#include <string.h>

#include "back_display/back_display.h"
#include "front_display/front_display.h"
#include "mivo/core/core.h"

#define TAG "Gui"

namespace {

// One key handler in a layer's singly linked list; gui_layer_add_input_callback keeps each
// callback to one entry per layer.
struct GuiInputItem {
    GuiInputCallback callback;
    void* context;
    GuiInputItem* next;
};

// Per-display state, passed as the context of all three kit callbacks; draw_buffer is the one
// buffer the kit renders into and size is its byte length.
struct GuiDisplay {
    Gui* gui;
    GuiDisplayId id;
    UiDisplay* display;
    uint8_t* draw_buffer;
    size_t size;
};

// Registered by the widget layer before the GUI starts.
const GuiWidgetOps* registered_widget_ops = nullptr;

} // namespace

// root_objs is indexed by GuiDisplayId, so a layer has one root on each display.
struct GuiLayer {
    Gui* gui;
    GuiInputItem* input_list; // newest first; under the GUI lock
    UiObj* root_objs[GuiDisplayIdCount];
};

struct Gui {
    // The kit's single lock: every kit object, the layers' handler lists and the
    // draw buffers. Recursive, since handlers running under it may call gui_lock.
    MivoMutex* lock;
    MivoEventLoop* event_loop;
    MivoMessageQueue* input_queue;
    MivoPubSubSubscription* input_subscription;
    GuiConfig config;
    GuiDisplay displays[GuiDisplayIdCount];
    GuiLayer layers[GuiLayerIdCount];
    bool dropping_keys; // input thread only
};

namespace {

void kit_lock(void* context) {
    gui_lock((Gui*)context);
}

void kit_unlock(void* context) {
    gui_unlock((Gui*)context);
}

uint32_t kit_tick(void* context) {
    (void)context;
    return mivo_get_tick();
}

void kit_fatal(const char* what) {
    mivo_crash(what);
}

// The kit hands over lines without their final newline.
void kit_log(UiLogLevel level, const char* text, void* context) {
    (void)context;
    // Any kit level other than info, warn and error, debug included, is logged as debug.
    MivoLogLevel mapped = level == UiLogLevelInfo    ? MivoLogLevelInfo
                          : level == UiLogLevelWarn  ? MivoLogLevelWarn
                          : level == UiLogLevelError ? MivoLogLevelError
                                                     : MivoLogLevelDebug;
    mivo_log_print_format(mapped, TAG, "%s", text);
}

void flush(UiDisplay* display, const uint8_t* buffer, size_t size, void* context) {
    GuiDisplay* gd = (GuiDisplay*)context;
    // The kit must flush the whole buffer it was given; a different pointer or a partial size
    // stops the firmware here.
    mivo_check(buffer == gd->draw_buffer && size == gd->size);
    const GuiConfig& config = gd->gui->config;
    // front_draw may be null, which drops front frames; back_draw is required by gui_alloc, so it
    // is called without a check.
    if(gd->id == GuiDisplayIdFront) {
        if(config.front_draw) config.front_draw(buffer, config.front_context);
    } else {
        config.back_draw(buffer, config.back_context);
    }
    ui_display_flush_ready(display);
}

void apply_theme(UiObj* obj, void* context) {
    gui_theme_apply(obj, ((GuiDisplay*)context)->id);
}

// A widget takes the look of the display it was created on, whatever module made it.
void on_obj_created(UiObj* obj, void* context) {
    GuiDisplay* gd = (GuiDisplay*)context;
    const GuiWidgetOps* ops = gd->gui->config.widget_ops;
    // widget_ops may be null when no widget layer registered before gui_srv ran; objects are then
    // left with the theme only.
    if(ops && ops->is_widget(obj)) ops->style(obj, gd->id);
}

void create_display(Gui* gui, GuiDisplayId id, UiCoord width, UiCoord height, UiColorFormat format, size_t size) {
    // gd points into the heap-allocated Gui, so the pointer handed to the kit stays valid until
    // gui_free.
    GuiDisplay* gd = &gui->displays[id];
    gd->gui = gui;
    gd->id = id;
    gd->size = size;
    gd->draw_buffer = (uint8_t*)mivo_malloc(size);
    // Zeroed, so anything shown before the first render is black.
    memset(gd->draw_buffer, 0, size);
    gd->display = ui_display_create(width, height, format, gd->draw_buffer, size);
    ui_display_set_bg_color(gd->display, ui_color_black());
    ui_display_set_flush_callback(gd->display, flush, gd);
    ui_display_set_theme(gd->display, apply_theme, gd);
    ui_display_set_obj_created_callback(gd->display, on_obj_created, gd);
}

void create_roots(Gui* gui) {
    for(int id = 0; id < GuiDisplayIdCount; id++) {
        UiDisplay* display = gui->displays[id].display;
        gui->layers[GuiLayerIdSystem].root_objs[id] = ui_display_get_layer_sys(display);
        gui->layers[GuiLayerIdTop].root_objs[id] = ui_display_get_layer_top(display);
        gui->layers[GuiLayerIdBottom].root_objs[id] = ui_display_get_layer_bottom(display);
        // On the back display the main layer is a child of the active screen at (0,0), narrowed by
        // GUI_BACK_STATUS_BAR_WIDTH so the rightmost columns stay outside it; on the front it is
        // the active screen itself.
        UiObj* main = ui_display_get_screen_active(display);
        if(id == GuiDisplayIdBack) {
            main = ui_obj_create(main);
            ui_obj_set_pos(main, 0, 0);
            ui_obj_set_size(main, GUI_BACK_WIDTH - GUI_BACK_STATUS_BAR_WIDTH, GUI_BACK_HEIGHT);
        }
        gui->layers[GuiLayerIdMain].root_objs[id] = main;
    }
    for(GuiLayer& layer : gui->layers) {
        layer.gui = gui;
        // No root scrolls, on any layer or display.
        for(UiObj* root : layer.root_objs) ui_obj_remove_flag(root, UiObjFlagScrollable);
    }
}

// On the input thread: never waits, or a busy GUI would stall every key user.
void on_input_event(const void* message, void* context) {
    Gui* gui = (Gui*)context;
    // Timeout 0: when the queue holds GUI_INPUT_QUEUE_SIZE keys, this one is dropped.
    if(mivo_message_queue_put(gui->input_queue, message, 0) == MivoStatusOk) {
        gui->dropping_keys = false;
    } else if(!gui->dropping_keys) {
        // Warns once per run of drops; the next key that fits clears the flag so a later overflow
        // warns again.
        gui->dropping_keys = true;
        MIVO_LOG_W(TAG, "Key queue full, dropping keys");
    }
}

// Every widget directly under the root gets the event, so front and back lists
// move together; true when any of them consumed it.
bool route_to_widgets(Gui* gui, UiObj* root, const InputEvent* event) {
    const GuiWidgetOps* ops = gui->config.widget_ops;
    if(ops == nullptr) return false;
    bool consumed = false;
    // By index: a widget may delete itself or a sibling while it handles the key.
    for(uint32_t i = 0; i < ui_obj_get_child_count(root); i++) {
        UiObj* child = ui_obj_get_child(root, (int32_t)i);
        if(ops->is_widget(child) && ops->input(child, event)) consumed = true;
    }
    return consumed;
}

bool route_to_layer(Gui* gui, GuiLayer* layer, const InputEvent* event) {
    bool consumed = false;
    // `|=` rather than a short-circuit, so roots on both displays see the key even after one
    // consumed it.
    for(UiObj* root : layer->root_objs) consumed |= route_to_widgets(gui, root, event);
    if(consumed) return true;
    // All handlers see the event; a handler may remove itself while it runs.
    for(GuiInputItem* item = layer->input_list; item != nullptr;) {
        // Taken before the call, because the callback may free its own item.
        GuiInputItem* next = item->next;
        if(item->callback(event, item->context)) consumed = true;
        item = next;
    }
    return consumed;
}

void on_input_queue(void* object, void* context) {
    (void)object;
    Gui* gui = (Gui*)context;
    gui_lock(gui);
    InputEvent event;
    // Drains every queued key in one wakeup, holding the lock for the whole batch.
    while(mivo_message_queue_get(gui->input_queue, &event, 0) == MivoStatusOk) {
        for(GuiLayer& layer : gui->layers) {
            // Layers are tried in GuiLayerId order; the first that consumes the key stops it from
            // reaching later layers.
            if(route_to_layer(gui, &layer, &event)) break;
        }
    }
    gui_unlock(gui);
}

void on_tick(void* context) {
    (void)context;
    ui_timer_handler();
}

void front_draw(const uint8_t frame[GUI_FRONT_FRAME_SIZE], void* context) {
    front_display_draw((FrontDisplay*)context, frame);
}

void back_draw(const uint8_t frame[GUI_BACK_FRAME_SIZE], void* context) {
    back_display_draw((BackDisplaySrv*)context, frame);
}

} // namespace

Gui* gui_alloc(const GuiConfig* config) {
    // front_draw, storage and widget_ops are optional; back_draw and input_events are not.
    mivo_check(config != nullptr && config->back_draw != nullptr && config->input_events != nullptr);
    Gui* gui = (Gui*)mivo_malloc(sizeof(Gui));
    memset(gui, 0, sizeof(*gui));
    gui->config = *config;
    gui->lock = mivo_mutex_alloc(MivoMutexTypeRecursive);
    gui->event_loop = mivo_event_loop_alloc();
    gui->input_queue = mivo_message_queue_alloc(GUI_INPUT_QUEUE_SIZE, sizeof(InputEvent));
    mivo_event_loop_subscribe_message_queue(
        gui->event_loop, gui->input_queue, MivoEventLoopEventIn, on_input_queue, gui);
    mivo_event_loop_tick_set(gui->event_loop, GUI_TICK_MS, on_tick, gui);

    // The kit is set up under the GUI lock, since its lock callbacks point back at this Gui.
    gui_lock(gui);
    ui_init();
    ui_set_fatal_callback(kit_fatal);
    ui_set_log_callback(kit_log, nullptr);
    ui_set_tick_callback(kit_tick, nullptr);
    ui_set_lock_callbacks(kit_lock, kit_unlock, gui);
    if(config->storage) ui_fs_register_driver(GUI_FS_DRIVE_LETTER, gui_fs_driver(config->storage), true);
    create_display(
        gui, GuiDisplayIdFront, GUI_FRONT_WIDTH, GUI_FRONT_HEIGHT, UiColorFormatRgb888, GUI_FRONT_FRAME_SIZE);
    create_display(gui, GuiDisplayIdBack, GUI_BACK_WIDTH, GUI_BACK_HEIGHT, UiColorFormatL8, GUI_BACK_FRAME_SIZE);
    // Objects created without naming a display go to the front one.
    ui_display_set_default(gui->displays[GuiDisplayIdFront].display);
    create_roots(gui);
    gui_unlock(gui);

    // Subscribed last, when the queue and the kit exist, so the first key finds everything in
    // place.
    gui->input_subscription = mivo_pubsub_subscribe(config->input_events, on_input_event, gui);
    return gui;
}

void gui_run(Gui* gui) {
    mivo_event_loop_run(gui->event_loop);
}

void gui_stop(Gui* gui) {
    mivo_event_loop_stop(gui->event_loop);
}

void gui_free(Gui* gui) {
    // Unsubscribes before anything is freed, then deinits the kit before freeing the buffers it
    // drew into.
    mivo_pubsub_unsubscribe(gui->config.input_events, gui->input_subscription);
    gui_lock(gui);
    ui_deinit();
    for(GuiLayer& layer : gui->layers) {
        while(layer.input_list) {
            GuiInputItem* next = layer.input_list->next;
            mivo_free(layer.input_list);
            layer.input_list = next;
        }
    }
    gui_unlock(gui);
    for(GuiDisplay& gd : gui->displays) mivo_free(gd.draw_buffer);
    // The queue is unsubscribed from the loop before either is freed.
    mivo_event_loop_unsubscribe(gui->event_loop, gui->input_queue);
    mivo_event_loop_free(gui->event_loop);
    mivo_message_queue_free(gui->input_queue);
    mivo_mutex_free(gui->lock);
    mivo_free(gui);
}

UiDisplay* gui_get_ui_display(Gui* gui, GuiDisplayId display_id) {
    mivo_check(display_id < GuiDisplayIdCount);
    return gui->displays[display_id].display;
}

void gui_lock(Gui* gui) {
    // Waits forever; a failed acquire or release stops the firmware. Being recursive, each
    // gui_lock needs its own gui_unlock.
    mivo_check(mivo_mutex_acquire(gui->lock, MivoWaitForever) == MivoStatusOk);
}

void gui_unlock(Gui* gui) {
    mivo_check(mivo_mutex_release(gui->lock) == MivoStatusOk);
}

GuiLayer* gui_get_layer(Gui* gui, GuiLayerId layer_id) {
    mivo_check(layer_id < GuiLayerIdCount);
    return &gui->layers[layer_id];
}

UiObj* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display_id) {
    mivo_check(display_id < GuiDisplayIdCount);
    return layer->root_objs[display_id];
}

// Registering the same callback twice on one layer stops the firmware. The new item goes to the
// front, so the newest handler runs first.
void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context) {
    mivo_check(callback != nullptr);
    gui_lock(layer->gui);
    for(GuiInputItem* item = layer->input_list; item != nullptr; item = item->next) {
        mivo_check(item->callback != callback);
    }
    GuiInputItem* item = (GuiInputItem*)mivo_malloc(sizeof(GuiInputItem));
    item->callback = callback;
    item->context = context;
    item->next = layer->input_list;
    layer->input_list = item;
    gui_unlock(layer->gui);
}

void gui_layer_remove_input_callback(GuiLayer* layer, GuiInputCallback callback) {
    gui_lock(layer->gui);
    // Walks by link pointer so the head and later items unlink the same way; only the first match
    // is removed, and a callback not in the list is ignored.
    for(GuiInputItem** link = &layer->input_list; *link != nullptr; link = &(*link)->next) {
        if((*link)->callback == callback) {
            GuiInputItem* item = *link;
            *link = item->next;
            mivo_free(item);
            break;
        }
    }
    gui_unlock(layer->gui);
}

const uint8_t* gui_display_get_frame_buffer(Gui* gui, GuiDisplayId display_id) {
    mivo_check(display_id < GuiDisplayIdCount);
    // Returns the buffer the kit renders into; it holds whatever was last drawn.
    return gui->displays[display_id].draw_buffer;
}

void gui_register_widget_ops(const GuiWidgetOps* ops) {
    // Read once by gui_srv when it builds the config, so only ops registered before the service
    // starts take effect.
    registered_widget_ops = ops;
}

int32_t gui_srv(void* p) {
    (void)p;
    GuiConfig config = {};
    config.front_draw = front_draw;
    // The record handles are kept as draw contexts and are not closed here.
    config.front_context = mivo_record_open(RECORD_FRONT_DISPLAY);
    config.back_draw = back_draw;
    config.back_context = mivo_record_open(RECORD_BACK_DISPLAY);
    config.input_events = (MivoPubSub*)mivo_record_open(RECORD_INPUT_EVENTS);
    config.storage = (Storage*)mivo_record_open(RECORD_STORAGE);
    config.widget_ops = registered_widget_ops;
    Gui* gui = gui_alloc(&config);
    // Published only after gui_alloc finishes, so users of RECORD_GUI see a complete Gui; gui_run
    // then blocks this thread in the event loop.
    mivo_record_create(RECORD_GUI, gui);
    MIVO_LOG_I(TAG, "Gui service started");
    gui_run(gui);
    return 0;
}
