// Snapshots and picture effects of ui_kit: copies of a display's active frame or
// of an object rendered alone, a 3x3 box blur and a dim. Owner thread only.
#pragma once

#include "ui_kit/ui_image.h"

// Copies the display's active frame into out (its own format: Rgb888 or L8).
bool ui_snapshot_display(const UiDisplay* display, UiImageDsc* out);
// Renders obj with its children into a new Argb8888 image of its size.
bool ui_snapshot_obj(UiObj* obj, UiImageDsc* out);
// Blur: a 3x3 box average over the neighbours that exist (clipped at the
// edges), repeated strength / 127 times. Dim: each channel times (255 - strength) / 255.
// Both work in place on Rgb888, Argb8888, Xrgb8888 and L8 pictures.
void ui_image_blur(UiImageDsc* image, uint8_t strength);
void ui_image_dim(UiImageDsc* image, uint8_t strength);
