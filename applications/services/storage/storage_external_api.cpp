// Client side of the storage service: each call packs its arguments on the caller's
// stack, posts them to the service queue and sleeps until the service is done. A
// request the service never took in time fails with FSE_NOT_READY.
// Copy, rename and the simplified helpers are built from these requests.
#include <string.h>

#include "storage/storage_internal.h"

#define TAG_API "StorageAPI"

namespace {

// Bit raised in a waiter's event flag by close_event_callback; open_waiting waits for this bit
// alone.
constexpr uint32_t kCloseEventBit = 1U << 0;
// Largest count one read or write request can carry, since the request fields are uint16_t. A
// 100000-byte read goes out as 65535 bytes, then 34465.
constexpr size_t kChunkMax = 0xFFFF;
constexpr size_t kCopyBufferSize = 4096;
// Room for a 256-character entry name plus its terminator, used by copy_tree and
// storage_simply_remove_recursive for directory reads.
constexpr uint16_t kNameBufferSize = 257;

// False when the service did not take the request in time; `ret` is then untouched.
bool storage_send(Storage* storage, StorageCommand command, SAData* data, SAReturn* ret) {
    // Read atomically because the service stores its thread id once its loop runs, while clients
    // may already be calling.
    MivoThreadId service_thread = __atomic_load_n(&storage->thread_id, __ATOMIC_ACQUIRE);
    // The message, the data and the answer all live on the caller's stack. They stay valid only
    // because this call sleeps until the service has written into *ret.
    StorageMessage message = {mivo_request_alloc(service_thread), command, data, ret};
    if(mivo_request_post_and_wait(message.request, storage->message_queue, &message, STORAGE_REQUEST_TIMEOUT_MS) ==
        MivoStatusOk) {
        return true;
    }
    MIVO_LOG_E(TAG_API, "Request %d got no answer", (int)command);
    return false;
}

FS_Error send_for_error(Storage* storage, StorageCommand command, SAData* data) {
    SAReturn ret = {};
    // On no answer the zeroed `ret` is ignored and FSE_NOT_READY is returned instead.
    return storage_send(storage, command, data, &ret) ? ret.error_value : FSE_NOT_READY;
}

// A file request the service never took leaves the file's error saying so, and the
// zeroed answer reads as a failure.
void send_file(File* file, StorageCommand command, SAData* data, SAReturn* ret) {
    // `ret` stays zeroed here, so callers read false, 0 or a zero count without further checks.
    if(!storage_send(file->storage, command, data, ret)) file->error_id = FSE_NOT_READY;
}

FS_Error send_path(Storage* storage, StorageCommand command, const char* path) {
    mivo_check(storage != nullptr);
    mivo_check(path != nullptr);
    SAData data = {};
    // Every path request carries the calling thread's id along with the path.
    data.cpath = {path, mivo_thread_get_current_id()};
    return send_for_error(storage, command, &data);
}

void close_event_callback(const void* message, void* context) {
    const StorageEvent* event = (const StorageEvent*)message;
    // Any file or directory close wakes every waiter, whatever path it was on; each waiter then
    // simply retries its own open.
    if(event->type == StorageEventTypeFileClose || event->type == StorageEventTypeDirClose) {
        mivo_event_flag_set((MivoEventFlag*)context, kCloseEventBit);
    }
}

bool file_open_once(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode, bool* own) {
    // The request carries this File itself, and the service works on that same object; the handle
    // is marked as a file before sending.
    file->type = FileTypeOpenFile;
    SAData data = {};
    // `own` is null for non-blocking opens, so no conflict owner is reported then.
    data.fopen = {file, path, access_mode, open_mode, mivo_thread_get_current_id(), own};
    SAReturn ret = {};
    send_file(file, StorageCommandFileOpen, &data, &ret);
    return ret.bool_value;
}

bool dir_open_once(File* file, const char* path, bool* own) {
    file->type = FileTypeOpenDir;
    SAData data = {};
    data.dopen = {file, path, mivo_thread_get_current_id(), own};
    SAReturn ret = {};
    send_file(file, StorageCommandDirOpen, &data, &ret);
    return ret.bool_value;
}

// Repeats an open for as long as another thread holds a conflicting handle, waking
// on every close. Subscribed before the first try, so no close is missed.
template <typename Open> bool open_waiting(File* file, Open open) {
    MivoEventFlag* flag = mivo_event_flag_alloc();
    MivoPubSubSubscription* subscription = mivo_pubsub_subscribe(file->storage->pubsub, close_event_callback, flag);
    bool ok;
    for(;;) {
        bool own = false;
        // `own` is reset on each try, so only the latest conflict decides whether to give up.
        ok = open(&own);
        // Only FSE_ALREADY_OPEN is retried. Success and any other error end the loop with the
        // file's error as set by the service.
        if(ok || file->error_id != FSE_ALREADY_OPEN) break;
        // Waiting on a handle held by this same thread would never end, because this thread cannot
        // close it while blocked here.
        if(own) {
            MIVO_LOG_W(TAG_API, "Open would wait for a handle of the same thread");
            break;
        }
        // Sleeps until some close happens, then loops back to try the open again.
        mivo_event_flag_wait(flag, kCloseEventBit, MivoFlagWaitAny, MivoWaitForever);
    }
    mivo_pubsub_unsubscribe(file->storage->pubsub, subscription);
    mivo_event_flag_free(flag);
    return ok;
}

bool send_file_bool(File* file, StorageCommand command) {
    mivo_check(file != nullptr);
    SAData data = {};
    data.file = {file};
    SAReturn ret = {};
    send_file(file, command, &data, &ret);
    return ret.bool_value;
}

uint64_t send_file_u64(File* file, StorageCommand command) {
    mivo_check(file != nullptr);
    SAData data = {};
    data.file = {file};
    SAReturn ret = {};
    send_file(file, command, &data, &ret);
    return ret.uint64_value;
}

// Streams one file. A short write or a failed read is an error, and the partial
// destination is removed: it was created here (create-new), so nothing else is lost.
FS_Error copy_file(Storage* storage, const char* from, const char* to) {
    File* source = storage_file_alloc(storage);
    File* destination = storage_file_alloc(storage);
    FS_Error error = FSE_OK;
    bool created = false;
    // Both opens block while another thread holds a conflicting handle on the path.
    if(!storage_file_open(source, from, FSAM_READ, FSOM_OPEN_EXISTING)) {
        error = storage_file_get_error(source);
    } else if(!storage_file_open(destination, to, FSAM_WRITE, FSOM_CREATE_NEW)) {
        error = storage_file_get_error(destination);
    } else {
        created = true;
        uint8_t* buffer = (uint8_t*)mivo_malloc(kCopyBufferSize);
        for(;;) {
            size_t got = storage_file_read(source, buffer, kCopyBufferSize);
            if(storage_file_get_error(source) != FSE_OK) {
                error = storage_file_get_error(source);
                break;
            }
            // Zero bytes with no error means the source is exhausted.
            if(got == 0) break;
            size_t put = storage_file_write(destination, buffer, got);
            if(put != got) {
                // A short write may leave the error at FSE_OK, so FSE_INTERNAL is used to keep the
                // result a failure.
                error = storage_file_get_error(destination);
                if(error == FSE_OK) error = FSE_INTERNAL;
                break;
            }
            // A short read means end of file. A 5000-byte file takes one 4096-byte pass and one
            // 904-byte pass, with no third request.
            if(got < kCopyBufferSize) break;
        }
        mivo_free(buffer);
    }
    // Freeing closes both handles before the partial destination is removed below.
    storage_file_free(source);
    storage_file_free(destination);
    if(error != FSE_OK && created) storage_common_remove(storage, to);
    return error;
}

FS_Error copy_tree(Storage* storage, MivoString* from, MivoString* to) {
    // The destination directory must be new; an existing one fails here and nothing is copied into
    // it.
    FS_Error error = storage_common_mkdir(storage, mivo_string_get_cstr(to));
    if(error != FSE_OK) return error;
    File* dir = storage_file_alloc(storage);
    if(!storage_dir_open(dir, mivo_string_get_cstr(from))) {
        error = storage_file_get_error(dir);
        storage_file_free(dir);
        return error;
    }
    char* name = (char*)mivo_malloc(kNameBufferSize);
    FileInfo info;
    // Stops at the first failing entry. `from` and `to` are grown in place for each entry and
    // trimmed back after it, so the whole recursion shares two strings.
    while(error == FSE_OK && storage_dir_read(dir, &info, name, kNameBufferSize)) {
        // Lengths are saved to undo the append. For "/ext/a" (length 6) the entry "b" gives
        // "/ext/a/b", then trimming back to 6 restores "/ext/a".
        size_t from_length = mivo_string_size(from);
        size_t to_length = mivo_string_size(to);
        mivo_string_cat_printf(from, "/%s", name);
        mivo_string_cat_printf(to, "/%s", name);
        if(info.flags & FSF_DIRECTORY) {
            error = copy_tree(storage, from, to);
        } else {
            error = copy_file(storage, mivo_string_get_cstr(from), mivo_string_get_cstr(to));
        }
        mivo_string_left(from, from_length);
        mivo_string_left(to, to_length);
    }
    // A listing ends with dir_read returning false. FSE_NOT_EXIST on the handle is taken as a
    // normal end; any other handle error is reported.
    if(error == FSE_OK && storage_file_get_error(dir) != FSE_NOT_EXIST) error = storage_file_get_error(dir);
    mivo_free(name);
    storage_file_free(dir);
    return error;
}

} // namespace

