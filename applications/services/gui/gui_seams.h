// What the GUI reaches through a seam rather than a header: the widget layer that
// styles widgets and passes keys down their trees. It registers itself once, before
// the GUI service starts; until then every object counts as a plain kit object.
#pragma once

#include "gui/gui.h"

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
