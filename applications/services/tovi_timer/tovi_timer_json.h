// Number and text conversions shared by the timer's JSON documents. Any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cjson/cJSON.h>

#include "mivo/core/string.h"

// Numbers arrive as doubles and are cut toward zero; values outside the target
// saturate (infinity included), so no conversion is ever out of range.
bool tovi_timer_json_get_u32(const cJSON* object, const char* key, uint32_t* out);
bool tovi_timer_json_get_i32(const cJSON* object, const char* key, int32_t* out);
bool tovi_timer_json_get_i64(const cJSON* object, const char* key, int64_t* out);
bool tovi_timer_json_get_bool(const cJSON* object, const char* key, bool* out);
// The string under `key`, or null.
const char* tovi_timer_json_get_string(const cJSON* object, const char* key);

// Replaces `text` with the compact form of `json` and frees `json`.
void tovi_timer_json_print(cJSON* json, MivoString* text);

// Written as integer text, exact for every 64-bit value.
void tovi_timer_json_add_integer(cJSON* object, const char* key, int64_t value);

// Copies `text` into `buffer` (size bytes with the zero), cutting longer text at the
// last whole UTF-8 character that fits.
void tovi_timer_copy_text_cut(char* buffer, size_t size, const char* text);
// Copies `text` only when it fits whole; false otherwise.
bool tovi_timer_copy_text_exact(char* buffer, size_t size, const char* text);