// Close events on this pubsub are what open_waiting listens for.
MivoPubSub* storage_get_pubsub(Storage* storage) {
    mivo_check(storage != nullptr);
    return storage->pubsub;
}

File* storage_file_alloc(Storage* storage) {
    mivo_check(storage != nullptr);
    // Only type and storage are set here; the error fields are written by the service when it
    // handles a request on this File.
    File* file = (File*)mivo_malloc(sizeof(File));
    file->type = FileTypeClosed;
    file->storage = storage;
    return file;
}

void storage_file_free(File* file) {
    mivo_check(file != nullptr);
    // An open handle is closed with the request matching its kind before the memory is released.
    if(storage_file_is_open(file)) {
        if(storage_file_is_dir(file))
            storage_dir_close(file);
        else
            storage_file_close(file);
    }
    mivo_free(file);
}

bool storage_file_is_open(File* file) {
    mivo_check(file != nullptr);
    return file->type != FileTypeClosed;
}

bool storage_file_is_dir(File* file) {
    mivo_check(file != nullptr);
    return file->type == FileTypeOpenDir;
}

FS_Error storage_file_get_error(File* file) {
    mivo_check(file != nullptr);
    return file->error_id;
}

int32_t storage_file_get_internal_error(File* file) {
    mivo_check(file != nullptr);
    return file->internal_error_id;
}

