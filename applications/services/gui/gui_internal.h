// Inside the GUI service: the object built over injected sinks and inputs, so tests
// can run it with fake display services, fake widgets and their own key channel.
#pragma once

#include "gui/gui.h"
#include "gui/gui_seams.h"
#include "mivo/core/pubsub.h"
#include "storage/storage.h"
#include "ui_kit/ui_kit.h"

#define GUI_TICK_MS 8U
#define GUI_INPUT_QUEUE_SIZE 16U
#define GUI_FS_CACHE_SIZE 5120U
#define GUI_FS_DRIVE_LETTER 'C'

// Each takes a frame and returns once it has copied it: the GUI renders into the
// same buffer next.
typedef void (*GuiFrontDrawCallback)(const uint8_t frame[GUI_FRONT_FRAME_SIZE], void* context);
typedef void (*GuiBackDrawCallback)(const uint8_t frame[GUI_BACK_FRAME_SIZE], void* context);

typedef struct {
    GuiFrontDrawCallback front_draw; // null: front frames go nowhere
    void* front_context;
    GuiBackDrawCallback back_draw;
    void* back_context;
    MivoPubSub* input_events;       // keys, subscribed for the GUI's lifetime
    Storage* storage;               // null: the kit gets no file driver
    const GuiWidgetOps* widget_ops; // null: no object is a widget
} GuiConfig;

// Brings up the kit, both displays, their themes and the layer roots, on the
// calling thread, which then runs gui_run.
Gui* gui_alloc(const GuiConfig* config);
void gui_run(Gui* gui);
void gui_stop(Gui* gui); // any thread
// Takes the kit down; the loop must have ended.
void gui_free(Gui* gui);

// The kit's display behind a display id, for tests that render on demand.
UiDisplay* gui_get_ui_display(Gui* gui, GuiDisplayId display_id);

// The storage-backed file driver of the kit (drive C, with its read cache).
const UiFsDriver* gui_fs_driver(Storage* storage);

// The display themes: default text, focused, disabled and the inverted look.
void gui_theme_apply(UiObj* obj, GuiDisplayId display_id);
