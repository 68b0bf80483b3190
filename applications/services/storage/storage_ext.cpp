// The SD back end: the service's operation table over the FAT file-system seam.
// Runs on the StorageSrv thread only.
#include <string.h>

#include "mivo_hal/mivo_hal_fatfs.h"
#include "storage/storage_internal.h"

// Translates the service's generic file, directory and partition operations into calls on the FAT
// seam, and maps each FatResult to an FS_Error. Both partitions share the one fs_api table;
// storage_ext_init binds a StorageData to its volume number and "N:/" prefix through a static
// SDData slot, and the operations read the volume back from there. Per-handle calls keep the
// back-end FatFile or FatDir in StorageFile::file_data and record both the raw and the mapped
// result on the client's File. A handle with no back-end object reports an error instead of being
// used.
#define TAG_EXT "StorageExt"

namespace {

// Requests of the first partition, in sectors: 256 MiB.
constexpr uint64_t kBackupPartitionSectors = 0x80000;
// Volume label that ext_format writes onto a freshly made file system.
constexpr const char* kFormatLabel = "Zentari SD";

// Per-partition data reached through StorageData::data: the FAT volume number and its prefix
// string, for example "0:/".
struct SDData {
    uint8_t volume;
    char prefix[4];
};

// One slot per StorageType, indexed by volume in storage_ext_init, so a volume must be below
// ST_MAX.
SDData sd_data[ST_MAX];

// Stores the raw FatResult in internal_error_id and its mapped FS_Error in error_id, and returns
// true only on FSE_OK. Every per-handle operation reports through here.
bool set_result(File* file, FatResult result) {
    file->internal_error_id = (int32_t)result;
    file->error_id = storage_ext_fat_to_fs_error(result);
    return file->error_id == FSE_OK;
}

// Volume number of the partition, read from the SDData that storage_ext_init attached.
uint8_t volume_of(StorageData* storage) {
    return ((SDData*)storage->data)->volume;
}

// Access bits map one to one. For open modes, FSOM_OPEN_APPEND takes precedence over
// FSOM_OPEN_ALWAYS, the two create flags are ORed in on their own, and FSOM_OPEN_EXISTING and
// FSOM_NONBLOCKING add no bit here.
bool ext_file_open(
    StorageData*, StorageFile* entry, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    uint8_t mode = 0;
    if(access_mode & FSAM_READ) mode |= FAT_MODE_READ;
    if(access_mode & FSAM_WRITE) mode |= FAT_MODE_WRITE;
    if(open_mode & FSOM_OPEN_APPEND)
        mode |= FAT_MODE_OPEN_APPEND;
    else if(open_mode & FSOM_OPEN_ALWAYS)
        mode |= FAT_MODE_OPEN_ALWAYS;
    if(open_mode & FSOM_CREATE_NEW) mode |= FAT_MODE_CREATE_NEW;
    if(open_mode & FSOM_CREATE_ALWAYS) mode |= FAT_MODE_CREATE_ALWAYS;
    FatFile* fat_file = nullptr;
    bool ok = set_result(entry->file, fat_open(&fat_file, path, mode));
    // Stored whether or not the open succeeded: it stays nullptr unless fat_open set it, which is
    // the case the null checks in the other calls handle.
    entry->file_data = fat_file;
    return ok;
}

bool ext_file_close(StorageFile* entry) {
    // A handle whose open failed never had a back-end object.
    if(!entry->file_data) return set_result(entry->file, FatResultOk);
    bool ok = set_result(entry->file, fat_close((FatFile*)entry->file_data));
    // Cleared after closing, so a second close takes the early return and succeeds without
    // touching the back end.
    entry->file_data = nullptr;
    return ok;
}

// The count is carried as uint16_t, so one call moves at most 65535 bytes; done is what the seam
// reports actually read.
uint16_t ext_file_read(StorageFile* entry, void* buff, uint16_t bytes_to_read) {
    size_t done = 0;
    if(!entry->file_data) {
        set_result(entry->file, FatResultInvalidObject);
        return 0;
    }
    set_result(entry->file, fat_read((FatFile*)entry->file_data, buff, bytes_to_read, &done));
    return (uint16_t)done;
}

uint16_t ext_file_write(StorageFile* entry, const void* buff, uint16_t bytes_to_write) {
    size_t done = 0;
    if(!entry->file_data) {
        set_result(entry->file, FatResultInvalidObject);
        return 0;
    }
    set_result(entry->file, fat_write((FatFile*)entry->file_data, buff, bytes_to_write, &done));
    return (uint16_t)done;
}

bool ext_file_seek(StorageFile* entry, uint32_t offset, bool from_start) {
    FatFile* fat_file = (FatFile*)entry->file_data;
    if(!fat_file) return set_result(entry->file, FatResultInvalidObject);
    // A relative seek adds to the current position: at 100 with offset 20 and from_start false,
    // the target is 120. offset is unsigned, so it only moves forward.
    uint64_t position = from_start ? offset : fat_tell(fat_file) + offset;
    return set_result(entry->file, fat_lseek(fat_file, position));
}

uint64_t ext_file_tell(StorageFile* entry) {
    if(!entry->file_data) {
        set_result(entry->file, FatResultInvalidObject);
        return 0;
    }
    // Resets the handle's error to OK, since fat_tell returns no result code.
    set_result(entry->file, FatResultOk);
    return fat_tell((FatFile*)entry->file_data);
}

bool ext_file_truncate(StorageFile* entry) {
    if(!entry->file_data) return set_result(entry->file, FatResultInvalidObject);
    return set_result(entry->file, fat_truncate((FatFile*)entry->file_data));
}

uint64_t ext_file_size(StorageFile* entry) {
    if(!entry->file_data) {
        set_result(entry->file, FatResultInvalidObject);
        return 0;
    }
    set_result(entry->file, FatResultOk);
    return fat_size((FatFile*)entry->file_data);
}

bool ext_file_sync(StorageFile* entry) {
    if(!entry->file_data) return set_result(entry->file, FatResultInvalidObject);
    return set_result(entry->file, fat_sync((FatFile*)entry->file_data));
}

bool ext_file_eof(StorageFile* entry) {
    if(!entry->file_data) {
        set_result(entry->file, FatResultInvalidObject);
        // Reports end of file for a handle with no back-end object, so a read loop that polls eof
        // stops.
        return true;
    }
    set_result(entry->file, FatResultOk);
    return fat_eof((FatFile*)entry->file_data);
}

bool ext_dir_open(StorageData*, StorageFile* entry, const char* path) {
    FatDir* dir = nullptr;
    bool ok = set_result(entry->file, fat_opendir(&dir, path));
    entry->file_data = dir;
    return ok;
}

bool ext_dir_close(StorageFile* entry) {
    if(!entry->file_data) return set_result(entry->file, FatResultOk);
    bool ok = set_result(entry->file, fat_closedir((FatDir*)entry->file_data));
    entry->file_data = nullptr;
    return ok;
}

bool ext_dir_read(StorageFile* entry, FileInfo* fileinfo, char* name, uint16_t name_length) {
    if(!entry->file_data) return set_result(entry->file, FatResultInvalidObject);
    FatFileInfo info;
    if(!set_result(entry->file, fat_readdir((FatDir*)entry->file_data, &info))) return false;
    // fat_readdir returns OK with an empty name at the end, which is turned into FSE_NOT_EXIST so
    // a caller can tell the end from a failure.
    if(info.name[0] == '\0') {
        // The end of the directory.
        entry->file->error_id = FSE_NOT_EXIST;
        return false;
    }
    if(fileinfo) {
        fileinfo->flags = (info.attributes & FAT_ATTR_DIRECTORY) ? FSF_DIRECTORY : 0;
        fileinfo->size = info.size;
    }
    // At most name_length minus 1 characters are copied and the last byte is always set to the
    // terminator: with name_length 8, "readme.txt" becomes "readme.". A name_length of 1 gives an
    // empty string.
    if(name && name_length) {
        strncpy(name, info.name, name_length - 1);
        name[name_length - 1] = '\0';
    }
    return true;
}

bool ext_dir_rewind(StorageFile* entry) {
    if(!entry->file_data) return set_result(entry->file, FatResultInvalidObject);
    return set_result(entry->file, fat_rewinddir((FatDir*)entry->file_data));
}

// fileinfo is optional and is filled only on success, with just the directory flag and the size.
FS_Error ext_common_stat(StorageData*, const char* path, FileInfo* fileinfo) {
    FatFileInfo info;
    FS_Error error = storage_ext_fat_to_fs_error(fat_stat(path, &info));
    if(error == FSE_OK && fileinfo) {
        fileinfo->flags = (info.attributes & FAT_ATTR_DIRECTORY) ? FSF_DIRECTORY : 0;
        fileinfo->size = info.size;
    }
    return error;
}

FS_Error ext_common_remove(StorageData*, const char* path) {
    return storage_ext_fat_to_fs_error(fat_unlink(path));
}

FS_Error ext_common_mkdir(StorageData*, const char* path) {
    return storage_ext_fat_to_fs_error(fat_mkdir(path));
}

// The path is ignored: the figures are for the whole volume bound to this StorageData. Example:
// 1000 free clusters of 64 sectors, with 512-byte sectors, give 32,768,000 free bytes; the 64-bit
// casts keep large cards from overflowing.
FS_Error ext_common_fs_info(StorageData* storage, const char*, uint64_t* total_space, uint64_t* free_space) {
    FatVolumeSpace space;
    FS_Error error = storage_ext_fat_to_fs_error(fat_getfree(volume_of(storage), &space));
    if(error != FSE_OK) return error;
    uint64_t cluster_bytes = (uint64_t)space.sectors_per_cluster * FAT_SECTOR_SIZE;
    if(total_space) *total_space = (uint64_t)space.total_clusters * cluster_bytes;
    if(free_space) *free_space = (uint64_t)space.free_clusters * cluster_bytes;
    return FSE_OK;
}

// Pure string comparison through storage_path_equal, with no call to the back end.
bool ext_common_equivalent_path(const char* path1, const char* path2) {
    return storage_path_equal(path1, path2);
}

FS_Error ext_common_rename(StorageData*, const char* old_path, const char* new_path) {
    return storage_ext_fat_to_fs_error(fat_rename(old_path, new_path));
}

// Status becomes OK only when the mount succeeds; on failure it keeps its earlier value.
FS_Error ext_mount(StorageData* storage) {
    FS_Error error = storage_ext_fat_to_fs_error(fat_mount(volume_of(storage)));
    if(error == FSE_OK) storage->status = StorageStatusOK;
    return error;
}

FS_Error ext_unmount(StorageData* storage) {
    FS_Error error = storage_ext_fat_to_fs_error(fat_unmount(volume_of(storage)));
    if(error == FSE_OK) storage->status = StorageStatusNotReady;
    return error;
}

// Status follows progress: NotAccessible while fat_mkfs runs, NoFS once it has made the file
// system, NotMounted once the label is set, and OK after the final mount. A failure returns early
// and leaves the status of the last stage reached.
FS_Error ext_format(StorageData* storage) {
    uint8_t volume = volume_of(storage);
    storage->status = StorageStatusNotAccessible;
    FatResult result = fat_mkfs(volume, FatFsTypeUnknown);
    if(result != FatResultOk) return storage_ext_fat_to_fs_error(result);
    storage->status = StorageStatusNoFS;
    // The label lives in the file system, which must be mounted to take it.
    result = fat_mount(volume);
    if(result == FatResultOk) result = fat_setlabel(volume, kFormatLabel);
    if(result != FatResultOk) return storage_ext_fat_to_fs_error(result);
    // The label is set by then, so a failure of this second mount leaves the partition reported as
    // formatted but not mounted.
    storage->status = StorageStatusNotMounted;
    result = fat_mount(volume);
    if(result != FatResultOk) return storage_ext_fat_to_fs_error(result);
    storage->status = StorageStatusOK;
    return FSE_OK;
}

// info is zeroed first, so the card identity stays zero when fat_disk_card_info gives nothing. A
// label or space failure returns early with only the fields set so far.
FS_Error ext_info(StorageData* storage, SDInfo* info) {
    memset(info, 0, sizeof(*info));
    FatCardInfo card;
    if(fat_disk_card_info(&card)) {
        info->manufacturer_id = card.manufacturer_id;
        memcpy(info->oem_id, card.oem_id, sizeof(info->oem_id));
        memcpy(info->product_name, card.product_name, sizeof(info->product_name));
        info->product_revision_major = card.product_revision_major;
        info->product_revision_minor = card.product_revision_minor;
        info->product_serial_number = card.product_serial_number;
        info->manufacturing_month = card.manufacturing_month;
        info->manufacturing_year = card.manufacturing_year;
    }
    uint8_t volume = volume_of(storage);
    FatResult result = fat_getlabel(volume, info->label, sizeof(info->label));
    if(result != FatResultOk) return storage_ext_fat_to_fs_error(result);
    FatVolumeSpace space;
    result = fat_getfree(volume, &space);
    if(result != FatResultOk) return storage_ext_fat_to_fs_error(result);
    // Sizes are in sectors here; kb_total divides by 1024 first and then multiplies by
    // FAT_SECTOR_SIZE to give KiB.
    uint64_t total_sectors = (uint64_t)space.total_clusters * space.sectors_per_cluster;
    uint64_t free_sectors = (uint64_t)space.free_clusters * space.sectors_per_cluster;
    // Cast directly, so the seam's type numbering is read as SDFsType's.
    info->fs_type = (SDFsType)space.fs_type;
    info->kb_total = (uint32_t)(total_sectors / 1024 * FAT_SECTOR_SIZE);
    info->kb_free = (uint32_t)(free_sectors / 1024 * FAT_SECTOR_SIZE);
    info->cluster_size = space.sectors_per_cluster;
    info->sector_size = FAT_SECTOR_SIZE;
    return FSE_OK;
}

const char* ext_prefix(StorageData* storage) {
    return ((SDData*)storage->data)->prefix;
}

// Operation table shared by both partitions; which volume a call touches comes from
// StorageData::data, not from the table.
const FS_Api fs_api = {
    .file =
        {
            .open = ext_file_open,
            .close = ext_file_close,
            .read = ext_file_read,
            .write = ext_file_write,
            .seek = ext_file_seek,
            .tell = ext_file_tell,
            .truncate = ext_file_truncate,
            .size = ext_file_size,
            .sync = ext_file_sync,
            .eof = ext_file_eof,
        },
    .dir =
        {
            .open = ext_dir_open,
            .close = ext_dir_close,
            .read = ext_dir_read,
            .rewind = ext_dir_rewind,
        },
    .common =
        {
            .stat = ext_common_stat,
            .remove = ext_common_remove,
            .mkdir = ext_common_mkdir,
            .fs_info = ext_common_fs_info,
            .equivalent_path = ext_common_equivalent_path,
            .rename = ext_common_rename,
        },
    .storage =
        {
            .mount = ext_mount,
            .unmount = ext_unmount,
            .format = ext_format,
            .info = ext_info,
            .prefix = ext_prefix,
        },
};

} // namespace

