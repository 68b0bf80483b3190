// MivoString: the firmware's one owned text type, a growable zero-terminated byte
// string with printf-style formatting. Not thread-safe: one owner at a time.
// Arguments (texts, strings, format arguments) may point into the string changed.
#pragma once

#include <stdarg.h>
#include <stdbool.h>

#include "mivo/core/base.h"

typedef struct MivoString MivoString;

// Returned by the searches when nothing is found; never a valid position.
#define MIVO_STRING_FAILURE ((size_t)-1)

MivoString* mivo_string_alloc(void);
MivoString* mivo_string_alloc_set(const MivoString* source);
MivoString* mivo_string_alloc_set_str(const char* source);
MivoString* mivo_string_alloc_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
MivoString* mivo_string_alloc_vprintf(const char* format, va_list args);
void mivo_string_free(MivoString* string);

void mivo_string_reserve(MivoString* string, size_t size);
void mivo_string_reset(MivoString* string);
void mivo_string_swap(MivoString* a, MivoString* b);
// Moves the contents of `source` into `string` and frees `source`.
void mivo_string_move(MivoString* string, MivoString* source);

void mivo_string_set(MivoString* string, const MivoString* source);
void mivo_string_set_str(MivoString* string, const char* source);
void mivo_string_set_n(MivoString* string, const MivoString* source, size_t offset, size_t length);
int mivo_string_printf(MivoString* string, const char* format, ...) __attribute__((format(printf, 2, 3)));
int mivo_string_vprintf(MivoString* string, const char* format, va_list args);

void mivo_string_cat(MivoString* string, const MivoString* tail);
void mivo_string_cat_str(MivoString* string, const char* tail);
int mivo_string_cat_printf(MivoString* string, const char* format, ...) __attribute__((format(printf, 2, 3)));
int mivo_string_cat_vprintf(MivoString* string, const char* format, va_list args);
void mivo_string_push_back(MivoString* string, char c);

size_t mivo_string_size(const MivoString* string);
bool mivo_string_empty(const MivoString* string);
char mivo_string_get_char(const MivoString* string, size_t index);
const char* mivo_string_get_cstr(const MivoString* string);

int mivo_string_cmp(const MivoString* a, const MivoString* b);
int mivo_string_cmp_str(const MivoString* a, const char* b);
int mivo_string_cmpi_str(const MivoString* a, const char* b);
bool mivo_string_equal(const MivoString* a, const MivoString* b);
bool mivo_string_equal_str(const MivoString* a, const char* b);
bool mivo_string_start_with(const MivoString* string, const MivoString* prefix);
bool mivo_string_start_with_str(const MivoString* string, const char* prefix);
bool mivo_string_end_with(const MivoString* string, const MivoString* suffix);
bool mivo_string_end_with_str(const MivoString* string, const char* suffix);

size_t mivo_string_search_str(const MivoString* string, const char* needle, size_t start);
size_t mivo_string_search_char(const MivoString* string, char c, size_t start);
// The last position at or after `start`.
size_t mivo_string_search_rchar(const MivoString* string, char c, size_t start);

void mivo_string_replace_at(MivoString* string, size_t position, size_t length, const char* replacement);
size_t mivo_string_replace_str(MivoString* string, const char* needle, const char* replacement, size_t start);
// An empty needle replaces nothing.
void mivo_string_replace_all_str(MivoString* string, const char* needle, const char* replacement);

void mivo_string_left(MivoString* string, size_t length);
void mivo_string_right(MivoString* string, size_t start);
void mivo_string_mid(MivoString* string, size_t start, size_t length);
void mivo_string_trim(MivoString* string, const char* chars);

uint32_t mivo_string_hash(const MivoString* string);
// A byte that does not start a well-formed sequence counts as one code point.
size_t mivo_string_utf8_length(const MivoString* string);

// Length of a C string that may lack its terminator within `max` bytes: at most
// `max`. (strnlen is POSIX, not standard C, and absent from the device's C library.)
size_t mivo_cstr_length_bounded(const char* text, size_t max);
