// Images of ui_kit: the toolkit's ".image" files (12-byte header with magic 0x19,
// the legacy header without it) and PNG, decoded to a normalised form, cached by
// path; and the image object that shows one. Owner thread only, under the lock.
#pragma once

#include "ui_kit/ui_obj.h"

// A decoded (or caller-provided) picture. Formats the drawing code accepts:
// Rgb888, Argb8888, Xrgb8888, L8, A8, Rgb565, Rgb565A8, I1..I8 and A1..A4 as
// stored (decoding expands indexed and alpha formats to Argb8888/A8).
typedef struct {
    UiColorFormat format;
    UiCoord width;
    UiCoord height;
    uint32_t stride;     // bytes per row
    const uint8_t* data; // rows top first
    uint32_t data_size;
} UiImageDsc;

#define UI_IMAGE_MAGIC 0x19
#define UI_IMAGE_FLAG_COMPRESSED 0x0008
// Decoded pictures above this many bytes are refused.
#define UI_IMAGE_MAX_DECODED (4u * 1024 * 1024)

// Decodes a file's bytes into a new block; the result owns its pixels (free with
// ui_image_dsc_free). PNG is recognised by its signature, the kit's format only when
// `name` ends in ".image". False (logged) on a malformed or unknown file.
bool ui_image_decode(const uint8_t* file_data, uint32_t file_size, const char* name, UiImageDsc* out);
bool ui_image_decode_png(const uint8_t* file_data, uint32_t file_size, UiImageDsc* out);
void ui_image_dsc_free(UiImageDsc* dsc);
// Loads and decodes a file; cached: shared by path until ui_image_cache_drop.
const UiImageDsc* ui_image_cache_get(const char* path);
void ui_image_cache_drop(const char* path); // null drops every unused entry
uint32_t ui_image_cache_count(void);

// The colour and opacity of one pixel of an image (any accepted format).
void ui_image_get_px(const UiImageDsc* dsc, UiCoord x, UiCoord y, UiColor* color, UiOpa* opa);
uint32_t ui_color_format_bpp(UiColorFormat format);

extern const UiObjClass ui_image_class;

UiObj* ui_image_create(UiObj* parent);
// From a file path, through the cache.
void ui_image_set_src(UiObj* image, const char* path);
// From a file path, loaded for this object alone (and freed with it).
void ui_image_set_src_no_cache(UiObj* image, const char* path);
// From a descriptor the caller keeps alive (canvas, snapshot).
void ui_image_set_src_dsc(UiObj* image, const UiImageDsc* dsc);
const UiImageDsc* ui_image_get_dsc(const UiObj* image);
// Offset of the picture inside the object (the picture repeats: used to scroll).
void ui_image_set_offset(UiObj* image, UiCoord x, UiCoord y);
