// Settings files through the storage service. A rewrite goes to "<path>.tmp" first
// and is renamed over the file (a one-step replace within a partition), so a power
// cut leaves the old or the new document, never a torn one.
#include "setting_provider_file.h"

#include <cstring>

#include "mivo/core/core.h"
#include "setting_provider_internal.h"
#include "storage/storage.h"

#define TAG SETTING_PROVIDER_LOG_TAG

namespace {

// Settings documents are well below 1 KiB; a bigger file is not read into the heap.
constexpr uint64_t kMaxFileSize = 64 * 1024;

MivoString* temporary_path(const MivoString* path) {
    MivoString* temporary = mivo_string_alloc_set(path);
    mivo_string_cat_str(temporary, ".tmp");
    return temporary;
}

SettingProviderFileRead read_file(Storage* storage, const char* path, MivoString* text) {
    mivo_string_reset(text);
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
        } else if(size > kMaxFileSize) {
            result = SettingProviderFileReadError;
        } else {
            char* buffer = static_cast<char*>(mivo_malloc((size_t)size + 1));
            if(storage_file_read(file, buffer, (size_t)size) == size) {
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

// Creates every missing folder above `path` (fixed paths outside "/data").
void make_parent_folders(Storage* storage, const MivoString* path) {
    MivoString* folder = mivo_string_alloc();
    size_t slash = mivo_string_search_char(path, '/', 1);
    while(slash != MIVO_STRING_FAILURE) {
        mivo_string_set_n(folder, path, 0, slash);
        if(storage_common_stat(storage, mivo_string_get_cstr(folder), nullptr) == FSE_NOT_EXIST) {
            storage_common_mkdir(storage, mivo_string_get_cstr(folder));
        }
        slash = mivo_string_search_char(path, '/', slash + 1);
    }
    mivo_string_free(folder);
}

bool open_for_write(Storage* storage, File* file, const MivoString* path) {
    const char* text = mivo_string_get_cstr(path);
    if(storage_file_open(file, text, FSAM_WRITE, FSOM_CREATE_ALWAYS)) return true;
    if(storage_file_get_error(file) != FSE_NOT_EXIST) return false;
    storage_file_close(file);
    make_parent_folders(storage, path);
    return storage_file_open(file, text, FSAM_WRITE, FSOM_CREATE_ALWAYS);
}

} // namespace

SettingProviderStorage* setting_provider_storage_open(void) {
    return static_cast<Storage*>(mivo_record_open(RECORD_STORAGE));
}

void setting_provider_storage_close(SettingProviderStorage*) {
    mivo_record_close(RECORD_STORAGE);
}

void setting_provider_file_resolve(SettingProviderStorage* storage, MivoString* path) {
    storage_common_resolve_path_and_ensure_app_directory(storage, path);
}

SettingProviderFileRead setting_provider_file_read(
    SettingProviderStorage* storage, const MivoString* path, MivoString* text) {
    return read_file(storage, mivo_string_get_cstr(path), text);
}

SettingProviderFileRead setting_provider_file_read_temporary(
    SettingProviderStorage* storage, const MivoString* path, MivoString* text) {
    MivoString* temporary = temporary_path(path);
    SettingProviderFileRead result = read_file(storage, mivo_string_get_cstr(temporary), text);
    mivo_string_free(temporary);
    return result;
}

bool setting_provider_file_write(SettingProviderStorage* storage, const MivoString* path, const char* text) {
    MivoString* temporary = temporary_path(path);
    File* file = storage_file_alloc(storage);
    size_t size = strlen(text);
    bool written = false;
    if(!open_for_write(storage, file, temporary)) {
        MIVO_LOG_E(TAG, "Failed to open file for write: \"%s\".", mivo_string_get_cstr(path));
    } else {
        written = storage_file_write(file, text, size) == size && storage_file_sync(file);
        written = storage_file_close(file) && written;
        if(written) {
            written =
                storage_common_rename(storage, mivo_string_get_cstr(temporary), mivo_string_get_cstr(path)) == FSE_OK;
        }
        if(!written) MIVO_LOG_E(TAG, "Failed to write file: \"%s\".", mivo_string_get_cstr(path));
    }
    storage_file_free(file);
    // A torn temporary file must not be taken for a finished save later.
    if(!written) storage_common_remove(storage, mivo_string_get_cstr(temporary));
    mivo_string_free(temporary);
    return written;
}
