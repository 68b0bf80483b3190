// Inside the storage service: the service object, the per-partition records and
// the request messages. Everything here is touched by the StorageSrv thread only,
// except the queue and the gate flag, which are thread-safe objects.
#pragma once

#include "mivo/core/core.h"
#include "storage/storage.h"

#define TAG "Storage"

typedef struct StorageData StorageData;
typedef struct StorageFile StorageFile;

// File and directory operations work on a registered handle; they set the handle's
// error_id and internal_error_id and succeed exactly when error_id is FSE_OK.
typedef struct {
    bool (*const open)(
        StorageData* storage, StorageFile* entry, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
    bool (*const close)(StorageFile* entry);
    uint16_t (*const read)(StorageFile* entry, void* buff, uint16_t bytes_to_read);
    uint16_t (*const write)(StorageFile* entry, const void* buff, uint16_t bytes_to_write);
    bool (*const seek)(StorageFile* entry, uint32_t offset, bool from_start);
    uint64_t (*const tell)(StorageFile* entry);
    bool (*const truncate)(StorageFile* entry);
    uint64_t (*const size)(StorageFile* entry);
    bool (*const sync)(StorageFile* entry);
    bool (*const eof)(StorageFile* entry);
} FS_File_Api;

typedef struct {
    bool (*const open)(StorageData* storage, StorageFile* entry, const char* path);
    bool (*const close)(StorageFile* entry);
    bool (*const read)(StorageFile* entry, FileInfo* fileinfo, char* name, uint16_t name_length);
    bool (*const rewind)(StorageFile* entry);
} FS_Dir_Api;

typedef struct {
    FS_Error (*const stat)(StorageData* storage, const char* path, FileInfo* fileinfo);
    FS_Error (*const remove)(StorageData* storage, const char* path);
    FS_Error (*const mkdir)(StorageData* storage, const char* path);
    FS_Error (*const fs_info)(StorageData* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space);
    bool (*const equivalent_path)(const char* path1, const char* path2);
    // Renames within the partition; an existing destination file is replaced.
    FS_Error (*const rename)(StorageData* storage, const char* old_path, const char* new_path);
} FS_Common_Api;

typedef struct {
    FS_Error (*const mount)(StorageData* storage);
    FS_Error (*const unmount)(StorageData* storage);
    FS_Error (*const format)(StorageData* storage);
    FS_Error (*const info)(StorageData* storage, SDInfo* info);
    const char* (*const prefix)(StorageData* storage);
} FS_Storage_Api;

typedef struct {
    FS_File_Api file;
    FS_Dir_Api dir;
    FS_Common_Api common;
    FS_Storage_Api storage;
} FS_Api;

typedef struct {
    void (*tick)(StorageData* storage);
} StorageApi;

// One registered handle. `owner` is the thread that opened it, so that an open
// which would wait for its own thread fails instead.
struct StorageFile {
    File* file;
    void* file_data;
    MivoString* path;
    FS_AccessMode access_mode;
    bool is_dir;
    MivoThreadId owner;
    StorageFile* next;
};

struct StorageData {
    const FS_Api* fs_api;
    StorageApi api;
    void* data;
    StorageStatus status;
    StorageFile* files;
    uint32_t timestamp;
    bool read_only;
};

struct Storage {
    // The service thread, which must never wait on itself; set once the loop runs
    // (atomic: clients read it meanwhile).
    MivoThreadId thread_id;
    MivoMessageQueue* message_queue;
    MivoEventFlag* shutdown_gate;
    StorageData storage[ST_MAX];
    MivoPubSub* pubsub;
    MivoString* path_aliased;
    MivoString* path_storage;
    MivoPubSub* power_pubsub;
    MivoPubSubSubscription* power_subscription;
    uint32_t next_file_id;
};

#define STORAGE_GATE_OPEN (1U << 0)
// Generous: a request may queue behind a card format or a long copy. It only bounds
// the wait until the service takes the request; one taken is always answered.
#define STORAGE_REQUEST_TIMEOUT_MS 60000U

typedef enum {
    StorageCommandFileOpen = 0,
    StorageCommandFileClose = 1,
    StorageCommandFileRead = 2,
    StorageCommandFileWrite = 3,
    StorageCommandFileSeek = 4,
    StorageCommandFileTell = 5,
    StorageCommandFileTruncate = 6,
    StorageCommandFileSize = 7,
    StorageCommandFileSync = 8,
    StorageCommandFileEof = 9,
    StorageCommandDirOpen = 10,
    StorageCommandDirClose = 11,
    StorageCommandDirRead = 12,
    StorageCommandDirRewind = 13,
    StorageCommandCommonTimestamp = 14,
    StorageCommandCommonStat = 15,
    StorageCommandCommonRemove = 16,
    StorageCommandCommonMkDir = 17,
    StorageCommandCommonFSInfo = 18,
    StorageCommandSDFormat = 19,
    StorageCommandSDMakePartitions = 20,
    StorageCommandSDUnmount = 21,
    StorageCommandSDInfo = 22,
    StorageCommandSDStatus = 23,
    StorageCommandCommonResolvePath = 24,
    StorageCommandSDMount = 25,
    StorageCommandCommonEquivalentPath = 26,
    StorageCommandBackupReadOnly = 27,
    StorageCommandCommonShutdown = 28,
    StorageCommandCommonRename = 29,
    StorageCommandOpenFiles = 30,
} StorageCommand;

typedef struct {
    File* file;
    const char* path;
    FS_AccessMode access_mode;
    FS_OpenMode open_mode;
    MivoThreadId thread_id;
    bool* conflict_is_own; // set when the conflicting handle belongs to the caller
} SADataFOpen;

typedef struct {
    File* file;
    void* buff;
    uint16_t bytes_to_read;
} SADataFRead;

typedef struct {
    File* file;
    const void* buff;
    uint16_t bytes_to_write;
} SADataFWrite;

typedef struct {
    File* file;
    uint32_t offset;
    bool from_start;
} SADataFSeek;

typedef struct {
    File* file;
    const char* path;
    MivoThreadId thread_id;
    bool* conflict_is_own;
} SADataDOpen;

typedef struct {
    File* file;
    FileInfo* fileinfo;
    char* name;
    uint16_t name_length;
} SADataDRead;

typedef struct {
    File* file;
} SADataFile;

typedef struct {
    const char* path;
    uint32_t* timestamp;
    MivoThreadId thread_id;
} SADataCTimestamp;

typedef struct {
    const char* path;
    FileInfo* fileinfo;
    MivoThreadId thread_id;
} SADataCStat;

typedef struct {
    const char* path;
    MivoThreadId thread_id;
} SADataCPath;

typedef struct {
    const char* fs_path;
    uint64_t* total_space;
    uint64_t* free_space;
    bool* read_only;
    MivoThreadId thread_id;
} SADataCFSInfo;

typedef struct {
    MivoString* path;
    MivoThreadId thread_id;
} SADataCResolvePath;

typedef struct {
    const char* path1;
    const char* path2;
    bool check_subdir;
    MivoThreadId thread_id;
} SADataCEquivPath;

typedef struct {
    const char* old_path;
    const char* new_path;
    MivoThreadId thread_id;
} SADataCRename;

typedef struct {
    const char* path;
    SDInfo* info;
    MivoThreadId thread_id;
} SADataSDInfo;

typedef struct {
    bool readonly;
} SADataBackupReadOnly;

typedef struct {
    StorageOpenFileInfo* items;
    size_t capacity;
} SADataOpenFiles;

typedef union {
    SADataFOpen fopen;
    SADataFRead fread;
    SADataFWrite fwrite;
    SADataFSeek fseek;
    SADataDOpen dopen;
    SADataDRead dread;
    SADataFile file;
    SADataCTimestamp ctimestamp;
    SADataCStat cstat;
    SADataCPath cpath;
    SADataCFSInfo cfsinfo;
    SADataCResolvePath cresolvepath;
    SADataCEquivPath cequivpath;
    SADataCRename crename;
    SADataSDInfo sdinfo;
    SADataBackupReadOnly backup;
    SADataOpenFiles openfiles;
} SAData;

typedef union {
    bool bool_value;
    uint16_t uint16_value;
    uint64_t uint64_value;
    FS_Error error_value;
    const char* cstring_value;
    size_t size_value;
} SAReturn;

typedef struct {
    MivoRequest* request;
    StorageCommand command;
    SAData* data;
    SAReturn* return_data;
} StorageMessage;

// Start-up: mounts what the card offers and subscribes to `power_pubsub` (may be
// null) for the shutdown announcement. Tests run one instance per test.
Storage* storage_app_alloc(MivoPubSub* power_pubsub);
// The service loop; never returns.
[[noreturn]] void storage_app_run(Storage* storage);

void storage_process_message(Storage* storage, StorageMessage* message);

// The SD back end over the FAT seam.
void storage_ext_init(StorageData* storage, uint8_t volume);
// Card-wide partitioning: a fresh partition table and a file system on each.
FS_Error storage_ext_make_filesystem(StorageData* storages);
FS_Error storage_ext_fat_to_fs_error(int result);

// Path helpers shared by the service and the client.
// Splits `path` (after its four-character root) into names, drops empty and "."
// names, and writes "/name/name..." into `out`. False for "..", and for names that
// cannot exist on FAT.
bool storage_path_normalize(const char* path, MivoString* out);
// Letter case does not matter on FAT.
bool storage_path_equal(const char* a, const char* b);

// The POSIX file layer's start-up, run once by the service.
void storage_posix_init(Storage* storage);

// Gives the settings library its file layer over this service. Runs before the
// service's record exists: providers open the record and wait for it.
void storage_setting_files_register(void);
