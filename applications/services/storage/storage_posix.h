// Descriptor-style file access over the storage service, for libraries written
// against the C library's file functions (the vector-graphics loader). Any thread;
// the descriptor table is guarded by the layer's own mutex. Descriptors start at 3
// so that they never look like standard input, output or error.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "storage/storage.h"

// Open flags; the values are the C library's on Linux.
#define STORAGE_POSIX_O_RDONLY 0x0000
#define STORAGE_POSIX_O_WRONLY 0x0001
#define STORAGE_POSIX_O_RDWR 0x0002
#define STORAGE_POSIX_O_CREAT 0x0040
#define STORAGE_POSIX_O_EXCL 0x0080
#define STORAGE_POSIX_O_TRUNC 0x0200
#define STORAGE_POSIX_O_APPEND 0x0400

#define STORAGE_POSIX_SEEK_SET 0
#define STORAGE_POSIX_SEEK_CUR 1
#define STORAGE_POSIX_SEEK_END 2

typedef struct StoragePosix StoragePosix;

typedef struct {
    bool is_regular;
    uint64_t size;
} StoragePosixStat;

#ifdef __cplusplus
extern "C" {
#endif

StoragePosix* storage_posix_alloc(Storage* storage);
// Closes what is still open.
void storage_posix_free(StoragePosix* posix);
// The one instance the service creates at start-up (null before).
StoragePosix* storage_posix_get(void);

// A descriptor (3 or more), or -1 with the reason logged at trace level.
int storage_posix_open(StoragePosix* posix, const char* path, int flags);
// An unknown descriptor is a broken caller: fatal.
int storage_posix_close(StoragePosix* posix, int fd);
// Byte counts, or -1 for an unknown descriptor.
int64_t storage_posix_read(StoragePosix* posix, int fd, void* buffer, uint64_t count);
int64_t storage_posix_write(StoragePosix* posix, int fd, const void* buffer, uint64_t count);
// The new position, or -1 (unknown descriptor or origin, a position before the
// start or beyond what a seek can reach).
int64_t storage_posix_lseek(StoragePosix* posix, int fd, int64_t offset, int whence);
int storage_posix_fstat(StoragePosix* posix, int fd, StoragePosixStat* stat);
int storage_posix_isatty(StoragePosix* posix, int fd);

#ifdef __cplusplus
}
#endif
