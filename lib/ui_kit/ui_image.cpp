// Images of ui_kit: the ".image" decoder (12-byte header with magic 0x19, or the
// legacy header whose first byte is the colour format), the by-path cache and the
// image object. Decoding normalises the picture: indexed formats and RGB565 with
// alpha become Argb8888, RGB565 becomes Rgb888, A1/A2/A4 become A8.
#include "ui_kit/ui_internal.h"

// The PNG decoder. ui_image_decode hands it any file that begins with the PNG signature, whatever
// the file's name.
bool ui_image_decode_png(const uint8_t* data, uint32_t size, UiImageDsc* out);

// Bits per pixel of each format, or 0 for any other format. ui_image_decode rejects a format that
// gives 0.
uint32_t ui_color_format_bpp(UiColorFormat f) {
    switch(f) {
    case UiColorFormatI1:
    case UiColorFormatA1:
        return 1;
    case UiColorFormatI2:
    case UiColorFormatA2:
        return 2;
    case UiColorFormatI4:
    case UiColorFormatA4:
        return 4;
    case UiColorFormatI8:
    case UiColorFormatA8:
    case UiColorFormatL8:
        return 8;
    case UiColorFormatRgb565:
    case UiColorFormatRgb565A8:
        return 16;
    case UiColorFormatRgb888:
        return 24;
    case UiColorFormatArgb8888:
    case UiColorFormatXrgb8888:
        return 32;
    default:
        return 0;
    }
}

// Treats every format value from I1 to I8 as indexed. is_alpha does the same for A1 to A8.
static bool is_indexed(UiColorFormat f) {
    return f >= UiColorFormatI1 && f <= UiColorFormatI8;
}

static bool is_alpha(UiColorFormat f) {
    return f >= UiColorFormatA1 && f <= UiColorFormatA8;
}

// Reads pixel x of a packed row, with the first pixel in the high bits. With bpp 2 and x 5: bit
// 10, byte 1, shift 8 - 2 - 2 = 4, so the pixel is bits 5..4 of row[1].
static uint32_t sub_byte(const uint8_t* row, UiCoord x, uint32_t bpp) {
    uint32_t bit = (uint32_t)x * bpp;
    uint32_t shift = 8 - bpp - (bit & 7);
    return (row[bit >> 3] >> shift) & ((1u << bpp) - 1);
}

// Converts little-endian RGB565 to 8 bits per channel by repeating each channel's high bits in the
// low ones. Red 31 becomes 248 | 7 = 255, and 0 stays 0.
static UiColor rgb565(const uint8_t* p) {
    uint16_t v = (uint16_t)(p[0] | (p[1] << 8));
    uint8_t r = (uint8_t)((v >> 11) & 0x1F), g = (uint8_t)((v >> 5) & 0x3F), b = (uint8_t)(v & 0x1F);
    return ui_color_make(
        (uint8_t)((r << 3) | (r >> 2)), (uint8_t)((g << 2) | (g >> 4)), (uint8_t)((b << 3) | (b >> 2)));
}

