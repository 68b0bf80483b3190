// The settings library's file layer over the storage API. Each provider holds the
// storage record while it works, so the calls below are ordinary client requests.
#include "setting_provider/setting_provider_file.h"
#include "storage/storage.h"
#include "storage/storage_internal.h"

namespace {

// The open storage record is the context for every other callback here; each files_open needs a
// matching files_close.
void* files_open(void) {
    return mivo_record_open(RECORD_STORAGE);
}

void files_close(void*) {
    mivo_record_close(RECORD_STORAGE);
}

// Rewrites path in place into the real path and makes sure the application's data folder exists.
void files_resolve_app_path(void* context, MivoString* path) {
    storage_common_resolve_path_and_ensure_app_directory(static_cast<Storage*>(context), path);
}

// Results: Missing when the stat or the open says not-exist, OpenError for any other failure
// there, Empty for a zero-byte file, Error when the file is larger than max_size or the read comes
// up short, and Ok with the content in text. text is changed only on Ok.
SettingProviderFileRead files_read(void* context, const char* path, size_t max_size, MivoString* text) {
    Storage* storage = static_cast<Storage*>(context);
    FS_Error stat_error = storage_common_stat(storage, path, nullptr);
    if(stat_error == FSE_NOT_EXIST) return SettingProviderFileReadMissing;
    if(stat_error != FSE_OK) return SettingProviderFileReadOpenError;
    File* file = storage_file_alloc(storage);
    SettingProviderFileRead result = SettingProviderFileReadOk;
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        result = storage_file_get_error(file) == FSE_NOT_EXIST ? SettingProviderFileReadMissing
                                                               : SettingProviderFileReadOpenError;
    } else {
        uint64_t size = storage_file_size(file);
        if(size == 0) {
            result = SettingProviderFileReadEmpty;
        } else if(size > max_size) {
            result = SettingProviderFileReadError;
        } else {
            // One more byte than the file holds, for the terminator that mivo_string_set_str
            // needs.
            char* buffer = static_cast<char*>(mivo_malloc((size_t)size + 1));
            // A short read counts as an error, so partial content never reaches text.
            if(storage_file_read(file, buffer, (size_t)size) == size) {
                buffer[size] = '\0';
                mivo_string_set_str(text, buffer);
            } else {
                result = SettingProviderFileReadError;
            }
            mivo_free(buffer);
        }
    }
    storage_file_free(file);
    return result;
}

// Creates every missing folder above `path`.
void make_parent_folders(Storage* storage, const char* path) {
    MivoString* whole = mivo_string_alloc_set_str(path);
    MivoString* folder = mivo_string_alloc();
    // The search starts at index 1 so that the leading '/' never yields an empty folder name.
    // Example: for "/ext/a/b/f.json" the slashes at 4, 6 and 8 give "/ext", "/ext/a" and
    // "/ext/a/b". The last component is never created, and mkdir errors are ignored because the
    // later open reports them.
    size_t slash = mivo_string_search_char(whole, '/', 1);
    while(slash != MIVO_STRING_FAILURE) {
        mivo_string_set_n(folder, whole, 0, slash);
        if(storage_common_stat(storage, mivo_string_get_cstr(folder), nullptr) == FSE_NOT_EXIST) {
            storage_common_mkdir(storage, mivo_string_get_cstr(folder));
        }
        slash = mivo_string_search_char(whole, '/', slash + 1);
    }
    mivo_string_free(folder);
    mivo_string_free(whole);
}

// Only a not-exist error, a missing parent folder, leads to creating folders and one retry. The
// handle is closed first so the second open starts from a closed handle.
bool open_for_write(Storage* storage, File* file, const char* path) {
    if(storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) return true;
    if(storage_file_get_error(file) != FSE_NOT_EXIST) return false;
    storage_file_close(file);
    make_parent_folders(storage, path);
    return storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS);
}

SettingProviderFileWrite files_write(void* context, const char* path, const char* text, size_t size) {
    Storage* storage = static_cast<Storage*>(context);
    File* file = storage_file_alloc(storage);
    SettingProviderFileWrite result = SettingProviderFileWriteOpenError;
    if(open_for_write(storage, file, path)) {
        // The sync must succeed too. close runs even after a failed write because it is evaluated
        // first, and a failure in any step reports WriteError.
        bool written = storage_file_write(file, text, size) == size && storage_file_sync(file);
        written = storage_file_close(file) && written;
        result = written ? SettingProviderFileWriteOk : SettingProviderFileWriteError;
    }
    storage_file_free(file);
    return result;
}

// Any error other than FSE_OK counts as false, while files_remove ignores its result.
bool files_rename(void* context, const char* from, const char* to) {
    return storage_common_rename(static_cast<Storage*>(context), from, to) == FSE_OK;
}

void files_remove(void* context, const char* path) {
    storage_common_remove(static_cast<Storage*>(context), path);
}

// Aggregate initialisation: the order of the entries must match the order of the fields of
// SettingProviderFiles.
const SettingProviderFiles kStorageSettingFiles = {
    files_open,
    files_close,
    files_resolve_app_path,
    files_read,
    files_write,
    files_rename,
    files_remove,
};

} // namespace

void storage_setting_files_register(void) {
    setting_provider_files_register(&kStorageSettingFiles);
}