// FatResultNoFilesystem maps to FSE_NOT_EXIST, and FatResultInvalidObject joins InvalidParameter
// as FSE_INVALID_PARAMETER. Any result not listed becomes FSE_INTERNAL.
FS_Error storage_ext_fat_to_fs_error(int result) {
    switch((FatResult)result) {
    case FatResultOk:
        return FSE_OK;
    case FatResultNotReady:
        return FSE_NOT_READY;
    case FatResultNoFile:
    case FatResultNoPath:
    case FatResultNoFilesystem:
        return FSE_NOT_EXIST;
    case FatResultDenied:
        return FSE_DENIED;
    case FatResultExist:
        return FSE_EXIST;
    case FatResultInvalidObject:
    case FatResultInvalidParameter:
        return FSE_INVALID_PARAMETER;
    case FatResultInvalidName:
        return FSE_INVALID_NAME;
    default:
        return FSE_INTERNAL;
    }
}

// Binds a partition to its slot and the shared table: volume 1 gets prefix "1:/", and its
// operations use volume 1.
void storage_ext_init(StorageData* storage, uint8_t volume) {
    SDData* data = &sd_data[volume];
    data->volume = volume;
    data->prefix[0] = (char)('0' + volume);
    data->prefix[1] = ':';
    data->prefix[2] = '/';
    data->prefix[3] = '\0';
    storage->data = data;
    storage->fs_api = &fs_api;
}

