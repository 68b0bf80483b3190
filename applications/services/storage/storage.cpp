// The storage service thread: start-up, the request loop and the execution of each
// request. Only this thread touches the partitions, their open lists and the FAT
// file system.
#include <string.h>

#include "mivo_hal/mivo_hal_fatfs.h"
#include "power/power.h"
#include "storage/storage_internal.h"

// Log tag of the shutdown message below.
#define TAG_PROCESSING "StorageProcessing"

namespace {

// A backup partition larger than this comes from an old partition table.
constexpr uint64_t kBackupSizeLimit = 0x200FFFFF;

// Called before or after each change, mount, unmount, info or format, so a client comparing
// CommonTimestamp values can tell that the partition may have changed.
void stamp(StorageData* data) {
    data->timestamp = fat_rtc_seconds();
}

// Folds only ASCII letters. Bytes of 0x80 and above compare exactly.
char fold(char c) {
    return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

// Compares at most length characters. Once both strings end together it returns true early: a[i]
// is NUL and the folded b[i] equals it. Example: "Ab" and "aB" with length 5 are equal at i=2.
bool equal_ignoring_case(const char* a, const char* b, size_t length) {
    for(size_t i = 0; i < length; i++) {
        if(fold(a[i]) != fold(b[i])) return false;
        if(a[i] == '\0') return true;
    }
    return true;
}

// storage_path_normalize accepts both slash kinds, so "a\b" and "a/b" normalize alike.
bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// "/data" and "/assets" followed by '/' or the end name the caller's own folders.
// Returns true when the path was aliased from "/data".
bool resolve_alias(const char* path, MivoThreadId thread_id, MivoString* out) {
    // Example: "/data/x" becomes STORAGE_APPS_DATA_DIR, then "/", the thread's app id, then "/x".
    // The check for '/' or the end keeps a path such as "/database" from being aliased.
    const char* appid = mivo_thread_get_appid(thread_id);
    size_t data_length = strlen(STORAGE_APP_DATA_PATH_PREFIX);
    size_t assets_length = strlen(STORAGE_APP_ASSETS_PATH_PREFIX);
    if(strncmp(path, STORAGE_APP_DATA_PATH_PREFIX, data_length) == 0 &&
        (path[data_length] == '\0' || path[data_length] == '/')) {
        mivo_string_printf(out, "%s/%s%s", STORAGE_APPS_DATA_DIR, appid, path + data_length);
        return true;
    }
    if(strncmp(path, STORAGE_APP_ASSETS_PATH_PREFIX, assets_length) == 0 &&
        (path[assets_length] == '\0' || path[assets_length] == '/')) {
        mivo_string_printf(out, "%s/%s%s", STORAGE_APPS_ASSETS_DIR, appid, path + assets_length);
        return false;
    }
    mivo_string_set_str(out, path);
    return false;
}

// A root is the first four characters, followed by the end or '/'. "/ext" and "/ext/a" qualify,
// "/extra" does not. The comparison is case-sensitive.
StorageType storage_type_of(const char* path) {
    size_t length = strlen(path);
    if(length < 4 || (length > 4 && path[4] != '/')) return ST_MAX;
    if(strncmp(path, STORAGE_EXT_PATH_PREFIX, 4) == 0) return ST_EXT;
    if(strncmp(path, STORAGE_BKP_PATH_PREFIX, 4) == 0) return ST_BKP;
    return ST_MAX;
}

// The aliased path in its one canonical spelling ("/ext/a/b"), its partition, and
// whether it came from "/data". False for a path with no root or one that tries to
// leave it.
bool canonical_path(const char* path, MivoThreadId thread_id, MivoString* out, StorageType* type, bool* from_data) {
    // Only the part after the four-character root is normalized, and the root is kept as spelled.
    // Example: "/ext//a/./b/" gives "/ext/a/b", while "/ext/../x" fails because normalize rejects
    // "..".
    MivoString* aliased = mivo_string_alloc();
    bool data_alias = resolve_alias(path, thread_id, aliased);
    if(from_data) *from_data = data_alias;
    *type = storage_type_of(mivo_string_get_cstr(aliased));
    bool ok = *type != ST_MAX;
    if(ok) {
        MivoString* names = mivo_string_alloc();
        ok = storage_path_normalize(mivo_string_get_cstr(aliased) + 4, names);
        if(ok) {
            mivo_string_left(aliased, 4);
            mivo_string_set(out, aliased);
            mivo_string_cat(out, names);
        }
        mivo_string_free(names);
    }
    mivo_string_free(aliased);
    return ok;
}

// The FAT path is the partition's own prefix followed by the canonical path without its
// four-character root. Example: "/ext/a" becomes the prefix plus "/a".
void fat_path_of(Storage* app, StorageType type, const char* canonical, MivoString* out) {
    StorageData* data = &app->storage[type];
    mivo_string_printf(out, "%s%s", data->fs_api->storage.prefix(data), canonical + 4);
}

// Only the external partition, and only while mounted. The mkdir results are ignored, so an
// existing apps_data folder is fine. Both levels are created because the stat covers only the
// app's own folder.
void ensure_app_directory(Storage* app, MivoThreadId thread_id) {
    StorageData* data = &app->storage[ST_EXT];
    if(data->status != StorageStatusOK) return;
    const char* prefix = data->fs_api->storage.prefix(data);
    MivoString* path = mivo_string_alloc_printf("%s/apps_data/%s", prefix, mivo_thread_get_appid(thread_id));
    if(data->fs_api->common.stat(data, mivo_string_get_cstr(path), nullptr) != FSE_OK) {
        MivoString* parent = mivo_string_alloc_printf("%s/apps_data", prefix);
        data->fs_api->common.mkdir(data, mivo_string_get_cstr(parent));
        data->fs_api->common.mkdir(data, mivo_string_get_cstr(path));
        mivo_string_free(parent);
    }
    mivo_string_free(path);
}

// PathCheckAny serves the commands that must work on a partition that is not mounted: format,
// mount, unmount, info and FS info.
enum PathCheck {
    PathCheckReady, // the partition must be mounted
    PathCheckAny,
};

// Resolves a request's path into the working strings: path_aliased gets the
// canonical path, path_storage the FAT path.
FS_Error prepare_path(
    Storage* app, const char* path, MivoThreadId thread_id, bool ensure_app_dir, PathCheck check, StorageData** out) {
    // *out is set as soon as the partition is known, so on FSE_NOT_READY the caller still gets the
    // partition (FSInfo relies on this). On FSE_INVALID_NAME it stays null.
    StorageType type;
    bool from_data = false;
    *out = nullptr;
    if(!canonical_path(path, thread_id, app->path_aliased, &type, &from_data)) return FSE_INVALID_NAME;
    StorageData* data = &app->storage[type];
    *out = data;
    if(check == PathCheckReady && data->status != StorageStatusOK) return FSE_NOT_READY;
    fat_path_of(app, type, mivo_string_get_cstr(app->path_aliased), app->path_storage);
    if(ensure_app_dir && from_data) ensure_app_directory(app, thread_id);
    return FSE_OK;
}

// Readers share a path; a writer or a directory handle (access 0) conflicts with any
// handle on it.
bool path_already_open(
    StorageData* data, const char* canonical, uint8_t access_mode, MivoThreadId thread_id, bool* own) {
    // The loop runs on after the first conflict so that *own can be set by any matching entry.
    // *own is only ever set to true, so the caller must clear it first. Only two pure readers
    // share; an entry opened for read and write conflicts.
    bool conflict = false;
    for(StorageFile* entry = data->files; entry; entry = entry->next) {
        if(!storage_path_equal(mivo_string_get_cstr(entry->path), canonical)) continue;
        if(entry->access_mode == FSAM_READ && access_mode == FSAM_READ) continue;
        conflict = true;
        if(own && entry->owner == thread_id) *own = true;
    }
    return conflict;
}

// True when `path` is `directory` itself or lies beneath it.
bool path_within(const char* path, const char* directory) {
    // Example: with "/ext/a", both "/ext/a" and "/ext/a/b" are within it, but "/ext/ab" is not.
    size_t length = strlen(directory);
    return strlen(path) >= length && equal_ignoring_case(path, directory, length) &&
           (path[length] == '\0' || path[length] == '/');
}

// Removing or renaming a directory would take every entry open beneath it along.
bool tree_already_open(StorageData* data, const char* canonical) {
    // Also true when an open entry is the path itself, so removing an open file is refused too.
    for(StorageFile* entry = data->files; entry; entry = entry->next) {
        if(path_within(mivo_string_get_cstr(entry->path), canonical)) return true;
    }
    return false;
}

// Creating or truncating changes the partition as much as writing does.
bool open_modifies(FS_AccessMode access_mode, FS_OpenMode open_mode) {
    // Example: a read-only open with FSOM_CREATE_ALWAYS still counts as a change and is denied on
    // a read-only partition.
    return (access_mode & FSAM_WRITE) ||
           (open_mode & (FSOM_OPEN_ALWAYS | FSOM_OPEN_APPEND | FSOM_CREATE_NEW | FSOM_CREATE_ALWAYS));
}

StorageFile* register_file(
    Storage* app, StorageData* data, File* file, FS_AccessMode access_mode, bool is_dir, MivoThreadId owner) {
    // Copies app->path_aliased, so it must follow prepare_path for the same request. The entry
    // goes to the head of the partition's list, and each registration takes the next value of the
    // file-id counter.
    StorageFile* entry = (StorageFile*)mivo_malloc(sizeof(StorageFile));
    entry->file = file;
    entry->path = mivo_string_alloc_set(app->path_aliased);
    entry->access_mode = access_mode;
    entry->is_dir = is_dir;
    entry->owner = owner;
    entry->next = data->files;
    data->files = entry;
    file->file_id = ++app->next_file_id;
    return entry;
}

// The entry is freed even if it is not found in the list.
void unregister_file(StorageData* data, StorageFile* entry) {
    for(StorageFile** link = &data->files; *link; link = &(*link)->next) {
        if(*link == entry) {
            *link = entry->next;
            break;
        }
    }
    mivo_string_free(entry->path);
    mivo_free(entry);
}

// Searches every partition, because a handle carries no partition of its own. When the handle is
// unknown, the error is left on the handle for the client.
StorageFile* find_file(Storage* app, File* file, StorageData** data_out) {
    for(StorageData& data : app->storage) {
        for(StorageFile* entry = data.files; entry; entry = entry->next) {
            if(entry->file == file) {
                *data_out = &data;
                return entry;
            }
        }
    }
    file->error_id = FSE_INVALID_PARAMETER;
    return nullptr;
}

// A handle has one registration at most. Opening it again first drops the one it
// has, so no entry outlives its handle or blocks its old path for good.
void drop_registration(Storage* app, File* file) {
    // Closes through the back end by the kind the entry was registered as, not by the handle's
    // current type.
    for(StorageData& data : app->storage) {
        for(StorageFile* entry = data.files; entry; entry = entry->next) {
            if(entry->file != file) continue;
            StorageEvent event;
            if(entry->is_dir) {
                data.fs_api->dir.close(entry);
                event.type = StorageEventTypeDirClose;
            } else {
                data.fs_api->file.close(entry);
                event.type = StorageEventTypeFileClose;
            }
            unregister_file(&data, entry);
            // Whoever waits for the old path may go on.
            mivo_pubsub_publish(app->pubsub, &event);
            return;
        }
    }
}

// Counts directories as well as files, since both are registered.
bool has_open_files(StorageData* data) {
    return data->files != nullptr;
}

// Order: drop any old registration, resolve the path, check for conflicts, then check for changes.
// Any failure leaves the handle closed with the error on it.
bool process_file_open(Storage* app, SADataFOpen* request) {
    File* file = request->file;
    drop_registration(app, file);
    StorageData* data;
    FS_Error error = prepare_path(app, request->path, request->thread_id, true, PathCheckReady, &data);
    if(error == FSE_OK && path_already_open(data, mivo_string_get_cstr(app->path_aliased), request->access_mode,
                              request->thread_id, request->conflict_is_own)) {
        error = FSE_ALREADY_OPEN;
    }
    // The timestamp moves as soon as the open is allowed, even if the back end then fails to open.
    if(error == FSE_OK && open_modifies(request->access_mode, request->open_mode)) {
        if(data->read_only)
            error = FSE_DENIED;
        else
            stamp(data);
    }
    if(error != FSE_OK) {
        file->error_id = error;
        file->internal_error_id = 0;
        file->type = FileTypeClosed;
        return false;
    }
    // Registered before the back end opens: a failed open keeps its place (and its
    // path) until the client closes, reopens or frees the handle.
    StorageFile* entry = register_file(app, data, file, request->access_mode, false, request->thread_id);
    return data->fs_api->file.open(
        data, entry, mivo_string_get_cstr(app->path_storage), request->access_mode, request->open_mode);
}

// A directory handle registers with access mode 0, so it conflicts with any handle on the same
// path, readers included.
bool process_dir_open(Storage* app, SADataDOpen* request) {
    File* file = request->file;
    drop_registration(app, file);
    StorageData* data;
    FS_Error error = prepare_path(app, request->path, request->thread_id, true, PathCheckReady, &data);
    if(error == FSE_OK && path_already_open(data, mivo_string_get_cstr(app->path_aliased), 0, request->thread_id,
                              request->conflict_is_own)) {
        error = FSE_ALREADY_OPEN;
    }
    if(error != FSE_OK) {
        file->error_id = error;
        file->internal_error_id = 0;
        file->type = FileTypeClosed;
        return false;
    }
    StorageFile* entry = register_file(app, data, file, (FS_AccessMode)0, true, request->thread_id);
    return data->fs_api->dir.open(data, entry, mivo_string_get_cstr(app->path_storage));
}

// The back end is chosen by the handle's current type. A handle of any other type keeps its
// registration until a later open of that handle drops it.
bool process_close(Storage* app, File* file) {
    StorageData* data;
    StorageFile* entry = find_file(app, file, &data);
    if(!entry) return false;
    StorageEvent event;
    bool ok;
    // The entry is unregistered and the event published even when the back end reports a failed
    // close.
    if(file->type == FileTypeOpenDir) {
        ok = data->fs_api->dir.close(entry);
        event.type = StorageEventTypeDirClose;
    } else if(file->type == FileTypeOpenFile) {
        ok = data->fs_api->file.close(entry);
        event.type = StorageEventTypeFileClose;
    } else {
        file->error_id = FSE_INVALID_PARAMETER;
        return false;
    }
    unregister_file(data, entry);
    file->type = FileTypeClosed;
    mivo_pubsub_publish(app->pubsub, &event);
    return ok;
}

// Write, truncate and sync change the partition.
bool begin_modification(StorageData* data, File* file) {
    // Sets the error on the handle because the dispatcher returns only a count or a bool.
    if(data->read_only) {
        file->error_id = FSE_DENIED;
        file->internal_error_id = 0;
        return false;
    }
    stamp(data);
    return true;
}

// The open check runs before the read-only check, so an open path reports FSE_ALREADY_OPEN even on
// a read-only partition.
FS_Error process_remove(Storage* app, SADataCPath* request) {
    StorageData* data;
    FS_Error error = prepare_path(app, request->path, request->thread_id, false, PathCheckReady, &data);
    if(error != FSE_OK) return error;
    if(tree_already_open(data, mivo_string_get_cstr(app->path_aliased))) return FSE_ALREADY_OPEN;
    if(data->read_only) return FSE_DENIED;
    stamp(data);
    return data->fs_api->common.remove(data, mivo_string_get_cstr(app->path_storage));
}

// Both paths are aliased and normalized the same way. The partitions must match, because the back
// end renames within one file system only.
FS_Error process_rename(Storage* app, SADataCRename* request) {
    MivoString* old_canonical = mivo_string_alloc();
    MivoString* new_canonical = mivo_string_alloc();
    StorageType old_type;
    StorageType new_type;
    FS_Error error = FSE_OK;
    if(!canonical_path(request->old_path, request->thread_id, old_canonical, &old_type, nullptr) ||
        !canonical_path(request->new_path, request->thread_id, new_canonical, &new_type, nullptr)) {
        error = FSE_INVALID_NAME;
    } else if(old_type != new_type) {
        // Across partitions the client copies instead.
        error = FSE_NOT_IMPLEMENTED;
    }
    // data is only valid on success, so every later step first checks error.
    StorageData* data = error == FSE_OK ? &app->storage[old_type] : nullptr;
    if(error == FSE_OK && data->status != StorageStatusOK) error = FSE_NOT_READY;
    if(error == FSE_OK) {
        const char* from = mivo_string_get_cstr(old_canonical);
        const char* to = mivo_string_get_cstr(new_canonical);
        size_t from_length = strlen(from);
        // Moving a directory into itself would orphan it.
        if(strlen(to) > from_length && to[from_length] == '/' && equal_ignoring_case(to, from, from_length)) {
            error = FSE_INVALID_NAME;
        } else if(tree_already_open(data, from) || tree_already_open(data, to)) {
            error = FSE_ALREADY_OPEN;
        } else if(data->read_only) {
            error = FSE_DENIED;
        }
    }
    if(error == FSE_OK) {
        stamp(data);
        // The old FAT path goes to a local string because app->path_storage receives the new one.
        MivoString* old_fat = mivo_string_alloc();
        fat_path_of(app, old_type, mivo_string_get_cstr(old_canonical), old_fat);
        fat_path_of(app, new_type, mivo_string_get_cstr(new_canonical), app->path_storage);
        error =
            data->fs_api->common.rename(data, mivo_string_get_cstr(old_fat), mivo_string_get_cstr(app->path_storage));
        mivo_string_free(old_fat);
    }
    mivo_string_free(old_canonical);
    mivo_string_free(new_canonical);
    return error;
}

bool process_equivalent_path(Storage* app, SADataCEquivPath* request) {
    // Both paths are copied so that trimming and canonicalizing leave the request unchanged.
    MivoString* paths[2] = {mivo_string_alloc_set_str(request->path1), mivo_string_alloc_set_str(request->path2)};
    StorageType types[2];
    bool ok = true;
    // Trailing slashes are trimmed, but a lone "/" is kept. The loop stops at the first path that
    // fails to canonicalize, and types is then left partly unset.
    for(size_t i = 0; i < 2 && ok; i++) {
        while(mivo_string_size(paths[i]) > 1 && mivo_string_end_with_str(paths[i], "/")) {
            mivo_string_left(paths[i], mivo_string_size(paths[i]) - 1);
        }
        MivoString* canonical = mivo_string_alloc();
        ok = canonical_path(mivo_string_get_cstr(paths[i]), request->thread_id, canonical, &types[i], nullptr);
        mivo_string_move(paths[i], canonical);
    }
    // With check_subdir, it asks whether path2 lies in path1. Both get a trailing '/', and path2
    // is cut to path1's length. Example: "/ext/a/" and "/ext/a/b/" cut to "/ext/a/" match, while
    // "/ext/ab/" cut to "/ext/ab" does not.
    if(ok && request->check_subdir) {
        mivo_string_push_back(paths[0], '/');
        mivo_string_push_back(paths[1], '/');
        if(mivo_string_size(paths[1]) > mivo_string_size(paths[0])) {
            mivo_string_left(paths[1], mivo_string_size(paths[0]));
        }
    }
    // The short circuit means types is read only when both paths canonicalized.
    ok = ok && types[0] == types[1] &&
         app->storage[types[0]].fs_api->common.equivalent_path(
             mivo_string_get_cstr(paths[0]), mivo_string_get_cstr(paths[1]));
    mivo_string_free(paths[0]);
    mivo_string_free(paths[1]);
    return ok;
}

FS_Error process_format(Storage* app, SADataCPath* request) {
    StorageData* data;
    // PathCheckAny lets an unmounted or unformatted partition be formatted.
    FS_Error error = prepare_path(app, request->path, request->thread_id, false, PathCheckAny, &data);
    if(error != FSE_OK) return error;
    if(data->read_only) return FSE_DENIED;
    // Wiping a partition under open handles loses what their owners write next.
    if(has_open_files(data)) return FSE_ALREADY_OPEN;
    error = data->fs_api->storage.format(data);
    // Stamped whatever format returned, since a failed format may still have changed the card.
    stamp(data);
    return error;
}

FS_Error process_make_partitions(Storage* app, SADataCPath* request) {
    // Only the root path is accepted, as the command rebuilds every partition at once.
    if(strcmp(request->path, "/") != 0) return FSE_INVALID_NAME;
    // Every partition is checked as writable and then as free of handles before anything changes,
    // so a refusal leaves all of them untouched.
    for(StorageData& data : app->storage) {
        if(data.read_only) return FSE_DENIED;
    }
    for(StorageData& data : app->storage) {
        if(has_open_files(&data)) return FSE_ALREADY_OPEN;
    }
    FS_Error error = storage_ext_make_filesystem(app->storage);
    for(StorageData& data : app->storage) {
        stamp(&data);
        // The new file systems are mounted at the next start.
        if(error == FSE_OK) data.status = StorageStatusNotMounted;
    }
    return error;
}

// Syncs each open file with write access on the writable partitions. The handles stay open.
// Clearing the gate then stops storage_app_run before it takes the next message.
void process_shutdown(Storage* app) {
    for(StorageData& data : app->storage) {
        if(data.read_only) continue;
        for(StorageFile* entry = data.files; entry; entry = entry->next) {
            if(entry->file->type == FileTypeOpenFile && (entry->access_mode & FSAM_WRITE)) {
                data.fs_api->file.sync(entry);
            }
        }
    }
    mivo_event_flag_clear(app->shutdown_gate, STORAGE_GATE_OPEN);
    MIVO_LOG_I(TAG_PROCESSING, "Storage shutdown done");
}

// Keeps counting past the capacity, so the caller learns how many entries exist and can ask again
// with a larger array. Each path is cut to fit its buffer and always ends in NUL.
size_t process_open_files(Storage* app, SADataOpenFiles* request) {
    size_t count = 0;
    for(size_t type = 0; type < ST_MAX; type++) {
        for(StorageFile* entry = app->storage[type].files; entry; entry = entry->next) {
            if(count < request->capacity) {
                StorageOpenFileInfo* item = &request->items[count];
                item->storage = (StorageType)type;
                item->is_dir = entry->file->type == FileTypeOpenDir;
                item->access_mode = (uint8_t)entry->access_mode;
                strncpy(item->path, mivo_string_get_cstr(entry->path), sizeof(item->path) - 1);
                item->path[sizeof(item->path) - 1] = '\0';
            }
            count++;
        }
    }
    return count;
}

void power_callback(const void* message, void* context) {
    // The power service announces the end; the shutdown request makes the files safe.
    const PowerEvent* event = (const PowerEvent*)message;
    if(event->type == PowerEventShutdown) storage_common_shutdown((Storage*)context);
}

} // namespace

// Runs on the service thread only. Each command fills the one ret field its caller reads, and a
// command not listed leaves ret untouched.
void storage_process_message(Storage* app, StorageMessage* message) {
    SAData* data = message->data;
    SAReturn* ret = message->return_data;
    StorageData* storage = nullptr;
    StorageFile* entry = nullptr;

    switch(message->command) {
    case StorageCommandFileOpen:
        ret->bool_value = process_file_open(app, &data->fopen);
        break;
    case StorageCommandFileClose:
    case StorageCommandDirClose:
        ret->bool_value = process_close(app, data->file.file);
        break;
    case StorageCommandFileRead:
        entry = find_file(app, data->fread.file, &storage);
        // An unknown handle reads 0 bytes, with the error already set on it by find_file.
        ret->uint16_value = entry ? storage->fs_api->file.read(entry, data->fread.buff, data->fread.bytes_to_read) : 0;
        break;
    case StorageCommandFileWrite:
        entry = find_file(app, data->fwrite.file, &storage);
        // The write goes ahead only for a known handle on a writable partition. Otherwise 0 bytes
        // are reported and the handle holds the error.
        ret->uint16_value = entry && begin_modification(storage, entry->file)
                                ? storage->fs_api->file.write(entry, data->fwrite.buff, data->fwrite.bytes_to_write)
                                : 0;
        break;
    case StorageCommandFileSeek:
        entry = find_file(app, data->fseek.file, &storage);
        ret->bool_value = entry && storage->fs_api->file.seek(entry, data->fseek.offset, data->fseek.from_start);
        break;
    case StorageCommandFileTell:
        entry = find_file(app, data->file.file, &storage);
        ret->uint64_value = entry ? storage->fs_api->file.tell(entry) : 0;
        break;
    case StorageCommandFileTruncate:
        entry = find_file(app, data->file.file, &storage);
        ret->bool_value = entry && begin_modification(storage, entry->file) && storage->fs_api->file.truncate(entry);
        break;
    case StorageCommandFileSize:
        entry = find_file(app, data->file.file, &storage);
        ret->uint64_value = entry ? storage->fs_api->file.size(entry) : 0;
        break;
    case StorageCommandFileSync:
        entry = find_file(app, data->file.file, &storage);
        ret->bool_value = entry && begin_modification(storage, entry->file) && storage->fs_api->file.sync(entry);
        break;
    case StorageCommandFileEof:
        entry = find_file(app, data->file.file, &storage);
        // An unknown handle reports end of file, so a client's read loop ends.
        ret->bool_value = entry ? storage->fs_api->file.eof(entry) : true;
        break;
    case StorageCommandDirOpen:
        ret->bool_value = process_dir_open(app, &data->dopen);
        break;
    case StorageCommandDirRead:
        entry = find_file(app, data->dread.file, &storage);
        ret->bool_value =
            entry && storage->fs_api->dir.read(entry, data->dread.fileinfo, data->dread.name, data->dread.name_length);
        break;
    case StorageCommandDirRewind:
        entry = find_file(app, data->file.file, &storage);
        ret->bool_value = entry && storage->fs_api->dir.rewind(entry);
        break;
    case StorageCommandCommonTimestamp:
        // Needs the partition mounted. On error the client's timestamp is left as it was.
        ret->error_value =
            prepare_path(app, data->ctimestamp.path, data->ctimestamp.thread_id, false, PathCheckReady, &storage);
        if(ret->error_value == FSE_OK) *data->ctimestamp.timestamp = storage->timestamp;
        break;
    case StorageCommandCommonStat:
        ret->error_value = prepare_path(app, data->cstat.path, data->cstat.thread_id, false, PathCheckReady, &storage);
        if(ret->error_value == FSE_OK) {
            ret->error_value =
                storage->fs_api->common.stat(storage, mivo_string_get_cstr(app->path_storage), data->cstat.fileinfo);
        }
        break;
    case StorageCommandCommonRemove:
        ret->error_value = process_remove(app, &data->cpath);
        break;
    case StorageCommandCommonMkDir:
        ret->error_value = prepare_path(app, data->cpath.path, data->cpath.thread_id, true, PathCheckReady, &storage);
        if(ret->error_value == FSE_OK) {
            if(storage->read_only) {
                ret->error_value = FSE_DENIED;
            } else {
                stamp(storage);
                ret->error_value = storage->fs_api->common.mkdir(storage, mivo_string_get_cstr(app->path_storage));
            }
        }
        break;
    case StorageCommandCommonFSInfo:
        ret->error_value =
            prepare_path(app, data->cfsinfo.fs_path, data->cfsinfo.thread_id, false, PathCheckAny, &storage);
        *data->cfsinfo.read_only = storage ? storage->read_only : false;
        if(ret->error_value == FSE_OK && storage->status != StorageStatusOK) ret->error_value = FSE_NOT_READY;
        if(ret->error_value == FSE_OK) {
            ret->error_value = storage->fs_api->common.fs_info(
                storage, mivo_string_get_cstr(app->path_storage), data->cfsinfo.total_space, data->cfsinfo.free_space);
        }
        break;
    case StorageCommandSDFormat:
        ret->error_value = process_format(app, &data->cpath);
        break;
    case StorageCommandSDMakePartitions:
        ret->error_value = process_make_partitions(app, &data->cpath);
        break;
    case StorageCommandSDUnmount:
        // Mount, unmount and info use PathCheckAny, since they must work whatever the partition's
        // state, and each moves the timestamp.
        ret->error_value = prepare_path(app, data->cpath.path, data->cpath.thread_id, false, PathCheckAny, &storage);
        if(ret->error_value == FSE_OK) {
            ret->error_value = storage->fs_api->storage.unmount(storage);
            stamp(storage);
        }
        break;
    case StorageCommandSDMount:
        ret->error_value = prepare_path(app, data->cpath.path, data->cpath.thread_id, false, PathCheckAny, &storage);
        if(ret->error_value == FSE_OK) {
            ret->error_value = storage->fs_api->storage.mount(storage);
            stamp(storage);
        }
        break;
    case StorageCommandSDInfo:
        ret->error_value = prepare_path(app, data->sdinfo.path, data->sdinfo.thread_id, false, PathCheckAny, &storage);
        if(ret->error_value == FSE_OK) {
            ret->error_value = storage->fs_api->storage.info(storage, data->sdinfo.info);
            stamp(storage);
        }
        break;
    case StorageCommandSDStatus:
        // Only the path check is done: FSE_OK when the partition is mounted, FSE_NOT_READY when it
        // is not, FSE_INVALID_NAME for a bad path.
        ret->error_value = prepare_path(app, data->cpath.path, data->cpath.thread_id, false, PathCheckReady, &storage);
        break;
    case StorageCommandCommonResolvePath: {
        // Only the alias is applied, with no normalization. The result replaces the client's
        // string in place, and a "/data" path also gets the app's folder created.
        MivoString* aliased = mivo_string_alloc();
        bool from_data =
            resolve_alias(mivo_string_get_cstr(data->cresolvepath.path), data->cresolvepath.thread_id, aliased);
        if(from_data) ensure_app_directory(app, data->cresolvepath.thread_id);
        mivo_string_move(data->cresolvepath.path, aliased);
        break;
    }
    case StorageCommandCommonEquivalentPath:
        ret->bool_value = process_equivalent_path(app, &data->cequivpath);
        break;
    case StorageCommandBackupReadOnly:
        // Only a flag changes. Handles already open for writing on the backup partition stay
        // registered.
        app->storage[ST_BKP].read_only = data->backup.readonly;
        ret->bool_value = true;
        break;
    case StorageCommandCommonShutdown:
        // ret is not touched, so the caller reads no answer from it.
        process_shutdown(app);
        break;
    case StorageCommandCommonRename:
        ret->error_value = process_rename(app, &data->crename);
        break;
    case StorageCommandOpenFiles:
        ret->size_value = process_open_files(app, &data->openfiles);
        break;
    }
}

// The partitions are set up first so that every StorageData is valid even when the card fails.
// After that the order is: disk init, backup mount, backup size check, then external mount. Each
// early return skips the external mount.
Storage* storage_app_alloc(MivoPubSub* power_pubsub) {
    Storage* app = (Storage*)mivo_malloc(sizeof(Storage));
    // Room for eight pending requests. The gate starts open, so messages are served from the
    // start.
    app->message_queue = mivo_message_queue_alloc(8, sizeof(StorageMessage));
    app->shutdown_gate = mivo_event_flag_alloc();
    mivo_event_flag_set(app->shutdown_gate, STORAGE_GATE_OPEN);
    app->pubsub = mivo_pubsub_alloc();
    app->path_aliased = mivo_string_alloc();
    app->path_storage = mivo_string_alloc();
    // Reserved once so that most requests do not have to grow these shared working strings.
    mivo_string_reserve(app->path_aliased, 256);
    mivo_string_reserve(app->path_storage, 256);
    app->power_pubsub = power_pubsub;
    if(power_pubsub) app->power_subscription = mivo_pubsub_subscribe(power_pubsub, power_callback, app);

    for(uint8_t type = 0; type < ST_MAX; type++) {
        StorageData* data = &app->storage[type];
        data->status = StorageStatusNotReady;
        data->timestamp = fat_rtc_seconds();
        data->read_only = false;
        storage_ext_init(data, type);
    }

    if(!fat_disk_init()) {
        MIVO_LOG_E(TAG, "Storage bsp init failed: %d", (int)FatResultNotReady);
        return app;
    }
    StorageData* backup = &app->storage[ST_BKP];
    FS_Error error = backup->fs_api->storage.mount(backup);
    if(error != FSE_OK) {
        MIVO_LOG_E(TAG, "Backup mount failed: %s", storage_error_get_desc(error));
        return app;
    }
    uint64_t total = 0;
    error = backup->fs_api->common.fs_info(backup, backup->fs_api->storage.prefix(backup), &total, nullptr);
    if(error != FSE_OK) {
        MIVO_LOG_E(TAG, "Backup check failed: %s", storage_error_get_desc(error));
        backup->fs_api->storage.unmount(backup);
        return app;
    }
    if(total > kBackupSizeLimit) {
        // The total is in bytes, and shifting by 20 gives MiB.
        MIVO_LOG_E(TAG, "Backup partition is too big, probably old partition table, size: %lluMiB",
            (unsigned long long)(total >> 20));
        backup->fs_api->storage.unmount(backup);
        return app;
    }
    // The backup partition becomes read-only only after it has passed the size check, and before
    // the external partition is mounted.
    backup->read_only = true;
    StorageData* external = &app->storage[ST_EXT];
    error = external->fs_api->storage.mount(external);
    if(error != FSE_OK) MIVO_LOG_E(TAG, "External mount failed: %s", storage_error_get_desc(error));
    return app;
}

void storage_app_run(Storage* app) {
    // Published with release order so that a thread reading it with acquire sees the value set
    // before the loop.
    __atomic_store_n(&app->thread_id, mivo_thread_get_current_id(), __ATOMIC_RELEASE);
    for(;;) {
        // Waited on before every message, so after a shutdown request no further message is taken
        // until the gate is set again. NoClear leaves the gate open for the next round.
        mivo_event_flag_wait(app->shutdown_gate, STORAGE_GATE_OPEN, MivoFlagWaitAny | MivoFlagNoClear, MivoWaitForever);
        StorageMessage message;
        if(mivo_message_queue_get(app->message_queue, &message, MivoWaitForever) != MivoStatusOk) continue;
        // The arguments and answer belong to a caller that may have given up.
        if(!mivo_request_take(message.request)) continue;
        storage_process_message(app, &message);
        // The working strings are cleared after each message so that no path carries over into the
        // next request.
        mivo_string_reset(app->path_aliased);
        mivo_string_reset(app->path_storage);
        mivo_request_complete(message.request);
    }
}

// Example: "//a/./b../c " gives "/a/b/c". Empty names and "." are skipped, trailing dots and
// spaces are cut, and ".." fails. An empty or all-slash path gives an empty result and true, so
// "/ext" on its own canonicalizes to "/ext".
bool storage_path_normalize(const char* path, MivoString* out) {
    mivo_string_reset(out);
    const char* cursor = path;
    while(*cursor) {
        while(is_separator(*cursor)) cursor++;
        const char* start = cursor;
        while(*cursor && !is_separator(*cursor)) cursor++;
        size_t length = (size_t)(cursor - start);
        if(length == 0 || (length == 1 && start[0] == '.')) continue;
        if(length == 2 && start[0] == '.' && start[1] == '.') return false;
        // FAT drops trailing dots and spaces from a name.
        while(length && (start[length - 1] == '.' || start[length - 1] == ' ')) length--;
        if(length == 0 || length > 255) return false;
        for(size_t i = 0; i < length; i++) {
            unsigned char c = (unsigned char)start[i];
            // Rejects control bytes, DEL and the characters FAT forbids in names. Bytes of 0x80
            // and above pass.
            if(c < 0x20 || c == 0x7F || strchr("\"*:<>?|", c)) return false;
        }
        mivo_string_push_back(out, '/');
        for(size_t i = 0; i < length; i++) mivo_string_push_back(out, start[i]);
    }
    return true;
}

// Paths of different lengths are never equal. Equal lengths are compared with ASCII case folded,
// matching FAT's case-insensitive names.
bool storage_path_equal(const char* a, const char* b) {
    size_t length = strlen(a);
    return length == strlen(b) && equal_ignoring_case(a, b, length);
}

// Any value outside the listed codes gets the generic text.
const char* filesystem_api_error_get_desc(FS_Error error_id) {
    switch(error_id) {
    case FSE_OK:
        return "OK";
    case FSE_NOT_READY:
        return "filesystem not ready";
    case FSE_EXIST:
        return "file/dir already exist";
    case FSE_NOT_EXIST:
        return "file/dir not exist";
    case FSE_INVALID_PARAMETER:
        return "invalid parameter";
    case FSE_DENIED:
        return "access denied";
    case FSE_INVALID_NAME:
        return "invalid name/path";
    case FSE_INTERNAL:
        return "internal error";
    case FSE_NOT_IMPLEMENTED:
        return "function not implemented";
    case FSE_ALREADY_OPEN:
        return "file is already open";
    }
    return "unknown error";
}

// Both names give the same texts.
const char* storage_error_get_desc(FS_Error error_id) {
    return filesystem_api_error_get_desc(error_id);
}

// Used for display. An unlisted status gives "unknown".
const char* storage_data_status_text(StorageStatus status) {
    switch(status) {
    case StorageStatusOK:
        return "ok";
    case StorageStatusNotReady:
        return "not ready";
    case StorageStatusNotMounted:
        return "not mounted";
    case StorageStatusNoFS:
        return "no filesystem";
    case StorageStatusNotAccessible:
        return "not accessible";
    case StorageStatusErrorInternal:
        return "internal";
    }
    return "unknown";
}

// An unlisted type gives the same text as FST_UNKNOWN.
const char* sd_api_get_fs_type_text(SDFsType fs_type) {
    switch(fs_type) {
    case FST_UNKNOWN:
        return "UNKNOWN";
    case FST_FAT12:
        return "FAT12";
    case FST_FAT16:
        return "FAT16";
    case FST_FAT32:
        return "FAT32";
    case FST_EXFAT:
        return "EXFAT";
    }
    return "UNKNOWN";
}