// Returns one pixel of any supported format; outside the picture it gives black with opacity 0.
// ui_image_decode converts formats pixel by pixel through it.
void ui_image_get_px(const UiImageDsc* d, UiCoord x, UiCoord y, UiColor* color, UiOpa* opa) {
    *color = ui_color_black();
    *opa = 0;
    if(x < 0 || y < 0 || x >= d->width || y >= d->height) return;
    const uint8_t* row = d->data + (uint32_t)y * d->stride;
    uint32_t bpp = ui_color_format_bpp(d->format);
    switch(d->format) {
    // The pixel's bytes are stored blue, green, red.
    case UiColorFormatRgb888:
        *color = ui_color_make(row[x * 3 + 2], row[x * 3 + 1], row[x * 3]);
        *opa = 255;
        return;
    case UiColorFormatArgb8888:
    case UiColorFormatXrgb8888:
        *color = ui_color_make(row[x * 4 + 2], row[x * 4 + 1], row[x * 4]);
        *opa = d->format == UiColorFormatArgb8888 ? row[x * 4 + 3] : 255;
        return;
    case UiColorFormatL8:
        *color = ui_color_make(row[x], row[x], row[x]);
        *opa = 255;
        return;
    case UiColorFormatRgb565:
        *color = rgb565(row + x * 2);
        *opa = 255;
        return;
    case UiColorFormatRgb565A8: {
        *color = rgb565(row + x * 2);
        // Rgb565A8 keeps an alpha plane of one byte per pixel after the colour rows. Each alpha
        // row is stride / 2 bytes long.
        const uint8_t* alpha = d->data + (uint32_t)d->height * d->stride;
        *opa = alpha[(uint32_t)y * (d->stride / 2) + x];
        return;
    }
    default:
        break;
    }
    if(is_alpha(d->format)) {
        uint32_t v = sub_byte(row, x, bpp);
        uint32_t max = (1u << bpp) - 1;
        *opa = (UiOpa)(v * 255 / max);
        return;
    }
    if(is_indexed(d->format)) {
        // Palette of 2^bpp entries (b, g, r, a) before the pixels: rows start after it.
        uint32_t entries = 1u << bpp;
        const uint8_t* palette = d->data;
        const uint8_t* prow = d->data + entries * 4 + (uint32_t)y * d->stride;
        const uint8_t* e = palette + sub_byte(prow, x, bpp) * 4;
        *color = ui_color_make(e[2], e[1], e[0]);
        *opa = e[3];
    }
}

static uint16_t rd16(const uint8_t* p) {
    return (uint16_t)(p[0] | (p[1] << 8));
}

void ui_image_dsc_free(UiImageDsc* dsc) {
    ui_free((void*)dsc->data);
    memset(dsc, 0, sizeof(*dsc));
}

// True only for names ending in ".image". A null name counts as length 0 and fails.
static bool has_image_extension(const char* name) {
    static const char k_ext[] = ".image";
    size_t length = name ? strlen(name) : 0;
    return length >= sizeof(k_ext) - 1 && strcmp(name + length - (sizeof(k_ext) - 1), k_ext) == 0;
}