// Repartitions the whole card and makes exFAT on volumes 0 and 1. A failed sector-count query ends
// it before anything is written, and each later step stops the sequence at its first failure,
// logging the raw code.
FS_Error storage_ext_make_filesystem(StorageData*) {
    uint64_t sectors = 0;
    FatResult result = fat_disk_sector_count(&sectors);
    if(result != FatResultOk) {
        MIVO_LOG_E(TAG_EXT, "disk_ioctl failed: %d", (int)result);
        return FSE_INTERNAL;
    }
    // The first partition asks for kBackupPartitionSectors; the second partition takes what
    // fat_fdisk gives it.
    result = fat_fdisk(kBackupPartitionSectors);
    if(result != FatResultOk) {
        MIVO_LOG_E(TAG_EXT, "f_fdisk failed: %d", (int)result);
        return storage_ext_fat_to_fs_error(result);
    }
    result = fat_mkfs(0, FatFsTypeExfat);
    if(result != FatResultOk) {
        MIVO_LOG_E(TAG_EXT, "f_mkfs \"0:/\" failed: %d", (int)result);
        return storage_ext_fat_to_fs_error(result);
    }
    result = fat_mkfs(1, FatFsTypeExfat);
    if(result != FatResultOk) {
        MIVO_LOG_E(TAG_EXT, "f_mkfs \"1:/\" failed: %d", (int)result);
        return storage_ext_fat_to_fs_error(result);
    }
    return FSE_OK;
}
