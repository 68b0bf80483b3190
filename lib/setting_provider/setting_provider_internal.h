// The descriptor tree walked over a JSON object, shared by the provider and its tests.
// Pointers named `base` address the structure that encloses the descriptor; the
// descriptor's field_offset is applied here.
#pragma once

#include "setting_provider/setting_provider.h"
#include "setting_provider/setting_provider_file.h"

#define SETTING_PROVIDER_LOG_TAG "SettingProvider"

// Loads one descriptor from `json`; a value that fails is reset (memory and JSON).
// Ok, or Fallback when anything below had to take its default.
SettingLoadResult setting_provider_load_setting(cJSON* json, const SettingProviderSetting* setting, void* base);
// Writes one descriptor into `json`; false (with `json` partly written) on the first
// invalid value.
bool setting_provider_save_setting(cJSON* json, const SettingProviderSetting* setting, const void* base);
// Writes the descriptor's defaults into `json` and, when `base` is given, into memory.
void setting_provider_reset_setting(cJSON* json, const SettingProviderSetting* setting, void* base_or_null);

// Whole-number JSON values that fit the target; everything else (fractions are cut
// toward zero, but NaN, infinities and out-of-range values) is refused.
bool setting_provider_json_to_i32(const cJSON* item, int32_t* out);
bool setting_provider_json_to_float(const cJSON* item, float* out);

// One provider's hold on the registered file layer.
typedef struct {
    const SettingProviderFiles* files;
    void* context;
} SettingProviderFileLayer;

SettingProviderFileLayer setting_provider_file_open(void);
void setting_provider_file_close(SettingProviderFileLayer* layer);

// Resolves the "/data" alias for the calling thread and creates its data folder.
void setting_provider_file_resolve(SettingProviderFileLayer* layer, MivoString* path);

SettingProviderFileRead setting_provider_file_read(
    SettingProviderFileLayer* layer, const MivoString* path, MivoString* text);
// The temporary file of an unfinished save, if any.
SettingProviderFileRead setting_provider_file_read_temporary(
    SettingProviderFileLayer* layer, const MivoString* path, MivoString* text);

// Writes `text` to a temporary file beside `path` and renames it over `path`, so
// that the file holds either the old or the new document at every moment.
bool setting_provider_file_write(SettingProviderFileLayer* layer, const MivoString* path, const char* text);