bool ui_image_decode(const uint8_t* file, uint32_t size, const char* name, UiImageDsc* out) {
    memset(out, 0, sizeof(*out));
    static const uint8_t k_png_sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if(size >= 8 && memcmp(file, k_png_sig, 8) == 0) return ui_image_decode_png(file, size, out);
    // PNG goes by its signature whatever the name; the kit's own format only by name,
    // so a stray file of another kind is never read as a legacy header.
    if(!has_image_extension(name)) {
        ui_log(UiLogLevelWarn, "image %s: not a \".image\" file", name ? name : "");
        return false;
    }
    if(size < 12) {
        ui_log(UiLogLevelWarn, "Read file header failed: %d with len: %lu, expected: %zu", 0, (unsigned long)size,
            (size_t)12);
        return false;
    }
    UiColorFormat cf;
    // Both header layouts read flags, width, height and stride from the same offsets; only the
    // place of the format byte differs.
    if(file[0] == UI_IMAGE_MAGIC) {
        cf = (UiColorFormat)file[1];
    } else {
        ui_log(UiLogLevelWarn, "Legacy bin image detected: %s", name ? name : "");
        cf = (UiColorFormat)file[0];
    }
    uint16_t flags = rd16(file + 2);
    UiCoord w = rd16(file + 4), h = rd16(file + 6);
    uint32_t stride = rd16(file + 8);
    if(flags & UI_IMAGE_FLAG_COMPRESSED) {
        ui_log(UiLogLevelWarn, "image %s: compressed images are not supported", name ? name : "");
        return false;
    }
    uint32_t bpp = ui_color_format_bpp(cf);
    if(bpp == 0 || w == 0 || h == 0) {
        ui_log(UiLogLevelWarn, "image %s: unsupported format 0x%02X or empty", name ? name : "", cf);
        return false;
    }
    // The packed row length: width 10 at 1 bpp needs (10 + 7) / 8 = 2 bytes. A stride of 0 in the
    // header means packed rows.
    uint32_t min_stride = ((uint32_t)w * bpp + 7) / 8;
    if(stride == 0) stride = min_stride;
    if(stride < min_stride) {
        ui_log(UiLogLevelWarn, "image %s: stride %lu too small", name ? name : "", (unsigned long)stride);
        return false;
    }
    // Bytes needed after the header: the rows, plus the palette for indexed formats (I4: 16
    // entries * 4 = 64 bytes), plus the Rgb565A8 alpha plane. The sum is kept in 64 bits, so it
    // cannot wrap before it is compared with the file size.
    uint64_t need = (uint64_t)stride * h;
    if(is_indexed(cf)) need += (1u << bpp) * 4u;
    if(cf == UiColorFormatRgb565A8) need += (uint64_t)(stride / 2) * h;
    if(12 + need > size) {
        ui_log(UiLogLevelWarn, "Read file header failed: %d with len: %lu, expected: %zu", 0, (unsigned long)size,
            (size_t)(12 + need));
        return false;
    }
    // src describes the pixels in place inside the file buffer. Only the conversion below reads
    // them.
    UiImageDsc src = {cf, w, h, stride, file + 12, (uint32_t)need};
    // Normalise.
    UiColorFormat out_cf;
    // L8, A8, Rgb888 and both 32-bit formats keep their format and take the copy path below.
    if(is_indexed(cf) || cf == UiColorFormatRgb565A8)
        out_cf = UiColorFormatArgb8888;
    else if(cf == UiColorFormatRgb565)
        out_cf = UiColorFormatRgb888;
    else if(is_alpha(cf))
        out_cf = UiColorFormatA8;
    else
        out_cf = cf;
    // Decoded rows have no padding: width 10 in Argb8888 gives 40 bytes.
    uint32_t out_bpp = ui_color_format_bpp(out_cf) / 8;
    uint32_t out_stride = (uint32_t)w * out_bpp;
    if((uint64_t)out_stride * h > UI_IMAGE_MAX_DECODED) {
        // A file cannot make the kit allocate without bound (indexed and 1-bit
        // pictures grow up to 32 times when decoded).
        ui_log(UiLogLevelWarn, "image %s: %dx%d is too large", name ? name : "", (int)w, (int)h);
        return false;
    }
    uint8_t* data = (uint8_t*)ui_malloc((size_t)out_stride * h);
    for(UiCoord y = 0; y < h; y++) {
        uint8_t* row = data + (uint32_t)y * out_stride;
        if(out_cf == cf) {
            // Copies only out_stride bytes of each row, which drops any padding: an Rgb888 row of
            // width 10 with stride 32 becomes 30 bytes.
            memcpy(row, src.data + (uint32_t)y * stride, out_stride);
            continue;
        }
        for(UiCoord x = 0; x < w; x++) {
            UiColor c;
            UiOpa o;
            ui_image_get_px(&src, x, y, &c, &o);
            if(out_cf == UiColorFormatA8) {
                row[x] = o;
            } else if(out_cf == UiColorFormatRgb888) {
                row[x * 3] = c.blue;
                row[x * 3 + 1] = c.green;
                row[x * 3 + 2] = c.red;
            } else {
                row[x * 4] = c.blue;
                row[x * 4 + 1] = c.green;
                row[x * 4 + 2] = c.red;
                row[x * 4 + 3] = o;
            }
        }
    }
    out->format = out_cf;
    out->width = w;
    out->height = h;
    out->stride = out_stride;
    out->data = data;
    out->data_size = out_stride * (uint32_t)h;
    return true;
}

// Reads the whole file, decodes it into out and frees the file block. The path doubles as the
// name, so the ".image" check applies to it.
static bool load_path(const char* path, UiImageDsc* out) {
    uint8_t* data;
    uint32_t size;
    if(!ui_fs_load_file(path, &data, &size)) {
        ui_log(UiLogLevelWarn, "Open file failed: %d", -1);
        return false;
    }
    bool ok = ui_image_decode(data, size, path, out);
    ui_free(data);
    return ok;
}

