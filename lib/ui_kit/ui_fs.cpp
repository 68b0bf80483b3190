// File access of ui_kit through the registered drivers.
#include "ui_kit/ui_internal.h"

void ui_fs_register_driver(char letter, const UiFsDriver* driver, bool is_default) {
    for(uint32_t i = 0; i < ui_ctx.fs_driver_count; i++) {
        if(ui_ctx.fs_drivers[i].letter == letter) {
            ui_ctx.fs_drivers[i].driver = driver;
            if(is_default) ui_ctx.fs_default = driver;
            return;
        }
    }
    ui_check(ui_ctx.fs_driver_count < sizeof(ui_ctx.fs_drivers) / sizeof(ui_ctx.fs_drivers[0]));
    ui_ctx.fs_drivers[ui_ctx.fs_driver_count].letter = letter;
    ui_ctx.fs_drivers[ui_ctx.fs_driver_count].driver = driver;
    ui_ctx.fs_driver_count++;
    if(is_default) ui_ctx.fs_default = driver;
}

bool ui_fs_open(UiFsFile* f, const char* path, UiFsMode mode) {
    f->driver = nullptr;
    f->file = nullptr;
    const UiFsDriver* drv = ui_ctx.fs_default;
    if(path[0] && path[1] == ':') {
        drv = nullptr;
        for(uint32_t i = 0; i < ui_ctx.fs_driver_count; i++) {
            if(ui_ctx.fs_drivers[i].letter == path[0]) drv = ui_ctx.fs_drivers[i].driver;
        }
        path += 2;
    }
    if(!drv || !drv->open) return false;
    void* h = drv->open(drv->context, path, mode);
    if(!h) return false;
    f->driver = drv;
    f->file = h;
    return true;
}

void ui_fs_close(UiFsFile* f) {
    if(f->driver && f->file && f->driver->close) f->driver->close(f->driver->context, f->file);
    f->driver = nullptr;
    f->file = nullptr;
}

bool ui_fs_read(UiFsFile* f, void* buffer, uint32_t size, uint32_t* read_size) {
    *read_size = 0;
    return f->driver && f->driver->read && f->driver->read(f->driver->context, f->file, buffer, size, read_size);
}

bool ui_fs_seek(UiFsFile* f, uint32_t offset, UiFsWhence whence) {
    return f->driver && f->driver->seek && f->driver->seek(f->driver->context, f->file, offset, whence);
}

bool ui_fs_tell(UiFsFile* f, uint32_t* position) {
    return f->driver && f->driver->tell && f->driver->tell(f->driver->context, f->file, position);
}

bool ui_fs_load_file(const char* path, uint8_t** data, uint32_t* size) {
    UiFsFile f;
    if(!ui_fs_open(&f, path, UiFsModeRead)) return false;
    uint32_t len = 0;
    bool ok = ui_fs_seek(&f, 0, UiFsWhenceEnd) && ui_fs_tell(&f, &len) && ui_fs_seek(&f, 0, UiFsWhenceSet);
    // Fonts and images are small; a file above 4 MiB is refused rather than read.
    ok = ok && len <= 4u * 1024 * 1024;
    uint8_t* buf = nullptr;
    if(ok) {
        buf = (uint8_t*)ui_malloc(len ? len : 1);
        uint32_t got = 0;
        ok = ui_fs_read(&f, buf, len, &got) && got == len;
    }
    ui_fs_close(&f);
    if(!ok) {
        ui_free(buf);
        return false;
    }
    *data = buf;
    *size = len;
    return true;
}