const char* storage_file_get_error_desc(File* file) {
    mivo_check(file != nullptr);
    return filesystem_api_error_get_desc(file->error_id);
}

bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    mivo_check(file != nullptr);
    mivo_check(path != nullptr);
    // A non-blocking open is tried exactly once, with no wait and no owner report.
    if(open_mode & FSOM_NONBLOCKING) return file_open_once(file, path, access_mode, open_mode, nullptr);
    return open_waiting(file, [&](bool* own) { return file_open_once(file, path, access_mode, open_mode, own); });
}

bool storage_file_close(File* file) {
    return send_file_bool(file, StorageCommandFileClose);
}

size_t storage_file_read(File* file, void* buff, size_t bytes_to_read) {
    mivo_check(file != nullptr);
    mivo_check(buff != nullptr || bytes_to_read == 0);
    size_t total = 0;
    while(total < bytes_to_read) {
        // Each request moves at most kChunkMax bytes. 70000 bytes go as 65535, then 4465.
        uint16_t chunk = (uint16_t)(bytes_to_read - total > kChunkMax ? kChunkMax : bytes_to_read - total);
        SAData data = {};
        data.fread = {file, (uint8_t*)buff + total, chunk};
        SAReturn ret = {};
        send_file(file, StorageCommandFileRead, &data, &ret);
        total += ret.uint16_value;
        // An error or a short answer ends the loop; the bytes moved so far are still returned.
        if(file->error_id != FSE_OK || ret.uint16_value < chunk) break;
    }
    return total;
}

