// File access of ui_kit through the registered drivers.
#include "ui_kit/ui_internal.h"

// Registering a letter again replaces its driver in place. A new letter takes the next slot, and
// running out of slots is a fatal check. is_default also makes the driver the one used for paths
// without a letter.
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

// The driver of a path and the path without its drive letter.
static const UiFsDriver* resolve(const char** path) {
    // "S:fonts/a.font" uses driver S and passes "fonts/a.font" on. An unregistered letter gives
    // null rather than the default. A path without a prefix goes to the default driver, which may
    // be null.
    const char* p = *path;
    if(!(p[0] && p[1] == ':')) return ui_ctx.fs_default;
    *path = p + 2;
    for(uint32_t i = 0; i < ui_ctx.fs_driver_count; i++) {
        if(ui_ctx.fs_drivers[i].letter == p[0]) return ui_ctx.fs_drivers[i].driver;
    }
    return nullptr;
}

bool ui_fs_open(UiFsFile* f, const char* path, UiFsMode mode) {
    // Zeroing first means a failed open leaves f looking closed to ui_fs_close and the other
    // calls.
    memset(f, 0, sizeof(*f));
    const UiFsDriver* drv = resolve(&path);
    if(!drv || !drv->open) return false;
    void* h = drv->open(drv->context, path, mode);
    if(!h) return false;
    f->driver = drv;
    f->file = h;
    // Each open file gets its own read cache when the driver asks for one; ui_fs_close frees it.
    if(drv->cache_size > 0) f->cache = (uint8_t*)ui_malloc(drv->cache_size);
    return true;
}

void ui_fs_close(UiFsFile* f) {
    if(f->driver && f->file && f->driver->close) f->driver->close(f->driver->context, f->file);
    ui_free(f->cache);
    memset(f, 0, sizeof(*f));
}

// Moves the driver's file pointer to where the next read starts.
static bool sync_driver_position(UiFsFile* f) {
    // position is where the caller reads next; driver_position is where the driver's pointer is.
    // The driver is sought only when the two differ, so sequential reads issue no seeks.
    if(f->driver_position == f->position) return true;
    if(!f->driver->seek || !f->driver->seek(f->driver->context, f->file, f->position, UiFsWhenceSet)) return false;
    f->driver_position = f->position;
    return true;
}

static bool driver_read(UiFsFile* f, void* buffer, uint32_t size, uint32_t* got) {
    *got = 0;
    if(!f->driver->read || !sync_driver_position(f)) return false;
    if(!f->driver->read(f->driver->context, f->file, buffer, size, got)) return false;
    f->driver_position += *got;
    return true;
}

// Serves bytes from the cache window [cache_start, cache_start + cache_fill) first. A remainder at
// least as large as the cache goes straight to the caller; otherwise the cache is refilled at the
// current position. Example: cache 512, position 100, 50 bytes wanted: 512 bytes are read at 100
// and 50 copied. A short read at end of file still returns true.
bool ui_fs_read(UiFsFile* f, void* buffer, uint32_t size, uint32_t* read_size) {
    *read_size = 0;
    if(!f->driver) return false;
    uint8_t* out = (uint8_t*)buffer;
    uint32_t cache_size = f->cache ? f->driver->cache_size : 0;
    while(size > 0) {
        if(f->cache && f->position >= f->cache_start && f->position - f->cache_start < f->cache_fill) {
            uint32_t offset = f->position - f->cache_start;
            uint32_t n = f->cache_fill - offset < size ? f->cache_fill - offset : size;
            memcpy(out, f->cache + offset, n);
            out += n;
            size -= n;
            f->position += n;
            *read_size += n;
            continue;
        }
        uint32_t got = 0;
        if(size >= cache_size) {
            // Too big for the cache (or none): straight into the caller's buffer.
            if(!driver_read(f, out, size, &got)) return false;
            f->position += got;
            *read_size += got;
            return true;
        }
        uint32_t start = f->position;
        if(!driver_read(f, f->cache, cache_size, &got)) {
            f->cache_fill = 0;
            return false;
        }
        f->cache_start = start;
        f->cache_fill = got;
        if(got == 0) return true; // end of file
    }
    return true;
}

// Set and Cur only move the logical position, and the driver is sought on the next read. End needs
// the driver to find the file's end, so both positions are updated there.
bool ui_fs_seek(UiFsFile* f, uint32_t offset, UiFsWhence whence) {
    if(!f->driver) return false;
    switch(whence) {
    case UiFsWhenceSet:
        f->position = offset;
        return true;
    case UiFsWhenceCur:
        f->position += offset;
        return true;
    case UiFsWhenceEnd: {
        // Only the driver knows where the end is.
        uint32_t end = 0;
        if(!f->driver->seek || !f->driver->tell) return false;
        if(!f->driver->seek(f->driver->context, f->file, offset, UiFsWhenceEnd)) return false;
        if(!f->driver->tell(f->driver->context, f->file, &end)) return false;
        f->position = f->driver_position = end;
        return true;
    }
    }
    return false;
}

bool ui_fs_tell(UiFsFile* f, uint32_t* position) {
    if(!f->driver) return false;
    *position = f->position;
    return true;
}

bool ui_fs_dir_open(UiFsDir* d, const char* path) {
    d->driver = nullptr;
    d->dir = nullptr;
    const UiFsDriver* drv = resolve(&path);
    if(!drv || !drv->dir_open) return false;
    void* h = drv->dir_open(drv->context, path);
    if(!h) return false;
    d->driver = drv;
    d->dir = h;
    return true;
}

bool ui_fs_dir_read(UiFsDir* d, char* name, uint32_t name_size, bool* is_dir) {
    // name and is_dir are reset first, so a failed or final read leaves an empty name.
    if(name_size > 0) name[0] = '\0';
    *is_dir = false;
    return d->driver && d->driver->dir_read && d->driver->dir_read(d->driver->context, d->dir, name, name_size, is_dir);
}

void ui_fs_dir_close(UiFsDir* d) {
    if(d->driver && d->dir && d->driver->dir_close) d->driver->dir_close(d->driver->context, d->dir);
    d->driver = nullptr;
    d->dir = nullptr;
}

// Reads a whole file into a new buffer, which the caller frees with ui_free. The length comes from
// seeking to the end and back. An empty file still gets a one-byte buffer, and a read shorter than
// the length fails the load.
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
