/*
 * Keeps one flat JSON object of settings in memory, read from a file at open and written back at
 * free only when something changed. Calls go alloc, open once, then reads and writes, then free.
 * Reads and writes need a root, which an open that returned Error leaves null, so they must not
 * follow such an open. A missing, empty or non-object file starts an empty object marked for
 * writing, and a read with a fallback stores the fallback so the file gains the key. The
 * single-key helpers run a whole alloc, open, access and free cycle for one value.
 */
#include "storage/json_config.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mivo/core/core.h"
#include "storage/storage.h"

#define TAG "JsonConfig"

// A settings file larger than this is not ours; it is treated as unreadable.
#define JSON_CONFIG_MAX_FILE_SIZE (64U * 1024U)

// write_pending is set by any write and by starting an empty object; it is the only thing that
// makes free write the file.
struct JsonConfig {
    Storage* storage;
    MivoString* file_path; // null until opened
    cJSON* root;           // null after an open that failed
    bool write_pending;
};

namespace {

// Gives Ok with a NUL-terminated buffer the caller frees, Missing for an absent or empty file with
// text null, or Error with text released. A 0-byte file is Missing, so it gets replaced by an
// empty object.
JsonConfigStatus read_file(JsonConfig* config, char** text, size_t* length) {
    File* file = storage_file_alloc(config->storage);
    const char* path = mivo_string_get_cstr(config->file_path);
    JsonConfigStatus status = JsonConfigStatusOk;
    *text = nullptr;
    *length = 0;
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        // A file never written is the ordinary first start, not an error.
        status = storage_file_get_error(file) == FSE_NOT_EXIST ? JsonConfigStatusMissing : JsonConfigStatusError;
    } else {
        uint64_t size = storage_file_size(file);
        if(size > JSON_CONFIG_MAX_FILE_SIZE) {
            MIVO_LOG_E(TAG, "%s: %llu bytes, too large", path, (unsigned long long)size);
            status = JsonConfigStatusError;
        } else if(size == 0) {
            status = JsonConfigStatusMissing;
        } else {
            *text = (char*)mivo_malloc((size_t)size + 1);
            *length = storage_file_read(file, *text, (size_t)size);
            (*text)[*length] = '\0';
            // A short read is an Error; the buffer is released below.
            if(*length != size) status = JsonConfigStatusError;
        }
        storage_file_close(file);
    }
    storage_file_free(file);
    if(status == JsonConfigStatusError) {
        MIVO_LOG_E(TAG, "Cannot read %s", path);
        mivo_free(*text);
        *text = nullptr;
    }
    return status;
}

// Written beside the target and renamed over it, so a power cut leaves either the
// old file or the new one, never a half-written one.
JsonConfigStatus write_file(JsonConfig* config) {
    // Formatted text; null when printing fails, in which case nothing is touched on storage.
    char* text = cJSON_Print(config->root);
    if(!text) return JsonConfigStatusError;
    MivoString* temp_path = mivo_string_alloc_printf("%s.tmp", mivo_string_get_cstr(config->file_path));
    const char* path = mivo_string_get_cstr(config->file_path);
    size_t length = strlen(text);
    bool ok = storage_simply_write_entire_file(config->storage, mivo_string_get_cstr(temp_path), text, length);
    // The rename runs only after the temporary write succeeded; on any failure the temporary file
    // is removed and the old file stays.
    if(ok) ok = storage_common_rename(config->storage, mivo_string_get_cstr(temp_path), path) == FSE_OK;
    if(!ok) {
        MIVO_LOG_E(TAG, "Cannot write %s", path);
        storage_simply_remove(config->storage, mivo_string_get_cstr(temp_path));
    }
    mivo_string_free(temp_path);
    cJSON_free(text);
    return ok ? JsonConfigStatusOk : JsonConfigStatusError;
}

void replace_item(JsonConfig* config, const char* key, cJSON* item) {
    mivo_check(config->root != nullptr && key != nullptr);
    // Deleting first keeps each key once, even when its type changes; the new item is added at the
    // end of the object.
    cJSON_DeleteItemFromObjectCaseSensitive(config->root, key);
    cJSON_AddItemToObject(config->root, key, item);
    config->write_pending = true;
}

const cJSON* find(JsonConfig* config, const char* key) {
    mivo_check(config->root != nullptr && key != nullptr);
    return cJSON_GetObjectItemCaseSensitive(config->root, key);
}

// A float printed through its shortest decimal form, so 0.33f is kept as 0.33 and
// not as the nearest double's 17 digits.
double float_as_decimal(float value) {
    char text[32];
    // Seven significant digits: 0.33f prints as "0.33", which strtod reads back as the double
    // 0.33.
    snprintf(text, sizeof(text), "%.7g", (double)value);
    return strtod(text, nullptr);
}

} // namespace

JsonConfig* json_config_alloc(void) {
    JsonConfig* config = (JsonConfig*)mivo_malloc(sizeof(JsonConfig));
    config->storage = (Storage*)mivo_record_open(RECORD_STORAGE);
    config->file_path = nullptr;
    config->root = nullptr;
    config->write_pending = false;
    return config;
}