size_t storage_file_write(File* file, const void* buff, size_t bytes_to_write) {
    mivo_check(file != nullptr);
    mivo_check(buff != nullptr || bytes_to_write == 0);
    size_t total = 0;
    while(total < bytes_to_write) {
        uint16_t chunk = (uint16_t)(bytes_to_write - total > kChunkMax ? kChunkMax : bytes_to_write - total);
        SAData data = {};
        data.fwrite = {file, (const uint8_t*)buff + total, chunk};
        SAReturn ret = {};
        send_file(file, StorageCommandFileWrite, &data, &ret);
        total += ret.uint16_value;
        if(file->error_id != FSE_OK || ret.uint16_value < chunk) break;
    }
    return total;
}

bool storage_file_seek(File* file, uint32_t offset, bool from_start) {
    mivo_check(file != nullptr);
    SAData data = {};
    data.fseek = {file, offset, from_start};
    SAReturn ret = {};
    send_file(file, StorageCommandFileSeek, &data, &ret);
    return ret.bool_value;
}

uint64_t storage_file_tell(File* file) {
    return send_file_u64(file, StorageCommandFileTell);
}

bool storage_file_truncate(File* file) {
    return send_file_bool(file, StorageCommandFileTruncate);
}

uint64_t storage_file_size(File* file) {
    return send_file_u64(file, StorageCommandFileSize);
}

bool storage_file_sync(File* file) {
    return send_file_bool(file, StorageCommandFileSync);
}

bool storage_file_eof(File* file) {
    return send_file_bool(file, StorageCommandFileEof);
}

bool storage_file_exists(Storage* storage, const char* path) {
    FileInfo info;
    // A failed stat or a directory both give false.
    return storage_common_stat(storage, path, &info) == FSE_OK && !(info.flags & FSF_DIRECTORY);
}

bool storage_dir_open(File* file, const char* path) {
    mivo_check(file != nullptr);
    mivo_check(path != nullptr);
    return open_waiting(file, [&](bool* own) { return dir_open_once(file, path, own); });
}

bool storage_dir_close(File* file) {
    return send_file_bool(file, StorageCommandDirClose);
}

bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    mivo_check(file != nullptr);
    SAData data = {};
    data.dread = {file, fileinfo, name, name_length};
    SAReturn ret = {};
    send_file(file, StorageCommandDirRead, &data, &ret);
    return ret.bool_value;
}

bool storage_dir_rewind(File* file) {
    return send_file_bool(file, StorageCommandDirRewind);
}

bool storage_dir_exists(Storage* storage, const char* path) {
    FileInfo info;
    return storage_common_stat(storage, path, &info) == FSE_OK && (info.flags & FSF_DIRECTORY);
}

FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp) {
    mivo_check(storage != nullptr);
    mivo_check(path != nullptr);
    mivo_check(timestamp != nullptr);
    SAData data = {};
    data.ctimestamp = {path, timestamp, mivo_thread_get_current_id()};
    return send_for_error(storage, StorageCommandCommonTimestamp, &data);
}

FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo) {
    mivo_check(storage != nullptr);
    mivo_check(path != nullptr);
    SAData data = {};
    data.cstat = {path, fileinfo, mivo_thread_get_current_id()};
    return send_for_error(storage, StorageCommandCommonStat, &data);
}

FS_Error storage_common_remove(Storage* storage, const char* path) {
    return send_path(storage, StorageCommandCommonRemove, path);
}

FS_Error storage_common_mkdir(Storage* storage, const char* path) {
    return send_path(storage, StorageCommandCommonMkDir, path);
}

FS_Error storage_common_fs_info(
    Storage* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space, bool* read_only) {
    mivo_check(storage != nullptr);
    mivo_check(fs_path != nullptr);
    // read_only is optional: when the caller passes null, the service writes into this local
    // instead.
    bool read_only_unused = false;
    SAData data = {};
    data.cfsinfo = {
        fs_path, total_space, free_space, read_only ? read_only : &read_only_unused, mivo_thread_get_current_id()};
    return send_for_error(storage, StorageCommandCommonFSInfo, &data);
}

