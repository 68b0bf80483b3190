// File access of ui_kit: fonts and images are read through a driver that the owner
// registers (the GUI service maps it onto storage). A path may start with a drive
// letter ("C:/ext/..."); a path without one goes to the default driver.
// Owner thread only, under the GUI lock.
#pragma once

#include "ui_kit/ui_types.h"

typedef enum {
    UiFsModeRead = 1,
    UiFsModeWrite = 2,
} UiFsMode;

typedef enum {
    UiFsWhenceSet = 0,
    UiFsWhenceCur = 1,
    UiFsWhenceEnd = 2,
} UiFsWhence;

typedef struct {
    void* (*open)(void* context, const char* path, UiFsMode mode); // null on failure
    bool (*close)(void* context, void* file);
    // Reads up to size bytes; *read_size gets the count. False on failure.
    bool (*read)(void* context, void* file, void* buffer, uint32_t size, uint32_t* read_size);
    bool (*write)(void* context, void* file, const void* buffer, uint32_t size, uint32_t* written);
    bool (*seek)(void* context, void* file, uint32_t offset, UiFsWhence whence);
    bool (*tell)(void* context, void* file, uint32_t* position);
    // Directory listing; null when the driver has none.
    void* (*dir_open)(void* context, const char* path); // null on failure
    // The next entry: its name (cut to name_size) and whether it is a directory.
    // False at the end of the listing or on failure.
    bool (*dir_read)(void* context, void* dir, char* name, uint32_t name_size, bool* is_dir);
    bool (*dir_close)(void* context, void* dir);
    // Bytes of read cache each open file gets; 0 reads straight through. Small
    // reads (font glyphs, image headers) then cost one driver call per cache fill.
    uint32_t cache_size;
    void* context;
} UiFsDriver;

// Registers the driver for a drive letter. is_default makes it the driver of
// paths without a letter. The driver struct must outlive the kit.
void ui_fs_register_driver(char letter, const UiFsDriver* driver, bool is_default);

typedef struct {
    const UiFsDriver* driver;
    void* file;
    // The read cache holds the file's bytes [cache_start, cache_start + cache_fill).
    uint8_t* cache;
    uint32_t cache_start;
    uint32_t cache_fill;
    uint32_t position;        // where the next read starts
    uint32_t driver_position; // where the driver's file pointer stands
} UiFsFile;

bool ui_fs_open(UiFsFile* f, const char* path, UiFsMode mode);
void ui_fs_close(UiFsFile* f);
bool ui_fs_read(UiFsFile* f, void* buffer, uint32_t size, uint32_t* read_size);
bool ui_fs_seek(UiFsFile* f, uint32_t offset, UiFsWhence whence);
bool ui_fs_tell(UiFsFile* f, uint32_t* position);

typedef struct {
    const UiFsDriver* driver;
    void* dir;
} UiFsDir;

bool ui_fs_dir_open(UiFsDir* d, const char* path);
// The next entry; false at the end or on failure.
bool ui_fs_dir_read(UiFsDir* d, char* name, uint32_t name_size, bool* is_dir);
void ui_fs_dir_close(UiFsDir* d);
// Reads a whole file into a block from the kit's allocator (ui_free it).
bool ui_fs_load_file(const char* path, uint8_t** data, uint32_t* size);

// A driver over the C library's stdio below a root directory, for host tools and
// tests (paths are joined to the root; ".." is refused). Up to four roots at once.
const UiFsDriver* ui_fs_stdio_driver(const char* root_dir);