// Entries are keyed by the exact path string, so "M:/a.image" and "/a.image" make two entries. A
// failed load is not stored and is tried again on the next call. New entries go to the head of the
// list.
const UiImageDsc* ui_image_cache_get(const char* path) {
    for(UiImageCacheEntry* e = ui_ctx.image_cache; e; e = e->next) {
        if(strcmp(e->path, path) == 0) return &e->dsc;
    }
    UiImageDsc dsc;
    if(!load_path(path, &dsc)) return nullptr;
    UiImageCacheEntry* e = (UiImageCacheEntry*)ui_calloc(1, sizeof(UiImageCacheEntry));
    e->path = ui_strdup(path);
    e->dsc = dsc;
    e->next = ui_ctx.image_cache;
    ui_ctx.image_cache = e;
    return &e->dsc;
}

extern const UiObjClass ui_image_class;

static bool dsc_in_use(const UiObj* root, const UiImageDsc* dsc);

// Searches the bottom, top and system layers and every screen of each display for an image object
// showing this entry.
static bool entry_in_use(const UiImageCacheEntry* e) {
    for(uint32_t i = 0; i < ui_ctx.display_count; i++) {
        UiDisplay* d = ui_ctx.displays[i];
        if(dsc_in_use(d->layer_bottom, &e->dsc) || dsc_in_use(d->layer_top, &e->dsc) ||
            dsc_in_use(d->layer_sys, &e->dsc))
            return true;
        for(uint32_t s = 0; s < d->screen_count; s++) {
            if(dsc_in_use(d->screens[s], &e->dsc)) return true;
        }
    }
    return false;
}

// A null path matches every entry. An entry still shown by an image object is kept either way.
void ui_image_cache_drop(const char* path) {
    UiImageCacheEntry** link = &ui_ctx.image_cache;
    while(*link) {
        UiImageCacheEntry* e = *link;
        if((path == nullptr || strcmp(e->path, path) == 0) && !entry_in_use(e)) {
            *link = e->next;
            ui_image_dsc_free(&e->dsc);
            ui_free(e->path);
            ui_free(e);
        } else {
            link = &e->next;
        }
    }
}

void ui_image_cache_clear_all(void) {
    while(ui_ctx.image_cache) {
        UiImageCacheEntry* e = ui_ctx.image_cache;
        ui_ctx.image_cache = e->next;
        ui_image_dsc_free(&e->dsc);
        ui_free(e->path);
        ui_free(e);
    }
}

uint32_t ui_image_cache_count(void) {
    uint32_t n = 0;
    for(UiImageCacheEntry* e = ui_ctx.image_cache; e; e = e->next) n++;
    return n;
}

// The image object.

typedef struct {
    // obj comes first, so a UiObj pointer of this class can be cast to UiImage.
    UiObj obj;
    // Points at a cache entry, at owned, or at a descriptor from the caller. Of these, the image
    // frees only owned.
    const UiImageDsc* dsc;
    UiImageDsc owned;
    // Picture offsets in pixels. Drawing takes them modulo the picture size.
    UiCoord ofs_x, ofs_y;
} UiImage;

static bool dsc_in_use(const UiObj* root, const UiImageDsc* dsc) {
    if(!root) return false;
    // Compares descriptor pointers, and only on objects of the image class.
    if(ui_obj_has_class(root, &ui_image_class) && ((const UiImage*)root)->dsc == dsc) return true;
    for(uint32_t i = 0; i < root->child_count; i++) {
        if(dsc_in_use(root->children[i], dsc)) return true;
    }
    return false;
}

static void image_release(UiImage* img) {
    // Only a picture loaded by ui_image_set_src_no_cache belongs to the image. Cache entries and
    // caller descriptors are left alone.
    if(img->owned.data) ui_image_dsc_free(&img->owned);
    img->dsc = nullptr;
}

static void image_destructor(UiObj* obj) {
    image_release((UiImage*)obj);
}