JsonConfigStatus json_config_open(JsonConfig* config, const char* path) {
    mivo_check(config != nullptr && path != nullptr);
    // Each object is opened once; a second open is fatal.
    mivo_check(config->file_path == nullptr);
    config->file_path = mivo_string_alloc_set_str(path);
    char* text = nullptr;
    size_t length = 0;
    JsonConfigStatus status = read_file(config, &text, &length);
    // On Error the root stays null and the object can only be freed, which then writes nothing.
    if(status == JsonConfigStatusError) return status;
    if(status == JsonConfigStatusOk) {
        config->root = cJSON_ParseWithLength(text, length);
        // Valid JSON that is not an object, such as an array or a number, is dropped like
        // malformed text, and free writes an object over it.
        if(config->root && !cJSON_IsObject(config->root)) {
            cJSON_Delete(config->root);
            config->root = nullptr;
        }
        if(!config->root) {
            MIVO_LOG_W(TAG, "%s is not a JSON object, starting empty", path);
            status = JsonConfigStatusMissing;
        }
    }
    mivo_free(text);
    if(status == JsonConfigStatusMissing) {
        config->root = cJSON_CreateObject();
        // Marked pending so that even a config that is only read creates the file at free.
        config->write_pending = true;
    }
    return status;
}

JsonConfigStatus json_config_free(JsonConfig* config) {
    mivo_check(config != nullptr);
    JsonConfigStatus status = JsonConfigStatusOk;
    // The file is written only here; its result is what free returns.
    if(config->root && config->write_pending) status = write_file(config);
    cJSON_Delete(config->root);
    if(config->file_path) mivo_string_free(config->file_path);
    // Balances the storage record opened in json_config_alloc.
    mivo_record_close(RECORD_STORAGE);
    mivo_free(config);
    return status;
}

JsonConfigStatus json_config_write_int(JsonConfig* config, const char* key, int32_t value) {
    replace_item(config, key, cJSON_CreateNumber(value));
    return JsonConfigStatusOk;
}

JsonConfigStatus json_config_write_number(JsonConfig* config, const char* key, float value) {
    replace_item(config, key, cJSON_CreateNumber(float_as_decimal(value)));
    return JsonConfigStatusOk;
}

JsonConfigStatus json_config_write_bool(JsonConfig* config, const char* key, bool value) {
    replace_item(config, key, cJSON_CreateBool(value));
    return JsonConfigStatusOk;
}

JsonConfigStatus json_config_write_str(JsonConfig* config, const char* key, const char* value) {
    mivo_check(value != nullptr);
    replace_item(config, key, cJSON_CreateString(value));
    return JsonConfigStatusOk;
}

JsonConfigStatus json_config_read_int(JsonConfig* config, const char* key, int32_t* value, const int32_t* fallback) {
    mivo_check(value != nullptr);
    const cJSON* item = find(config, key);
    if(cJSON_IsNumber(item)) {
        // cJSON's integer view saturates; NaN cannot come from a parsed file.
        *value = item->valueint;
        return JsonConfigStatusOk;
    }
    if(fallback) {
        // A missing key or a value of another type is replaced by the fallback, yet Missing is
        // still returned so the caller can tell.
        json_config_write_int(config, key, *fallback);
        *value = *fallback;
    }
    // Without a fallback, *value is left untouched.
    return JsonConfigStatusMissing;
}

JsonConfigStatus json_config_read_number(JsonConfig* config, const char* key, float* value, const float* fallback) {
    mivo_check(value != nullptr);
    const cJSON* item = find(config, key);
    if(cJSON_IsNumber(item)) {
        *value = (float)item->valuedouble;
        return JsonConfigStatusOk;
    }
    if(fallback) {
        json_config_write_number(config, key, *fallback);
        *value = *fallback;
    }
    return JsonConfigStatusMissing;
}

JsonConfigStatus json_config_read_str(JsonConfig* config, const char* key, MivoString* value, const char* fallback) {
    mivo_check(value != nullptr);
    const cJSON* item = find(config, key);
    if(cJSON_IsString(item)) {
        mivo_string_set_str(value, item->valuestring);
        return JsonConfigStatusOk;
    }
    if(fallback) {
        json_config_write_str(config, key, fallback);
        mivo_string_set_str(value, fallback);
    }
    return JsonConfigStatusMissing;
}

JsonConfigStatus json_config_read_single_number(
    const char* path, const char* key, float* value, const float* fallback) {
    JsonConfig* config = json_config_alloc();
    JsonConfigStatus status = json_config_open(config, path);
    // The fallback is still handed out, and free writes nothing because the root is null.
    if(status == JsonConfigStatusError) {
        if(fallback) *value = *fallback;
        json_config_free(config);
        return status;
    }
    status = json_config_read_number(config, key, value, fallback);
    json_config_free(config);
    return status;
}

namespace {

// Open returning Missing still goes on, so the file is created; the result is the status of the
// write done by free.
template <typename Write> JsonConfigStatus write_single(const char* path, Write write) {
    JsonConfig* config = json_config_alloc();
    if(json_config_open(config, path) == JsonConfigStatusError) {
        json_config_free(config);
        return JsonConfigStatusError;
    }
    write(config);
    return json_config_free(config);
}

} // namespace

JsonConfigStatus json_config_write_single_int(const char* path, const char* key, int32_t value) {
    return write_single(path, [&](JsonConfig* config) { json_config_write_int(config, key, value); });
}

JsonConfigStatus json_config_write_single_number(const char* path, const char* key, float value) {
    return write_single(path, [&](JsonConfig* config) { json_config_write_number(config, key, value); });
}

JsonConfigStatus json_config_write_single_str(const char* path, const char* key, const char* value) {
    return write_single(path, [&](JsonConfig* config) { json_config_write_str(config, key, value); });
}
