// ui_kit: Zentari's own small graphics toolkit for the two displays (front 72x16
// RGB888 b,g,r; back 160x80 L8): objects, styles, text, images, animations and
// focus for the GUI service, the widgets and the applications. It has no threads:
// the GUI service calls it under its single lock and runs ui_timer_handler every 8 ms.
//
// Naming: every function starts with ui_, every type with Ui (UiObj, UiStyle,
// UiFont, UiImageDsc, UiAnim, UiTimer, UiGroup, UiDisplay), enum values with
// their type's name (UiAlignCenter, UiStateFocused). Objects are created with
// ui_<class>_create(parent) and deleted with ui_obj_delete. Time comes from an
// injected tick (ui_set_tick_callback) or the virtual tick (ui_tick_set), so
// tests are deterministic.
#pragma once

#include "ui_kit/ui_anim.h"
#include "ui_kit/ui_canvas.h"
#include "ui_kit/ui_core.h"
#include "ui_kit/ui_display.h"
#include "ui_kit/ui_draw.h"
#include "ui_kit/ui_font.h"
#include "ui_kit/ui_fs.h"
#include "ui_kit/ui_group.h"
#include "ui_kit/ui_image.h"
#include "ui_kit/ui_label.h"
#include "ui_kit/ui_obj.h"
#include "ui_kit/ui_snapshot.h"
#include "ui_kit/ui_style.h"
#include "ui_kit/ui_timer.h"
#include "ui_kit/ui_types.h"
