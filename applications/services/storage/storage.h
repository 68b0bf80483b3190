// Storage service: owns the SD card and its two FAT partitions, exposed as the roots
// "/bkp" and "/ext" plus the per-application aliases "/data" and "/assets". Every
// call below is a synchronous request run by the "StorageSrv" thread; any other
// thread may call them (never an interrupt). A request the service does not take
// within a generous bound fails with FSE_NOT_READY. A File handle belongs to one
// thread at a time.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "mivo/core/pubsub.h"
#include "mivo/core/string.h"

#define RECORD_STORAGE "storage"

#define STORAGE_EXT_PATH_PREFIX "/ext"
#define STORAGE_BKP_PATH_PREFIX "/bkp"
#define STORAGE_APP_DATA_PATH_PREFIX "/data"
#define STORAGE_APP_ASSETS_PATH_PREFIX "/assets"
#define STORAGE_APPS_DATA_DIR "/ext/apps_data"
#define STORAGE_APPS_ASSETS_DIR "/ext/apps_assets"

typedef struct Storage Storage;

typedef enum {
    FSE_OK = 0,
    FSE_NOT_READY = 1,
    FSE_EXIST = 2,
    FSE_NOT_EXIST = 3,
    FSE_INVALID_PARAMETER = 4,
    FSE_DENIED = 5,
    FSE_INVALID_NAME = 6,
    FSE_INTERNAL = 7,
    FSE_NOT_IMPLEMENTED = 8,
    FSE_ALREADY_OPEN = 9,
} FS_Error;

typedef enum {
    FSAM_READ = 1,
    FSAM_WRITE = 2,
    FSAM_READ_WRITE = 3,
} FS_AccessMode;

typedef enum {
    FSOM_OPEN_EXISTING = 1,
    FSOM_OPEN_ALWAYS = 2,
    FSOM_OPEN_APPEND = 4,
    FSOM_CREATE_NEW = 8,
    FSOM_CREATE_ALWAYS = 16,
    FSOM_NONBLOCKING = 32,
} FS_OpenMode;

typedef enum {
    ST_BKP = 0,
    ST_EXT = 1,
    ST_MAX = 2,
} StorageType;

typedef enum {
    StorageStatusOK = 0,
    StorageStatusNotReady = 1,
    StorageStatusNotMounted = 2,
    StorageStatusNoFS = 3,
    StorageStatusNotAccessible = 4,
    StorageStatusErrorInternal = 5,
} StorageStatus;

typedef enum {
    FST_UNKNOWN = 0,
    FST_FAT12 = 1,
    FST_FAT16 = 2,
    FST_FAT32 = 3,
    FST_EXFAT = 4,
} SDFsType;

typedef enum {
    FileTypeClosed = 0,
    FileTypeOpenDir = 1,
    FileTypeOpenFile = 2,
} FileType;

#define FSF_DIRECTORY (1 << 0)

typedef struct {
    uint8_t flags;
    uint64_t size;
} FileInfo;

typedef struct {
    SDFsType fs_type;
    uint32_t kb_total;
    uint32_t kb_free;
    uint16_t cluster_size; // sectors per cluster
    uint16_t sector_size;
    char label[34];
    uint8_t manufacturer_id;
    char oem_id[3];
    char product_name[6];
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} SDInfo;

typedef enum : uint8_t {
    StorageEventTypeCardMount = 0,
    StorageEventTypeCardUnmount = 1,
    StorageEventTypeCardMountError = 2,
    StorageEventTypeFileClose = 3,
    StorageEventTypeDirClose = 4,
} StorageEventType;

typedef struct {
    StorageEventType type;
} StorageEvent;

// The client's handle. The service sets file_id and type; error_id and
// internal_error_id tell the outcome of the last operation on it.
typedef struct File {
    uint32_t file_id;
    FileType type;
    FS_Error error_id;
    int32_t internal_error_id;
    Storage* storage;
} File;

// One open handle as the shell lists it.
typedef struct {
    StorageType storage;
    bool is_dir;
    uint8_t access_mode; // FS_AccessMode, 0 for directories
    char path[128];      // cut when longer
} StorageOpenFileInfo;

