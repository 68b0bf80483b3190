// PNG output of ui_kit (host tools and tests): libpng's simplified writer.
#include <png.h>

#include "ui_kit/ui_internal.h"
#include "ui_kit/ui_png.h"

// Formats libpng can read directly are handed over with the caller's buffer and stride. Any other
// format is first expanded through ui_image_get_px into a packed 4-byte BGRA copy, which is
// released after the write. Returns false and logs libpng's message when writing fails.
bool ui_png_write_image(const char* path, const UiImageDsc* img) {
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = (png_uint_32)img->width;
    image.height = (png_uint_32)img->height;
    const void* pixels = img->data;
    uint8_t* converted = nullptr;
    switch(img->format) {
    case UiColorFormatRgb888:
        // Rgb888 pixels are stored blue, green, red in memory, hence BGR rather than RGB.
        image.format = PNG_FORMAT_BGR;
        break;
    case UiColorFormatArgb8888:
        image.format = PNG_FORMAT_BGRA;
        break;
    case UiColorFormatL8:
        image.format = PNG_FORMAT_GRAY;
        break;
    default: {
        // Anything else goes through the pixel reader into Argb8888.
        converted = (uint8_t*)ui_malloc((size_t)img->width * img->height * 4);
        for(UiCoord y = 0; y < img->height; y++) {
            for(UiCoord x = 0; x < img->width; x++) {
                UiColor c;
                UiOpa o;
                ui_image_get_px(img, x, y, &c, &o);
                // The copy's rows are packed: pixel (2, 1) of a 10-wide image starts at byte (1 *
                // 10 + 2) * 4 = 48.
                uint8_t* p = converted + ((size_t)y * img->width + x) * 4;
                p[0] = c.blue;
                p[1] = c.green;
                p[2] = c.red;
                p[3] = o;
            }
        }
        image.format = PNG_FORMAT_BGRA;
        pixels = converted;
        break;
    }
    }
    // The simplified API counts the stride in components, which equals bytes for these 8-bit
    // formats, so the packed copy passes width * 4.
    png_int_32 stride = converted ? img->width * 4 : (png_int_32)img->stride;
    int ok = png_image_write_to_file(&image, path, 0, pixels, stride, nullptr);
    ui_free(converted);
    if(!ok) ui_log(UiLogLevelWarn, "png: cannot write %s: %s", path, image.message);
    return ok != 0;
}

// Wraps the display's buffer as an image without copying it. The stride assumes packed rows of 1
// byte per pixel for L8 and 3 otherwise, e.g. 216 for a 72-wide display.
bool ui_display_dump_png(const UiDisplay* display, const char* path) {
    UiImageDsc img;
    size_t size;
    img.format = ui_display_get_color_format(display);
    img.width = ui_display_get_width(display);
    img.height = ui_display_get_height(display);
    img.stride = (uint32_t)img.width * (img.format == UiColorFormatL8 ? 1 : 3);
    img.data = ui_display_get_buffer(display, &size);
    img.data_size = (uint32_t)size;
    return ui_png_write_image(path, &img);
}