void storage_common_resolve_path_and_ensure_app_directory(Storage* storage, MivoString* path) {
    mivo_check(storage != nullptr);
    mivo_check(path != nullptr);
    SAData data = {};
    data.cresolvepath = {path, mivo_thread_get_current_id()};
    SAReturn ret = {};
    // The service rewrites `path` in place; there is no result, and on no answer the path is left
    // as it was.
    storage_send(storage, StorageCommandCommonResolvePath, &data, &ret);
}

static bool equivalent_path(Storage* storage, const char* path1, const char* path2, bool check_subdir) {
    mivo_check(storage != nullptr);
    mivo_check(path1 != nullptr);
    mivo_check(path2 != nullptr);
    SAData data = {};
    data.cequivpath = {path1, path2, check_subdir, mivo_thread_get_current_id()};
    SAReturn ret = {};
    // With no answer, the zeroed answer reads as "not equivalent".
    storage_send(storage, StorageCommandCommonEquivalentPath, &data, &ret);
    return ret.bool_value;
}

bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2) {
    return equivalent_path(storage, path1, path2, false);
}

bool storage_common_exists(Storage* storage, const char* path) {
    // Only the status matters here, so no FileInfo is requested.
    return storage_common_stat(storage, path, nullptr) == FSE_OK;
}

FS_Error storage_common_copy(Storage* storage, const char* old_path, const char* new_path) {
    mivo_check(storage != nullptr);
    FileInfo info;
    FS_Error error = storage_common_stat(storage, old_path, &info);
    if(error != FSE_OK) return error;
    // A single file needs no subtree check and goes straight to copy_file.
    if(!(info.flags & FSF_DIRECTORY)) return copy_file(storage, old_path, new_path);
    // A copy into its own tree would never end.
    if(equivalent_path(storage, old_path, new_path, true)) return FSE_INVALID_NAME;
    // copy_tree needs mutable strings it can extend and trim as it walks.
    MivoString* from = mivo_string_alloc_set_str(old_path);
    MivoString* to = mivo_string_alloc_set_str(new_path);
    error = copy_tree(storage, from, to);
    mivo_string_free(from);
    mivo_string_free(to);
    return error;
}

FS_Error storage_common_rename(Storage* storage, const char* old_path, const char* new_path) {
    mivo_check(storage != nullptr);
    FileInfo info;
    // Any stat failure, a missing source included, is reported as FSE_INVALID_NAME.
    if(storage_common_stat(storage, old_path, &info) != FSE_OK) return FSE_INVALID_NAME;
    bool is_dir = info.flags & FSF_DIRECTORY;
    if(is_dir) {
        // A directory may not land on an existing file or inside itself.
        if(storage_file_exists(storage, new_path) || equivalent_path(storage, old_path, new_path, true)) {
            return FSE_INVALID_NAME;
        }
    } else if(storage_common_equivalent_path(storage, old_path, new_path)) {
        return FSE_OK;
    }

    SAData data = {};
    data.crename = {old_path, new_path, mivo_thread_get_current_id()};
    FS_Error renamed = send_for_error(storage, StorageCommandCommonRename, &data);
    // FSE_NOT_IMPLEMENTED is the one answer that falls through to copying; any other answer,
    // success or error, is final.
    if(renamed != FSE_NOT_IMPLEMENTED) return renamed;

    // Across partitions: copy, then drop the source only once the copy is whole. An
    // existing destination file is replaced only after a complete copy beside it.
    FS_Error error;
    if(!is_dir && storage_file_exists(storage, new_path)) {
        // For "/ext/a.txt" the copy goes to "/ext/a.txt.part". A stale one is removed first,
        // because copy_file creates new and would fail on it.
        MivoString* partial = mivo_string_alloc_printf("%s.part", new_path);
        storage_simply_remove(storage, mivo_string_get_cstr(partial));
        error = storage_common_copy(storage, old_path, mivo_string_get_cstr(partial));
        if(error == FSE_OK) {
            // `data` is reused for a second rename within the destination partition, which
            // replaces the existing file.
            data.crename = {mivo_string_get_cstr(partial), new_path, mivo_thread_get_current_id()};
            error = send_for_error(storage, StorageCommandCommonRename, &data);
        }
        if(error != FSE_OK) storage_simply_remove(storage, mivo_string_get_cstr(partial));
        mivo_string_free(partial);
    } else {
        // Recorded so that a failed directory copy removes only a tree this call created. A failed
        // file copy already removed its own partial file in copy_file.
        bool existed = storage_common_exists(storage, new_path);
        error = storage_common_copy(storage, old_path, new_path);
        if(error != FSE_OK && is_dir && !existed) storage_simply_remove_recursive(storage, new_path);
    }
    if(error != FSE_OK) return error;
    // The source goes only after a complete copy. If removing it fails, both copies remain and
    // FSE_INTERNAL is returned.
    return storage_simply_remove_recursive(storage, old_path) ? FSE_OK : FSE_INTERNAL;
}

