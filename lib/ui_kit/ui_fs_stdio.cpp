// A ui_kit file driver over the C library's stdio below a root directory, for host
// tools and tests (the firmware registers a storage-backed driver instead).
#include <stdio.h>

#include "ui_kit/ui_internal.h"

typedef struct {
    UiFsDriver driver;
    char root[256];
} StdioDriver;

// A few roots at once (tests mount several); the same root reuses its slot.
static StdioDriver s_stdio[4];
static uint32_t s_next;

static void* stdio_open(void* context, const char* path, UiFsMode mode) {
    StdioDriver* d = (StdioDriver*)context;
    if(strstr(path, "..")) return nullptr;
    char full[512];
    snprintf(full, sizeof(full), "%s/%s", d->root, path[0] == '/' ? path + 1 : path);
    // Files are opened only if they exist: "r+b" never creates one.
    return fopen(full, mode == UiFsModeRead ? "rb" : "r+b");
}

static bool stdio_close(void* context, void* file) {
    (void)context;
    return fclose((FILE*)file) == 0;
}

static bool stdio_read(void* context, void* file, void* buffer, uint32_t size, uint32_t* read_size) {
    (void)context;
    *read_size = (uint32_t)fread(buffer, 1, size, (FILE*)file);
    return !ferror((FILE*)file);
}

static bool stdio_write(void* context, void* file, const void* buffer, uint32_t size, uint32_t* written) {
    (void)context;
    *written = (uint32_t)fwrite(buffer, 1, size, (FILE*)file);
    return *written == size;
}

static bool stdio_seek(void* context, void* file, uint32_t offset, UiFsWhence whence) {
    (void)context;
    int w = whence == UiFsWhenceSet ? SEEK_SET : whence == UiFsWhenceCur ? SEEK_CUR : SEEK_END;
    return fseek((FILE*)file, (long)offset, w) == 0;
}

static bool stdio_tell(void* context, void* file, uint32_t* position) {
    (void)context;
    long p = ftell((FILE*)file);
    if(p < 0) return false;
    *position = (uint32_t)p;
    return true;
}

const UiFsDriver* ui_fs_stdio_driver(const char* root_dir) {
    StdioDriver* d = nullptr;
    for(StdioDriver& slot : s_stdio) {
        if(slot.driver.open && strcmp(slot.root, root_dir) == 0) d = &slot;
    }
    if(!d) {
        d = &s_stdio[s_next];
        s_next = (s_next + 1) % (sizeof(s_stdio) / sizeof(s_stdio[0]));
    }
    snprintf(d->root, sizeof(d->root), "%s", root_dir);
    d->driver.open = stdio_open;
    d->driver.close = stdio_close;
    d->driver.read = stdio_read;
    d->driver.write = stdio_write;
    d->driver.seek = stdio_seek;
    d->driver.tell = stdio_tell;
    d->driver.context = d;
    return &d->driver;
}