static void image_content_size(UiObj* obj, UiCoord* w, UiCoord* h) {
    UiImage* img = (UiImage*)obj;
    *w = img->dsc ? img->dsc->width : 0;
    *h = img->dsc ? img->dsc->height : 0;
}

static void image_draw(UiObj* obj, UiDrawCtx* ctx) {
    UiImage* img = (UiImage*)obj;
    if(!img->dsc || img->dsc->width <= 0 || img->dsc->height <= 0) return;
    UiArea content;
    ui_obj_get_content_area(obj, &content);
    UiDrawCtx c = *ctx;
    // Drawing is clipped to the content area; nothing is drawn when the content area and the clip
    // do not overlap.
    if(!ui_area_intersect(&c.clip, &ctx->clip, &content)) return;
    UiImageDrawDsc d;
    ui_image_draw_dsc_init(&d);
    d.opa = (UiOpa)ui_obj_style_num(obj, UiPartMain, UiStylePropImageOpa);
    d.recolor = ui_obj_style_color(obj, UiPartMain, UiStylePropImageRecolor);
    d.recolor_opa = (UiOpa)ui_obj_style_num(obj, UiPartMain, UiStylePropImageRecolorOpa);
    UiCoord w = img->dsc->width, h = img->dsc->height;
    // Wraps each offset into 0..size-1, negatives included, then starts the picture that far in,
    // less one size. With w 20, ofs_x -5 gives ox 15 and x1 = content.x1 - 5; ofs_x 25 gives ox 5
    // and x1 = content.x1 - 15.
    UiCoord ox = ((img->ofs_x % w) + w) % w, oy = ((img->ofs_y % h) + h) % h;
    UiArea area = content;
    area.x1 = content.x1 + ox - (ox ? w : 0);
    area.y1 = content.y1 + oy - (oy ? h : 0);
    ui_draw_image(&c, &area, img->dsc, &d);
}

// Builds on ui_obj_class and adds the destructor, drawing and content-size hooks above.
const UiObjClass ui_image_class = {
    &ui_obj_class,
    "image",
    sizeof(UiImage),
    nullptr,
    image_destructor,
    image_draw,
    image_content_size,
    nullptr,
    nullptr,
};

UiObj* ui_image_create(UiObj* parent) {
    return ui_obj_class_create_obj(&ui_image_class, parent);
}

static UiImage* as_image(const UiObj* obj) {
    // ui_check rejects a null object and any object not of the image class.
    ui_check(obj && ui_obj_has_class(obj, &ui_image_class));
    return (UiImage*)obj;
}

static void image_changed(UiObj* obj) {
    // The content size follows the picture, so the layout is redone as well as the object redrawn.
    obj->display->layout_invalid = true;
    ui_obj_invalidate(obj);
}

void ui_image_set_src(UiObj* obj, const char* path) {
    UiImage* img = as_image(obj);
    // Releases first, so a picture the image owned is freed before the new source is set.
    image_release(img);
    // A path that fails to load leaves no picture. The image then draws nothing and measures 0 x
    // 0.
    img->dsc = path ? ui_image_cache_get(path) : nullptr;
    image_changed(obj);
}

void ui_image_set_src_no_cache(UiObj* obj, const char* path) {
    UiImage* img = as_image(obj);
    image_release(img);
    // If the load fails, dsc stays null after the release above.
    if(path && load_path(path, &img->owned)) img->dsc = &img->owned;
    image_changed(obj);
}

void ui_image_set_src_dsc(UiObj* obj, const UiImageDsc* dsc) {
    UiImage* img = as_image(obj);
    image_release(img);
    // Only the pointer is kept, so the caller's descriptor must outlive its use by the image.
    img->dsc = dsc;
    image_changed(obj);
}

const UiImageDsc* ui_image_get_dsc(const UiObj* obj) {
    return as_image(obj)->dsc;
}

void ui_image_set_offset(UiObj* obj, UiCoord x, UiCoord y) {
    UiImage* img = as_image(obj);
    img->ofs_x = x;
    img->ofs_y = y;
    // Only redraws: an offset does not change the content size.
    ui_obj_invalidate(obj);
}
