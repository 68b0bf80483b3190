// The file layer settings files are kept through. The library owns no files: the
// owner of the card (the storage service) registers its layer when it starts, before
// any settings are used, and every provider works through it. The calls run in the
// provider's thread.
#pragma once

#include <stddef.h>

#include "mivo/core/string.h"

typedef enum {
    SettingProviderFileReadOk,
    SettingProviderFileReadMissing, // no such file
    SettingProviderFileReadEmpty,
    SettingProviderFileReadOpenError, // present but could not be opened
    SettingProviderFileReadError,     // short or failed read, or larger than allowed
} SettingProviderFileRead;

typedef enum {
    SettingProviderFileWriteOk,
    SettingProviderFileWriteOpenError, // could not be created, even with its folders
    SettingProviderFileWriteError,     // short write, failed sync or close
} SettingProviderFileWrite;

typedef struct {
    // Opens the layer for one provider, waiting until its owner is up; the result is
    // the context of the calls below until close.
    void* (*open)(void);
    void (*close)(void* context);
    // Resolves the "/data" alias for the calling thread and creates its data folder.
    void (*resolve_app_path)(void* context, MivoString* path);
    // The whole file into `text`, when it holds at most `max_size` bytes.
    SettingProviderFileRead (*read)(void* context, const char* path, size_t max_size, MivoString* text);
    // Creates or truncates `path`, and any missing folder above it, and leaves `text`
    // on the medium (synced) before returning.
    SettingProviderFileWrite (*write)(void* context, const char* path, const char* text, size_t size);
    // Replaces `to` with `from` in one step.
    bool (*rename)(void* context, const char* from, const char* to);
    void (*remove)(void* context, const char* path);
} SettingProviderFiles;

// Makes `files` the layer of every provider allocated from now on; it must stay
// valid for the rest of the run.
void setting_provider_files_register(const SettingProviderFiles* files);
