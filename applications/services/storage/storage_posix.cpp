// The descriptor table of the POSIX-style layer and the mapping of C library flags
// onto the service's open modes.
#include "storage/storage_posix.h"

#include "storage/storage_internal.h"

// Log tag for the trace line that storage_posix_open writes when an open fails.
#define TAG_POSIX "StoragePosix"

namespace {

// Descriptors 0 to 2 are never handed out: insert starts its search for a free number here.
constexpr int kFirstDescriptor = 3;
// Highest number a table entry can hold, matching the uint16_t fd field. insert stops fatally if
// every number up to it is taken.
constexpr int kLastDescriptor = 0xFFFF;

// One table entry: a descriptor number and the File handle the layer owns until
// storage_posix_close or storage_posix_free releases it.
struct Descriptor {
    uint16_t fd;
    File* file;
};

// Set once by storage_posix_init. storage_posix_get hands out this pointer and returns null before
// init.
StoragePosix* instance = nullptr;

} // namespace

struct StoragePosix {
    Storage* storage;
    MivoMutex* mutex;
    // Kept in ascending fd order with no duplicates. insert relies on that order to find the
    // lowest free number in one pass, and close keeps it by shifting later entries down.
    Descriptor* table; // sorted by fd
    size_t count;
    // Entries allocated, against count in use. insert grows it 0, 8, 16, … and nothing shrinks it.
    size_t capacity;
};

namespace {

// Linear scan of the table. On a hit it returns the handle and stores its position when index is
// non-null; on a miss it returns nullptr and leaves index untouched. The caller must hold the
// mutex.
File* find(StoragePosix* posix, int fd, size_t* index) {
    for(size_t i = 0; i < posix->count; i++) {
        if(posix->table[i].fd == fd) {
            if(index) *index = i;
            return posix->table[i].file;
        }
    }
    return nullptr;
}

// find under the mutex, for calls that need only the handle. The handle is used after the lock is
// released.
File* lookup(StoragePosix* posix, int fd) {
    mivo_check(posix != nullptr);
    mivo_mutex_acquire(posix->mutex, MivoWaitForever);
    File* file = find(posix, fd, nullptr);
    mivo_mutex_release(posix->mutex);
    return file;
}

// The lowest free descriptor, entered into the table.
int insert(StoragePosix* posix, File* file) {
    // Walks the sorted table while its entries match 3, 4, 5, … in turn. The first gap, or the
    // end, gives the lowest free number and the slot it belongs in. Example: with {3, 4, 6}, 3 and
    // 4 match, 6 differs from 5, so fd is 5 and position is 2.
    int fd = kFirstDescriptor;
    size_t position = 0;
    while(position < posix->count && posix->table[position].fd == fd) {
        fd++;
        position++;
    }
    mivo_check(fd <= kLastDescriptor);
    // Growth can move the table, so no pointer into it survives an insert.
    if(posix->count == posix->capacity) {
        posix->capacity = posix->capacity ? posix->capacity * 2 : 8;
        posix->table = (Descriptor*)mivo_realloc(posix->table, posix->capacity * sizeof(Descriptor));
    }
    // Shifts the tail up one slot to keep fd order. With {3, 4, 6} and fd 5, entry 6 moves to
    // index 3 and 5 lands at index 2.
    for(size_t i = posix->count; i > position; i--) posix->table[i] = posix->table[i - 1];
    posix->table[position] = {(uint16_t)fd, file};
    posix->count++;
    return fd;
}

} // namespace

StoragePosix* storage_posix_alloc(Storage* storage) {
    mivo_check(storage != nullptr);
    StoragePosix* posix = (StoragePosix*)mivo_malloc(sizeof(StoragePosix));
    posix->storage = storage;
    posix->mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    return posix;
}

void storage_posix_free(StoragePosix* posix) {
    mivo_check(posix != nullptr);
    // Every descriptor still open has its handle freed before the table and the mutex go.
    for(size_t i = 0; i < posix->count; i++) storage_file_free(posix->table[i].file);
    mivo_free(posix->table);
    mivo_mutex_free(posix->mutex);
    mivo_free(posix);
}

void storage_posix_init(Storage* storage) {
    // A second init is fatal.
    mivo_check(instance == nullptr);
    instance = storage_posix_alloc(storage);
}

StoragePosix* storage_posix_get(void) {
    return instance;
}

