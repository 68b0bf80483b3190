// What the GUI reaches through seams rather than headers: the front display
// service that takes front frames, and the widget layer that styles widgets and
// passes keys down their trees. Each side registers itself once, before the GUI
// service starts (the boot order puts the front display and the widget layer
// first); until then a front frame goes nowhere and every object counts as a plain
// kit object.
#pragma once

#include "gui/gui.h"

// Takes a front frame and returns once it has copied it: the GUI renders into the
// same buffer next.
typedef void (*GuiFrontDrawCallback)(const uint8_t frame[GUI_FRONT_FRAME_SIZE], void* context);
void gui_register_front_display(GuiFrontDrawCallback draw, void* context);

typedef struct {
    // Whether the object is a widget.
    bool (*is_widget)(const UiObj* obj);
    // Gives the event to the widget, which passes it down its own tree; true when
    // consumed.
    bool (*input)(UiObj* widget, const InputEvent* event);
    // Gives a widget just created on a display that display's look.
    void (*style)(UiObj* widget, GuiDisplayId display_id);
} GuiWidgetOps;
// `ops` must outlive the GUI.
void gui_register_widget_ops(const GuiWidgetOps* ops);
