// GUI service: owns the graphics kit and both displays. Applications and services
// put widgets under the layer roots below; thread "Gui" renders every 8 ms, hands
// finished frames to the display services and routes key presses through the
// layers. Any thread may call these functions; every thread but the GUI's holds
// gui_lock while it touches kit objects or reads a frame buffer.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "input/input.h"
#include "ui_kit/ui_obj.h"
#include "ui_kit/ui_style.h"

#define RECORD_GUI "gui"

#define GUI_FRONT_WIDTH 72
#define GUI_FRONT_HEIGHT 16
// 16 rows of 72 pixels, 3 bytes each in the order blue, green, red.
#define GUI_FRONT_FRAME_SIZE (GUI_FRONT_WIDTH * GUI_FRONT_HEIGHT * 3)
#define GUI_BACK_WIDTH 160
#define GUI_BACK_HEIGHT 80
// 80 rows of 160 pixels, one byte of luminance each.
#define GUI_BACK_FRAME_SIZE (GUI_BACK_WIDTH * GUI_BACK_HEIGHT)
// The back Main root leaves this column at the right edge to the status bar.
#define GUI_BACK_STATUS_BAR_WIDTH 12

typedef enum {
    GuiDisplayIdFront = 0,
    GuiDisplayIdBack = 1,
    GuiDisplayIdCount = 2,
} GuiDisplayId;

// Lower ids are in front and get keys first.
typedef enum {
    GuiLayerIdSystem = 0,
    GuiLayerIdTop = 1,
    GuiLayerIdMain = 2,
    GuiLayerIdBottom = 3,
    GuiLayerIdCount = 4,
} GuiLayerId;

// True when the callback consumed the event.
typedef bool (*GuiInputCallback)(const InputEvent* event, void* context);

typedef struct Gui Gui;
typedef struct GuiLayer GuiLayer;

void gui_lock(Gui* gui);
void gui_unlock(Gui* gui);

// An id above GuiLayerIdBottom is a fatal check.
GuiLayer* gui_get_layer(Gui* gui, GuiLayerId layer_id);
// The layer's root on that display, under which widgets are created. Under the lock.
UiObj* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display_id);
// Adds a key handler at the head of the layer's list; adding one already in the
// list is a fatal check. Handlers run on the GUI thread with the lock held.
void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context);
// Removes the entry with that callback; nothing when it is not there.
void gui_layer_remove_input_callback(GuiLayer* layer, GuiInputCallback callback);
// The display's draw buffer (GUI_FRONT_FRAME_SIZE or GUI_BACK_FRAME_SIZE bytes),
// complete whenever the lock is held; copy it under the lock.
const uint8_t* gui_display_get_frame_buffer(Gui* gui, GuiDisplayId display_id);

// The back theme's inverted look: white background, black text and images. Under
// the lock.
const UiStyle* gui_get_inverted_style(Gui* gui);

// Service entry; never returns.
int32_t gui_srv(void* p);
