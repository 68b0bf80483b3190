// FAT file-system seam: the calls the storage service makes into the file-system
// kit. Two volumes on one card: "0:" (the backup partition) and "1:" (the rest).
// Each target has one implementation; the host keeps each volume in a directory.
// Called from the storage thread only (the host version also tolerates its test
// and control hooks from other threads).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef enum {
    FatResultOk = 0,
    FatResultDiskError = 1,
    FatResultInternalError = 2,
    FatResultNotReady = 3,
    FatResultNoFile = 4,
    FatResultNoPath = 5,
    FatResultInvalidName = 6,
    FatResultDenied = 7,
    FatResultExist = 8,
    FatResultInvalidObject = 9,
    FatResultWriteProtected = 10,
    FatResultInvalidDrive = 11,
    FatResultNotEnabled = 12,
    FatResultNoFilesystem = 13,
    FatResultMkfsAborted = 14,
    FatResultTimeout = 15,
    FatResultLocked = 16,
    FatResultNotEnoughCore = 17,
    FatResultTooManyOpenFiles = 18,
    FatResultInvalidParameter = 19,
} FatResult;

// Open mode bits: access, then disposition.
#define FAT_MODE_READ 0x01
#define FAT_MODE_WRITE 0x02
#define FAT_MODE_OPEN_EXISTING 0x00
#define FAT_MODE_CREATE_NEW 0x04
#define FAT_MODE_CREATE_ALWAYS 0x08
#define FAT_MODE_OPEN_ALWAYS 0x10
#define FAT_MODE_OPEN_APPEND 0x30

#define FAT_VOLUMES 2
#define FAT_NAME_MAX 255
#define FAT_LABEL_MAX 33
#define FAT_SECTOR_SIZE 512

#define FAT_ATTR_DIRECTORY 0x10

typedef enum {
    FatFsTypeUnknown = 0,
    FatFsTypeFat12 = 1,
    FatFsTypeFat16 = 2,
    FatFsTypeFat32 = 3,
    FatFsTypeExfat = 4,
} FatFsType;

typedef struct FatFile FatFile;
typedef struct FatDir FatDir;

typedef struct {
    uint64_t size;
    uint8_t attributes;          // FAT_ATTR_*
    char name[FAT_NAME_MAX + 1]; // empty at the end of a directory
} FatFileInfo;

typedef struct {
    uint32_t total_clusters;
    uint32_t free_clusters;
    uint16_t sectors_per_cluster;
    FatFsType fs_type;
} FatVolumeSpace;

// Card identification register fields.
typedef struct {
    uint8_t manufacturer_id;
    char oem_id[3];
    char product_name[6];
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} FatCardInfo;

#ifdef __cplusplus
extern "C" {
#endif

// Brings up the card; false when there is none.
bool fat_disk_init(void);
bool fat_disk_card_info(FatCardInfo* info);
FatResult fat_disk_sector_count(uint64_t* sectors);
// Seconds of the board's real-time clock.
uint32_t fat_rtc_seconds(void);

// Paths start with the volume prefix ("0:", "1:"); '/' and '\\' separate names.
FatResult fat_mount(uint8_t volume);
FatResult fat_unmount(uint8_t volume);
FatResult fat_getfree(uint8_t volume, FatVolumeSpace* space);
FatResult fat_getlabel(uint8_t volume, char* label, size_t label_size);
FatResult fat_setlabel(uint8_t volume, const char* label);
// Builds an empty file system on the volume; it stays unmounted.
FatResult fat_mkfs(uint8_t volume, FatFsType type);
// Writes a partition table: the first volume exactly `first_sectors`, the second
// the rest of the card. Both volumes lose their file systems.
FatResult fat_fdisk(uint64_t first_sectors);

// The file object is allocated on success only.
FatResult fat_open(FatFile** file, const char* path, uint8_t mode);
FatResult fat_close(FatFile* file);
FatResult fat_read(FatFile* file, void* buffer, size_t count, size_t* done);
// A full volume gives a short count and FatResultDenied.
FatResult fat_write(FatFile* file, const void* buffer, size_t count, size_t* done);
// Past the end a writable file grows, a read-only one stops at its end.
FatResult fat_lseek(FatFile* file, uint64_t position);
uint64_t fat_tell(const FatFile* file);
uint64_t fat_size(const FatFile* file);
bool fat_eof(const FatFile* file);
FatResult fat_truncate(FatFile* file);
FatResult fat_sync(FatFile* file);

// Entries come in a stable order and never include "." or "..".
FatResult fat_opendir(FatDir** dir, const char* path);
FatResult fat_readdir(FatDir* dir, FatFileInfo* info);
FatResult fat_rewinddir(FatDir* dir);
FatResult fat_closedir(FatDir* dir);

FatResult fat_stat(const char* path, FatFileInfo* info);
// Files and empty directories.
FatResult fat_unlink(const char* path);
FatResult fat_mkdir(const char* path);
// Within one volume; an existing file at `new_path` is replaced in one step.
FatResult fat_rename(const char* old_path, const char* new_path);

#ifdef __cplusplus
}
#endif