int storage_posix_open(StoragePosix* posix, const char* path, int flags) {
    mivo_check(posix != nullptr);
    mivo_check(path != nullptr);
    // O_RDONLY is 0, so read is the default. O_WRONLY is tested first, so flags with both write
    // bits set give write-only.
    FS_AccessMode access_mode = FSAM_READ;
    if(flags & STORAGE_POSIX_O_WRONLY)
        access_mode = FSAM_WRITE;
    else if(flags & STORAGE_POSIX_O_RDWR)
        access_mode = FSAM_READ_WRITE;

    bool create = flags & STORAGE_POSIX_O_CREAT;
    bool truncate = flags & STORAGE_POSIX_O_TRUNC;
    bool append = flags & STORAGE_POSIX_O_APPEND;
    // O_EXCL counts only with O_CREAT. The order of checks is EXCL, then TRUNC, then APPEND, so
    // CREAT|TRUNC|APPEND gives CREATE_ALWAYS. Without O_CREAT the mode stays OPEN_EXISTING, and
    // truncation and appending happen after the open. Example: WRONLY|CREAT|APPEND gives
    // FSOM_OPEN_APPEND; WRONLY|APPEND opens the existing file and then seeks to its end.
    FS_OpenMode open_mode = FSOM_OPEN_EXISTING;
    if(create && (flags & STORAGE_POSIX_O_EXCL))
        open_mode = FSOM_CREATE_NEW;
    else if(create && truncate)
        open_mode = FSOM_CREATE_ALWAYS;
    else if(create && append)
        open_mode = FSOM_OPEN_APPEND;
    else if(create)
        open_mode = FSOM_OPEN_ALWAYS;

    File* file = storage_file_alloc(posix->storage);
    bool ok = storage_file_open(file, path, access_mode, open_mode);
    // Without O_CREAT the file must exist; truncating and appending follow the open.
    if(ok && truncate && open_mode == FSOM_OPEN_EXISTING && (access_mode & FSAM_WRITE))
        ok = storage_file_truncate(file);
    // Seeks to the current end. The seek takes a 32-bit absolute offset, so a file larger than
    // UINT32_MAX makes the open fail.
    if(ok && append && open_mode == FSOM_OPEN_EXISTING) {
        uint64_t size = storage_file_size(file);
        ok = size <= UINT32_MAX && storage_file_seek(file, (uint32_t)size, true);
    }
    // The error is read for the log before the handle is freed, and no descriptor number is used
    // up.
    if(!ok) {
        MIVO_LOG_T(TAG_POSIX, "Failed to open file %s, flags in %d, access_mode %d, open_mode %d, error %d", path,
            flags, (int)access_mode, (int)open_mode, (int)storage_file_get_error(file));
        storage_file_free(file);
        return -1;
    }
    // Only the table change is locked. The open itself runs outside the mutex, so a slow open does
    // not stall calls on other descriptors.
    mivo_mutex_acquire(posix->mutex, MivoWaitForever);
    int fd = insert(posix, file);
    mivo_mutex_release(posix->mutex);
    return fd;
}

int storage_posix_close(StoragePosix* posix, int fd) {
    mivo_check(posix != nullptr);
    mivo_mutex_acquire(posix->mutex, MivoWaitForever);
    size_t index = 0;
    // An unknown descriptor stops inside mivo_check while the mutex is held. Entries after index
    // move down one slot to keep the order.
    File* file = find(posix, fd, &index);
    mivo_check(file != nullptr);
    for(size_t i = index + 1; i < posix->count; i++) posix->table[i - 1] = posix->table[i];
    posix->count--;
    mivo_mutex_release(posix->mutex);
    // The handle is freed after the lock is released, so closing the file does not hold up other
    // descriptor lookups.
    storage_file_free(file);
    return 0;
}

int64_t storage_posix_read(StoragePosix* posix, int fd, void* buffer, uint64_t count) {
    File* file = lookup(posix, fd);
    if(!file) return -1;
    // count is narrowed to size_t, and the service's byte count comes back as a signed value.
    return (int64_t)storage_file_read(file, buffer, (size_t)count);
}

int64_t storage_posix_write(StoragePosix* posix, int fd, const void* buffer, uint64_t count) {
    File* file = lookup(posix, fd);
    if(!file) return -1;
    return (int64_t)storage_file_write(file, buffer, (size_t)count);
}

int64_t storage_posix_lseek(StoragePosix* posix, int fd, int64_t offset, int whence) {
    File* file = lookup(posix, fd);
    if(!file) return -1;
    // The target is computed in 64 bits from the chosen origin. Example on a 10-byte file: END −3
    // gives 7, CUR −2 from there gives 5, END −20 gives −10 and is refused below.
    int64_t target;
    switch(whence) {
    case STORAGE_POSIX_SEEK_SET:
        target = offset;
        break;
    case STORAGE_POSIX_SEEK_CUR:
        target = (int64_t)storage_file_tell(file) + offset;
        break;
    case STORAGE_POSIX_SEEK_END:
        target = (int64_t)storage_file_size(file) + offset;
        break;
    default:
        return -1;
    }
    // storage_file_seek takes an unsigned 32-bit offset from the start, so any target outside
    // 0..UINT32_MAX is refused before the call.
    if(target < 0 || target > (int64_t)UINT32_MAX) return -1;
    if(!storage_file_seek(file, (uint32_t)target, true)) return -1;
    // Returns the position the service reports after the seek, not the requested target.
    return (int64_t)storage_file_tell(file);
}

int storage_posix_fstat(StoragePosix* posix, int fd, StoragePosixStat* stat) {
    mivo_check(stat != nullptr);
    File* file = lookup(posix, fd);
    if(!file) return -1;
    // Every descriptor reports a regular file, and size is the only other field filled in.
    stat->is_regular = true;
    stat->size = storage_file_size(file);
    return 0;
}

// No descriptor of this layer is a terminal, so the answer is always 0.
int storage_posix_isatty(StoragePosix*, int) {
    return 0;
}