void storage_common_shutdown(Storage* storage) {
    mivo_check(storage != nullptr);
    SAData data = {};
    SAReturn ret = {};
    // The answer carries nothing, and a missed request is ignored.
    storage_send(storage, StorageCommandCommonShutdown, &data, &ret);
}

bool storage_simply_remove(Storage* storage, const char* path) {
    FS_Error error = storage_common_remove(storage, path);
    // A path that is already gone counts as removed.
    return error == FSE_OK || error == FSE_NOT_EXIST;
}

bool storage_simply_remove_recursive(Storage* storage, const char* path) {
    mivo_check(storage != nullptr);
    mivo_check(path != nullptr);
    // A plain remove handles files and empty directories; only a non-empty directory reaches the
    // walk below.
    if(storage_simply_remove(storage, path)) return true;

    MivoString* current = mivo_string_alloc_set_str(path);
    MivoString* child = mivo_string_alloc();
    char* name = (char*)mivo_malloc(kNameBufferSize);
    File* dir = storage_file_alloc(storage);
    bool result = false;
    // Depth-first without recursion. `current` steps into the first subdirectory it meets; a
    // directory emptied of files is removed, and `current` climbs to its parent. For "/ext/a"
    // holding "b/c.txt": descend to b, remove c.txt, remove b, return to a, remove a.
    for(bool walking = true; walking;) {
        if(!storage_dir_open(dir, mivo_string_get_cstr(current))) break;
        FileInfo info;
        bool descended = false;
        bool failed = false;
        // Files are removed while listing; a subdirectory stops the listing so it can be entered.
        while(storage_dir_read(dir, &info, name, kNameBufferSize)) {
            mivo_string_printf(child, "%s/%s", mivo_string_get_cstr(current), name);
            if(info.flags & FSF_DIRECTORY) {
                mivo_string_set(current, child);
                descended = true;
                break;
            }
            if(!storage_simply_remove(storage, mivo_string_get_cstr(child))) {
                failed = true;
                break;
            }
        }
        // The handle is closed before descending or removing, so the walk holds one directory open
        // at a time.
        storage_dir_close(dir);
        if(failed) break;
        if(descended) continue;
        // The directory is empty now, unless it is open elsewhere, gained an entry
        // meanwhile or sits on a read-only partition: then give up.
        if(!storage_simply_remove(storage, mivo_string_get_cstr(current))) break;
        // Reaching the starting path again means the whole tree is gone.
        if(mivo_string_equal_str(current, path)) {
            result = true;
            walking = false;
        } else {
            // `current` is longer than `path` here and ends in a name appended after '/', so
            // cutting at the last slash gives the parent.
            size_t slash = mivo_string_search_rchar(current, '/', 0);
            mivo_string_left(current, slash);
        }
    }
    storage_file_free(dir);
    mivo_free(name);
    mivo_string_free(child);
    mivo_string_free(current);
    return result;
}

bool storage_simply_mkdir(Storage* storage, const char* path) {
    FS_Error error = storage_common_mkdir(storage, path);
    return error == FSE_OK || error == FSE_EXIST;
}

