// The kit's file driver over the storage service: fonts and images are read by
// their storage paths ("/ext/apps_assets/..."). Files are opened only if they
// exist, so a bad path from a widget never creates one.
#include "gui/gui_internal.h"

namespace {

void* fs_open(void* context, const char* path, UiFsMode mode) {
    File* file = storage_file_alloc((Storage*)context);
    FS_AccessMode access = mode == UiFsModeRead ? FSAM_READ : FSAM_READ_WRITE;
    if(storage_file_open(file, path, access, FSOM_OPEN_EXISTING)) return file;
    storage_file_free(file);
    return nullptr;
}

bool fs_close(void* context, void* file) {
    (void)context;
    bool ok = storage_file_close((File*)file);
    storage_file_free((File*)file);
    return ok;
}

bool fs_read(void* context, void* file, void* buffer, uint32_t size, uint32_t* read_size) {
    (void)context;
    *read_size = (uint32_t)storage_file_read((File*)file, buffer, size);
    return storage_file_get_error((File*)file) == FSE_OK;
}

bool fs_write(void* context, void* file, const void* buffer, uint32_t size, uint32_t* written) {
    (void)context;
    *written = (uint32_t)storage_file_write((File*)file, buffer, size);
    return storage_file_get_error((File*)file) == FSE_OK;
}

bool fs_seek(void* context, void* file, uint32_t offset, UiFsWhence whence) {
    (void)context;
    File* f = (File*)file;
    switch(whence) {
    case UiFsWhenceSet:
        return storage_file_seek(f, offset, true);
    case UiFsWhenceCur:
        return storage_file_seek(f, offset, false);
    case UiFsWhenceEnd: {
        // Offsets count back from the end; past the start means the start.
        uint64_t size = storage_file_size(f);
        uint64_t position = offset > size ? 0 : size - offset;
        return storage_file_seek(f, (uint32_t)position, true);
    }
    }
    return false;
}

bool fs_tell(void* context, void* file, uint32_t* position) {
    (void)context;
    *position = (uint32_t)storage_file_tell((File*)file);
    return storage_file_get_error((File*)file) == FSE_OK;
}

void* fs_dir_open(void* context, const char* path) {
    File* dir = storage_file_alloc((Storage*)context);
    if(storage_dir_open(dir, path)) return dir;
    storage_file_free(dir);
    return nullptr;
}

bool fs_dir_read(void* context, void* dir, char* name, uint32_t name_size, bool* is_dir) {
    (void)context;
    FileInfo info = {};
    if(!storage_dir_read((File*)dir, &info, name, (uint16_t)(name_size > UINT16_MAX ? UINT16_MAX : name_size))) {
        return false;
    }
    *is_dir = (info.flags & FSF_DIRECTORY) != 0;
    return true;
}

bool fs_dir_close(void* context, void* dir) {
    (void)context;
    bool ok = storage_dir_close((File*)dir);
    storage_file_free((File*)dir);
    return ok;
}

// One storage, the board's; the kit keeps the pointer for its lifetime.
UiFsDriver driver;

} // namespace

const UiFsDriver* gui_fs_driver(Storage* storage) {
    driver.open = fs_open;
    driver.close = fs_close;
    driver.read = fs_read;
    driver.write = fs_write;
    driver.seek = fs_seek;
    driver.tell = fs_tell;
    driver.dir_open = fs_dir_open;
    driver.dir_read = fs_dir_read;
    driver.dir_close = fs_dir_close;
    driver.cache_size = GUI_FS_CACHE_SIZE;
    driver.context = storage;
    return &driver;
}
