/*
 * Reads typed members from cJSON objects and writes integers back for the timer's JSON documents.
 * The number readers accept only JSON numbers, cut the double toward zero and clamp it to the
 * target type before converting; the bool and string readers only check the item's type. Integers
 * are written as raw decimal text so 64-bit values keep all their digits. Strings are copied into
 * fixed buffers, either cut at a UTF-8 character boundary or refused when too long.
 */
#include "tovi_timer/tovi_timer_json.h"

#include "mivo/core/check.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Null when the key is absent or its value is not a number, so a string "5" counts the same as a
// missing key.
const cJSON* number_item(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsNumber(item) ? item : nullptr;
}

// Saturates before converting: a double outside the target is undefined to convert.
template <typename T> T saturate(double value, double min, double max, T min_value, T max_value) {
    // Example for uint32_t: 4294967296.7 truncates to 4294967296, meets the max bound and gives
    // UINT32_MAX, while -0.9 truncates to -0 and gives 0. NaN survives trunc and gives 0, and each
    // infinity meets a bound.
    value = std::trunc(value);
    if(std::isnan(value)) return 0;
    if(value <= min) return min_value;
    if(value >= max) return max_value;
    return (T)value;
}

} // namespace

bool tovi_timer_json_get_u32(const cJSON* object, const char* key, uint32_t* out) {
    const cJSON* item = number_item(object, key);
    if(!item) return false;
    *out = saturate<uint32_t>(item->valuedouble, 0.0, 4294967295.0, 0, UINT32_MAX);
    return true;
}

bool tovi_timer_json_get_i32(const cJSON* object, const char* key, int32_t* out) {
    const cJSON* item = number_item(object, key);
    if(!item) return false;
    *out = saturate<int32_t>(item->valuedouble, -2147483648.0, 2147483647.0, INT32_MIN, INT32_MAX);
    return true;
}

bool tovi_timer_json_get_i64(const cJSON* object, const char* key, int64_t* out) {
    const cJSON* item = number_item(object, key);
    if(!item) return false;
    // 2^63 is exact as a double; anything at or above it saturates.
    *out = saturate<int64_t>(item->valuedouble, -9223372036854775808.0, 9223372036854775808.0, INT64_MIN, INT64_MAX);
    return true;
}

bool tovi_timer_json_get_bool(const cJSON* object, const char* key, bool* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if(!cJSON_IsBool(item)) return false;
    *out = cJSON_IsTrue(item);
    return true;
}

const char* tovi_timer_json_get_string(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

void tovi_timer_json_add_integer(cJSON* object, const char* key, int64_t value) {
    // 24 bytes hold the longest value, INT64_MIN, which is 20 characters plus the terminator.
    char text[24];
    snprintf(text, sizeof(text), "%lld", (long long)value);
    // A raw item keeps the digits verbatim instead of passing them through a double, which cannot
    // hold every integer beyond 2^53.
    cJSON_AddRawToObject(object, key, text);
}

void tovi_timer_copy_text_cut(char* buffer, size_t size, const char* text) {
    size_t length = strlen(text);
    // Example with size 5 and "abcé", where é is two bytes: length 5 is cut to 4, text[4] is é's
    // continuation byte, so the cut moves back to 3 and "abc" is copied.
    if(length >= size) {
        length = size - 1;
        // Step back over continuation bytes (10xxxxxx) to the start of the cut
        // character, which then goes as a whole.
        size_t start = length;
        while(start > 0 && ((uint8_t)text[start] & 0xC0) == 0x80) start--;
        length = start;
    }
    memcpy(buffer, text, length);
    buffer[length] = '\0';
}

bool tovi_timer_copy_text_exact(char* buffer, size_t size, const char* text) {
    size_t length = strlen(text);
    if(length >= size) return false;
    // length + 1 copies the terminator as well.
    memcpy(buffer, text, length + 1);
    return true;
}

// Takes ownership of json, which is deleted once its text has been copied into text.
void tovi_timer_json_print(cJSON* json, MivoString* text) {
    char* printed = cJSON_PrintUnformatted(json);
    mivo_check(printed != nullptr);
    mivo_string_set_str(text, printed);
    cJSON_free(printed);
    cJSON_Delete(json);
}
