// Whole-file reads and power-cut-safe rewrites of settings files through the
// storage service. Runs in the caller's thread.
#pragma once

#include "mivo/core/string.h"

typedef struct Storage SettingProviderStorage;

typedef enum {
    SettingProviderFileReadOk,
    SettingProviderFileReadMissing, // no such file
    SettingProviderFileReadEmpty,
    SettingProviderFileReadOpenError, // present but could not be opened
    SettingProviderFileReadError,     // short or failed read
} SettingProviderFileRead;

SettingProviderStorage* setting_provider_storage_open(void);
void setting_provider_storage_close(SettingProviderStorage* storage);

// Resolves the "/data" alias for the calling thread and creates its data folder.
void setting_provider_file_resolve(SettingProviderStorage* storage, MivoString* path);

SettingProviderFileRead setting_provider_file_read(
    SettingProviderStorage* storage, const MivoString* path, MivoString* text);
// The temporary file of an unfinished save, if any.
SettingProviderFileRead setting_provider_file_read_temporary(
    SettingProviderStorage* storage, const MivoString* path, MivoString* text);

// Writes `text` to a temporary file beside `path` and renames it over `path`, so
// that the file holds either the old or the new document at every moment.
bool setting_provider_file_write(SettingProviderStorage* storage, const MivoString* path, const char* text);
