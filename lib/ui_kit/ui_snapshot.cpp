// Snapshots and picture effects of ui_kit.
#include "ui_kit/ui_internal.h"

bool ui_snapshot_display(const UiDisplay* display, UiImageDsc* out) {
    size_t size;
    const uint8_t* buf = ui_display_get_buffer(display, &size);
    uint8_t* copy = (uint8_t*)ui_malloc(size);
    memcpy(copy, buf, size);
    out->format = display->format;
    out->width = display->width;
    out->height = display->height;
    out->stride = (uint32_t)display->width * ui_draw_buf_bpp(display->format);
    out->data = copy;
    out->data_size = (uint32_t)size;
    return true;
}

bool ui_snapshot_obj(UiObj* obj, UiImageDsc* out) {
    // Runs pending layout first so obj->coords hold the current area. An object with zero or
    // negative width or height returns false and allocates nothing.
    ui_layout_update_display(obj->display);
    UiCoord w = ui_area_width(&obj->coords), h = ui_area_height(&obj->coords);
    if(w <= 0 || h <= 0) return false;
    UiDrawBuf buf;
    buf.format = UiColorFormatArgb8888;
    // The buffer is placed at the object's top-left corner, so drawing in absolute coordinates
    // lands at buffer row 0, column 0 there. The clip is the object's area, so children reaching
    // outside it are cut off.
    buf.x = obj->coords.x1;
    buf.y = obj->coords.y1;
    buf.width = w;
    buf.height = h;
    buf.stride = (uint32_t)w * 4;
    // Zero-filled, so pixels that nothing draws over keep 0 in all four bytes.
    buf.data = (uint8_t*)ui_calloc((size_t)buf.stride * h, 1);
    UiDrawCtx ctx;
    ctx.buf = &buf;
    ctx.clip = obj->coords;
    // Drawn as if visible, even when the object itself is hidden.
    uint32_t flags = obj->flags;
    // The whole flags word is saved and restored after drawing, so only the hidden bit is lifted,
    // and only for this draw.
    obj->flags &= ~(uint32_t)UiObjFlagHidden;
    ui_obj_draw_tree(obj, &ctx);
    obj->flags = flags;
    out->format = UiColorFormatArgb8888;
    out->width = w;
    out->height = h;
    out->stride = buf.stride;
    out->data = buf.data;
    out->data_size = buf.stride * (uint32_t)h;
    return true;
}

// Returns how many colour bytes per pixel the effects change and sets *bpp to the bytes per pixel.
// The 4-byte formats change 3, leaving each pixel's fourth byte as it is. Unknown formats give 0,
// so the effects return early.
static uint32_t channels(UiColorFormat f, uint32_t* bpp) {
    switch(f) {
    case UiColorFormatL8:
        *bpp = 1;
        return 1;
    case UiColorFormatRgb888:
        *bpp = 3;
        return 3;
    case UiColorFormatArgb8888:
    case UiColorFormatXrgb8888:
        *bpp = 4;
        return 3;
    default:
        *bpp = 0;
        return 0;
    }
}

void ui_image_blur(UiImageDsc* img, uint8_t strength) {
    uint32_t bpp, ch = channels(img->format, &bpp);
    // Integer division: strength 0 to 126 does nothing, 127 to 253 gives one pass, and 254 or 255
    // gives two.
    uint32_t passes = strength / 127;
    if(ch == 0 || passes == 0) return;
    UiCoord w = img->width, h = img->height;
    uint8_t* data = (uint8_t*)img->data;
    uint8_t* src = (uint8_t*)ui_malloc((size_t)img->stride * h);
    for(uint32_t pass = 0; pass < passes; pass++) {
        // Each pass copies the current image to src and reads only from that copy, so every
        // average uses values from before this pass.
        memcpy(src, data, (size_t)img->stride * h);
        for(UiCoord y = 0; y < h; y++) {
            for(UiCoord x = 0; x < w; x++) {
                for(uint32_t c = 0; c < ch; c++) {
                    uint32_t sum = 0, n = 0;
                    // The window is clipped to the image, so n is 9 inside, 6 on an edge and 4 at
                    // a corner. A corner with 10, 20, 30 and 40 becomes 100 / 4 = 25, and sums are
                    // truncated.
                    for(UiCoord yy = ui_max(0, y - 1); yy <= ui_min(h - 1, y + 1); yy++) {
                        for(UiCoord xx = ui_max(0, x - 1); xx <= ui_min(w - 1, x + 1); xx++) {
                            sum += src[(uint32_t)yy * img->stride + (uint32_t)xx * bpp + c];
                            n++;
                        }
                    }
                    data[(uint32_t)y * img->stride + (uint32_t)x * bpp + c] = (uint8_t)(sum / n);
                }
            }
        }
    }
    ui_free(src);
}

void ui_image_dim(UiImageDsc* img, uint8_t strength) {
    uint32_t bpp, ch = channels(img->format, &bpp);
    if(ch == 0 || strength == 0) return;
    uint8_t* data = (uint8_t*)img->data;
    // Strength 200 gives keep 55, turning a byte of 200 into 200 * 55 / 255 = 43. Strength 255
    // makes every changed byte 0.
    uint32_t keep = 255u - strength;
    for(UiCoord y = 0; y < img->height; y++) {
        uint8_t* p = data + (uint32_t)y * img->stride;
        for(UiCoord x = 0; x < img->width; x++, p += bpp) {
            for(uint32_t c = 0; c < ch; c++) p[c] = (uint8_t)(p[c] * keep / 255);
        }
    }
}
