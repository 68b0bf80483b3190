// Settings files through the registered file layer. A rewrite goes to "<path>.tmp"
// first and is renamed over the file (a one-step replace within a partition), so a
// power cut leaves the old or the new document, never a torn one.
#include "setting_provider/setting_provider_file.h"

#include <atomic>
#include <cstring>

#include "mivo/core/core.h"
#include "setting_provider_internal.h"

#define TAG SETTING_PROVIDER_LOG_TAG

namespace {

// Settings documents are well below 1 KiB; a bigger file is not read into the heap.
constexpr size_t kMaxFileSize = 64 * 1024;

// Written by the card's owner at its start, read by every provider thread later.
std::atomic<const SettingProviderFiles*> registered_files{nullptr};

MivoString* temporary_path(const MivoString* path) {
    MivoString* temporary = mivo_string_alloc_set(path);
    mivo_string_cat_str(temporary, ".tmp");
    return temporary;
}

} // namespace

void setting_provider_files_register(const SettingProviderFiles* files) {
    mivo_check(files != nullptr);
    registered_files.store(files, std::memory_order_release);
}

SettingProviderFileLayer setting_provider_file_open(void) {
    const SettingProviderFiles* files = registered_files.load(std::memory_order_acquire);
    // The card's owner starts before anything that keeps settings.
    mivo_check(files != nullptr);
    return {files, files->open()};
}

void setting_provider_file_close(SettingProviderFileLayer* layer) {
    layer->files->close(layer->context);
}

void setting_provider_file_resolve(SettingProviderFileLayer* layer, MivoString* path) {
    layer->files->resolve_app_path(layer->context, path);
}

SettingProviderFileRead setting_provider_file_read(
    SettingProviderFileLayer* layer, const MivoString* path, MivoString* text) {
    mivo_string_reset(text);
    return layer->files->read(layer->context, mivo_string_get_cstr(path), kMaxFileSize, text);
}

SettingProviderFileRead setting_provider_file_read_temporary(
    SettingProviderFileLayer* layer, const MivoString* path, MivoString* text) {
    MivoString* temporary = temporary_path(path);
    SettingProviderFileRead result = setting_provider_file_read(layer, temporary, text);
    mivo_string_free(temporary);
    return result;
}

bool setting_provider_file_write(SettingProviderFileLayer* layer, const MivoString* path, const char* text) {
    const SettingProviderFiles* files = layer->files;
    MivoString* temporary = temporary_path(path);
    const char* temporary_text = mivo_string_get_cstr(temporary);
    bool written = false;
    switch(files->write(layer->context, temporary_text, text, strlen(text))) {
    case SettingProviderFileWriteOk:
        written = files->rename(layer->context, temporary_text, mivo_string_get_cstr(path));
        if(!written) MIVO_LOG_E(TAG, "Failed to write file: \"%s\".", mivo_string_get_cstr(path));
        break;
    case SettingProviderFileWriteOpenError:
        MIVO_LOG_E(TAG, "Failed to open file for write: \"%s\".", mivo_string_get_cstr(path));
        break;
    case SettingProviderFileWriteError:
        MIVO_LOG_E(TAG, "Failed to write file: \"%s\".", mivo_string_get_cstr(path));
        break;
    }
    // A torn temporary file must not be taken for a finished save later.
    if(!written) files->remove(layer->context, temporary_text);
    mivo_string_free(temporary);
    return written;
}
