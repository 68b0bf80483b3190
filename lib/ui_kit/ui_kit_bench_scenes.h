// Busy scenes for the ui_kit benchmarks: a front frame with text scrolling over an
// image under a gradient, and a back frame with a list of ten rows with icons.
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
