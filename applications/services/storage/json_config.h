// JsonConfig: one JSON object of named values kept in one file. Values are read
// (with defaults that are then written back) and written in memory; the file is
// rewritten, through a temporary file and a rename, only when the object is freed
// with changes pending. Reaches the card through the record "storage"; one owner
// thread per object, any thread may own one.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "mivo/core/string.h"

typedef struct JsonConfig JsonConfig;

typedef enum {
    JsonConfigStatusOk = 0,
    JsonConfigStatusMissing = 1, // key (or the whole file) absent or unusable
    JsonConfigStatusError = 2,   // the file could not be opened, read or written
} JsonConfigStatus;

#ifdef __cplusplus
extern "C" {
#endif

JsonConfig* json_config_alloc(void);
// Opening twice is a programming error. A missing, empty or unparsable file gives
// an empty object that will be written on free (Missing). After Error only
// json_config_free may follow.
JsonConfigStatus json_config_open(JsonConfig* config, const char* path);
// Writes the object if changes are pending, then frees it.
JsonConfigStatus json_config_free(JsonConfig* config);

JsonConfigStatus json_config_write_int(JsonConfig* config, const char* key, int32_t value);
JsonConfigStatus json_config_write_number(JsonConfig* config, const char* key, float value);
JsonConfigStatus json_config_write_bool(JsonConfig* config, const char* key, bool value);
JsonConfigStatus json_config_write_str(JsonConfig* config, const char* key, const char* value);

// Missing key or wrong type: the default (if given) is stored under the key and
// returned in *value; without one *value is left as it was. Either way Missing.
JsonConfigStatus json_config_read_int(JsonConfig* config, const char* key, int32_t* value, const int32_t* fallback);
JsonConfigStatus json_config_read_number(JsonConfig* config, const char* key, float* value, const float* fallback);
JsonConfigStatus json_config_read_str(JsonConfig* config, const char* key, MivoString* value, const char* fallback);

// One-shot helpers: open, act, free.
JsonConfigStatus json_config_read_single_number(const char* path, const char* key, float* value, const float* fallback);
JsonConfigStatus json_config_write_single_int(const char* path, const char* key, int32_t value);
JsonConfigStatus json_config_write_single_number(const char* path, const char* key, float value);
JsonConfigStatus json_config_write_single_str(const char* path, const char* key, const char* value);

#ifdef __cplusplus
}
#endif
