// PNG decoding of ui_kit through libpng, from a buffer in memory, to Argb8888.
#include <png.h>

#include "ui_kit/ui_internal.h"

// Reads in two steps: the header first, so the size can be checked before any buffer exists, then
// the pixels into a buffer allocated here and handed to `out`.
bool ui_image_decode_png(const uint8_t* data, uint32_t size, UiImageDsc* out) {
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if(!png_image_begin_read_from_memory(&image, data, size)) {
        ui_log(UiLogLevelWarn, "png: %s", image.message);
        return false;
    }
    // Set between the two reads, so libpng converts grey, palette or RGB sources alike to four
    // bytes per pixel.
    image.format = PNG_FORMAT_BGRA; // the kit's Argb8888 byte order
    // Multiplied in 64 bits so a huge width times height cannot wrap; 1024 x 1024 x 4 is exactly
    // the limit and passes, 1025 x 1024 is refused.
    if(image.width == 0 || image.height == 0 || (uint64_t)image.width * image.height * 4 > UI_IMAGE_MAX_DECODED) {
        png_image_free(&image);
        ui_log(UiLogLevelWarn, "png: size %ux%u refused", image.width, image.height);
        return false;
    }
    uint32_t stride = image.width * 4;
    uint8_t* pixels = (uint8_t*)ui_malloc((size_t)stride * image.height);
    if(!png_image_finish_read(&image, nullptr, pixels, (png_int_32)stride, nullptr)) {
        ui_log(UiLogLevelWarn, "png: %s", image.message);
        ui_free(pixels);
        png_image_free(&image);
        return false;
    }
    out->format = UiColorFormatArgb8888;
    out->width = (UiCoord)image.width;
    out->height = (UiCoord)image.height;
    out->stride = stride;
    out->data = pixels;
    out->data_size = stride * image.height;
    return true;
}
