// Busy scenes for the ui_kit benchmarks (and, with their own image, icon and
// highlight, the golden test): a front frame with text scrolling over an image under
// a gradient, and a back frame with a list of ten rows with icons.
#pragma once

#include "ui_kit/ui_kit.h"

typedef struct {
    uint8_t front_buf[72 * 16 * 3];
    uint8_t back_buf[160 * 80];
    UiDisplay* front;
    UiDisplay* back;
} BenchScenes;

// Brings the kit up with both displays and both scenes (ui_deinit ends them).
void bench_scenes_create(BenchScenes* scenes);
// One 8 ms period: advances the virtual tick, forces a full redraw of the
// display and runs the handler (which renders it).
void bench_scenes_frame(BenchScenes* scenes, UiDisplay* display);

// The front scene on a 72 x 16 display: `image` in a full-size image object, a
// full-size shade with the `fade` gradient on top, and `text` scrolling circularly
// across the middle.
void bench_scenes_build_front(UiDisplay* front, const UiImageDsc* image, const UiGradient* fade, const char* text);

// How the back scene's list looks.
typedef struct {
    const UiImageDsc* icon;            // at the start of every row
    int highlighted_row;               // on a dark rounded background
    uint32_t icon_recolor;             // hex, the icons of the other rows
    uint32_t highlighted_icon_recolor; // hex, the icon of the highlighted row
    bool highlighted_text_white;       // else the highlighted row keeps the list's text colour
} BenchListLook;

// The back scene: a scrollable list of ten rows (icon, "Setting number N", value).
void bench_scenes_build_list(UiDisplay* back, const BenchListLook* look);
