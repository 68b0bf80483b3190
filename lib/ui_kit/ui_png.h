// PNG output of ui_kit for host tools and tests: a display's active frame or any
// picture written as a PNG file through stdio.
#pragma once

#include "ui_kit/ui_display.h"
#include "ui_kit/ui_image.h"

bool ui_png_write_image(const char* path, const UiImageDsc* image);
bool ui_display_dump_png(const UiDisplay* display, const char* path);