#ifdef __cplusplus
extern "C" {
#endif

// Service entry (thread "StorageSrv", 8 KiB); never returns.
int32_t storage_srv(void* p);

const char* filesystem_api_error_get_desc(FS_Error error_id);
const char* storage_error_get_desc(FS_Error error_id);
const char* storage_data_status_text(StorageStatus status);
const char* sd_api_get_fs_type_text(SDFsType fs_type);

MivoPubSub* storage_get_pubsub(Storage* storage);

// Handles.
File* storage_file_alloc(Storage* storage);
void storage_file_free(File* file);
bool storage_file_is_open(File* file);
bool storage_file_is_dir(File* file);
FS_Error storage_file_get_error(File* file);
int32_t storage_file_get_internal_error(File* file);
const char* storage_file_get_error_desc(File* file);

// Files. Without FSOM_NONBLOCKING an open waits until a conflicting handle held by
// another thread is closed; a conflict with the calling thread's own handle fails
// with FSE_ALREADY_OPEN at once, since waiting for it could never end.
bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
bool storage_file_close(File* file);
size_t storage_file_read(File* file, void* buff, size_t bytes_to_read);
size_t storage_file_write(File* file, const void* buff, size_t bytes_to_write);
bool storage_file_seek(File* file, uint32_t offset, bool from_start);
uint64_t storage_file_tell(File* file);
bool storage_file_truncate(File* file);
uint64_t storage_file_size(File* file);
bool storage_file_sync(File* file);
bool storage_file_eof(File* file);
bool storage_file_exists(Storage* storage, const char* path);

// Directories.
bool storage_dir_open(File* file, const char* path);
bool storage_dir_close(File* file);
bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length);
bool storage_dir_rewind(File* file);
bool storage_dir_exists(Storage* storage, const char* path);

// Common operations.
FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp);
FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo);
FS_Error storage_common_remove(Storage* storage, const char* path);
FS_Error storage_common_mkdir(Storage* storage, const char* path);
FS_Error storage_common_fs_info(
    Storage* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space, bool* read_only);
void storage_common_resolve_path_and_ensure_app_directory(Storage* storage, MivoString* path);
bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2);
bool storage_common_exists(Storage* storage, const char* path);
// A short copy is an error; the destination of a failed file copy is removed.
FS_Error storage_common_copy(Storage* storage, const char* old_path, const char* new_path);
// Within one partition the entry is renamed in place (an existing destination file
// is replaced in one step); across partitions it is copied, and the source is
// removed only after a complete copy. A directory never moves into itself.
FS_Error storage_common_rename(Storage* storage, const char* old_path, const char* new_path);
// Syncs every file open for writing and stops the service: later calls block.
void storage_common_shutdown(Storage* storage);

// Simplified helpers.
bool storage_simply_remove(Storage* storage, const char* path);
bool storage_simply_remove_recursive(Storage* storage, const char* path);
bool storage_simply_mkdir(Storage* storage, const char* path);
size_t storage_simply_read_entire_file(Storage* storage, const char* path, void* buffer, size_t buffer_size);
// True only when every byte was written.
bool storage_simply_write_entire_file(Storage* storage, const char* path, const void* buffer, size_t length);
void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename, const char* fileextension,
    MivoString* nextfilename, uint8_t max_len);

// Card and partitions. Formatting refuses a partition with open handles.
FS_Error storage_sd_format(Storage* storage, const char* path);
FS_Error storage_sd_make_filesystem(Storage* storage, const char* path);
FS_Error storage_sd_unmount(Storage* storage, const char* path);
FS_Error storage_sd_mount(Storage* storage, const char* path);
FS_Error storage_sd_info(Storage* storage, const char* path, SDInfo* info);
FS_Error storage_sd_status(Storage* storage, const char* path);
void storage_backup_set_readonly(Storage* storage, bool readonly);

// Statistics for the shell: the handles open now, up to `capacity` of them copied
// into `items`; returns how many there are.
size_t storage_get_open_files(Storage* storage, StorageOpenFileInfo* items, size_t capacity);

#ifdef __cplusplus
}
#endif