size_t storage_simply_read_entire_file(Storage* storage, const char* path, void* buffer, size_t buffer_size) {
    mivo_check(buffer != nullptr);
    mivo_check(buffer_size > 0);
    // Zeroing and reading at most buffer_size - 1 bytes leaves a terminated string. A 16-byte
    // buffer gets at most 15 bytes and a zero.
    memset(buffer, 0, buffer_size);
    File* file = storage_file_alloc(storage);
    size_t read = 0;
    if(storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        read = storage_file_read(file, buffer, buffer_size - 1);
    }
    storage_file_free(file);
    return read;
}

bool storage_simply_write_entire_file(Storage* storage, const char* path, const void* buffer, size_t length) {
    mivo_check(buffer != nullptr || length == 0);
    File* file = storage_file_alloc(storage);
    bool ok = false;
    if(storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        ok = storage_file_write(file, buffer, length) == length;
        // Close runs even after a short write, and its failure also fails the call, since data may
        // only reach the card on close.
        ok = storage_file_close(file) && ok;
    }
    storage_file_free(file);
    return ok;
}

void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename, const char* fileextension,
    MivoString* nextfilename, uint8_t max_len) {
    mivo_check(storage != nullptr);
    mivo_check(dirname != nullptr && filename != nullptr && fileextension != nullptr && nextfilename != nullptr);
    // The unnumbered name is tried first.
    MivoString* candidate = mivo_string_alloc_printf("%s/%s%s", dirname, filename, fileextension);
    uint16_t number = 0;
    // Numbers count up from 1 while the candidate exists. If "log.txt" exists, "log1.txt" is tried
    // next, then "log2.txt".
    while(storage_common_exists(storage, mivo_string_get_cstr(candidate))) {
        number++;
        // The uint16_t counter wraps after 65535; the loop stops there.
        if(number == 0) break; // every name is taken
        mivo_string_printf(candidate, "%s/%s%u%s", dirname, filename, (unsigned)number, fileextension);
    }
    // The number is appended only when max_len exceeds the bare name's length; otherwise the bare
    // name is returned. The result never holds the directory or the extension.
    if(number > 0 && max_len > strlen(filename)) {
        mivo_string_printf(nextfilename, "%s%u", filename, (unsigned)number);
    } else {
        mivo_string_printf(nextfilename, "%s", filename);
    }
    mivo_string_free(candidate);
}

FS_Error storage_sd_format(Storage* storage, const char* path) {
    return send_path(storage, StorageCommandSDFormat, path);
}

FS_Error storage_sd_make_filesystem(Storage* storage, const char* path) {
    // Sends the partitioning command, which lays out partitions and a file system on each.
    return send_path(storage, StorageCommandSDMakePartitions, path);
}

FS_Error storage_sd_unmount(Storage* storage, const char* path) {
    return send_path(storage, StorageCommandSDUnmount, path);
}

FS_Error storage_sd_mount(Storage* storage, const char* path) {
    return send_path(storage, StorageCommandSDMount, path);
}

// Unlike the plain path wrappers, this request also passes `info` for the service to fill.
FS_Error storage_sd_info(Storage* storage, const char* path, SDInfo* info) {
    mivo_check(storage != nullptr);
    mivo_check(path != nullptr);
    mivo_check(info != nullptr);
    SAData data = {};
    data.sdinfo = {path, info, mivo_thread_get_current_id()};
    return send_for_error(storage, StorageCommandSDInfo, &data);
}

FS_Error storage_sd_status(Storage* storage, const char* path) {
    return send_path(storage, StorageCommandSDStatus, path);
}

void storage_backup_set_readonly(Storage* storage, bool readonly) {
    mivo_check(storage != nullptr);
    SAData data = {};
    data.backup = {readonly};
    SAReturn ret = {};
    // The answer carries nothing, and a missed request is ignored.
    storage_send(storage, StorageCommandBackupReadOnly, &data, &ret);
}

size_t storage_get_open_files(Storage* storage, StorageOpenFileInfo* items, size_t capacity) {
    mivo_check(storage != nullptr);
    mivo_check(items != nullptr || capacity == 0);
    SAData data = {};
    data.openfiles = {items, capacity};
    SAReturn ret = {};
    storage_send(storage, StorageCommandOpenFiles, &data, &ret);
    // The count the service wrote, or 0 when the request got no answer.
    return ret.size_value;
}
