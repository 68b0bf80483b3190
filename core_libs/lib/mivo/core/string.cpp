// MivoString storage: texts of up to 7 bytes live inside the object; longer ones in
// one heap block that grows by doubling. Every edit funnels through splice(), which
// copies an argument that points into the string's own bytes before touching them,
// so self-referencing calls (cat(s, s), set_str(s, cstr(s) + 1)) stay correct.
#include "mivo/core/string.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "mivo/core/check.h"
#include "mivo/core/heap.h"

namespace {

// The inline array holds these 7 bytes plus the terminator.
constexpr size_t kInlineCapacity = 7;

// Formatting tries this much stack first so short results need no scratch block.
constexpr size_t kFormatStackSize = 128;

} // namespace

struct MivoString {
    // Null while the text lives in `inline_bytes`.
    char* heap;
    // The text length without the terminator; bytes(string)[size] is always '\0'.
    size_t size;
    // Bytes of text the current storage holds, not counting the terminator.
    size_t capacity;
    char inline_bytes[kInlineCapacity + 1];
};

namespace {

// The pointer changes whenever grow moves the text to the heap or to a larger block, so it must be
// fetched again after any edit.
char* bytes(MivoString* string) {
    return string->heap ? string->heap : string->inline_bytes;
}

const char* bytes(const MivoString* string) {
    return string->heap ? string->heap : string->inline_bytes;
}

// This leaves any existing heap block alone, so callers that reuse a string free it first, as
// reset does.
void init(MivoString* string) {
    string->heap = nullptr;
    string->size = 0;
    string->capacity = kInlineCapacity;
    string->inline_bytes[0] = '\0';
}

// Grows the storage to hold `needed` bytes of text; keeps the contents.
void grow(MivoString* string, size_t needed) {
    if(needed <= string->capacity) return;
    // Doubling keeps repeated appends cheap. From capacity 7, needing 9 gives max(9, 14) = 14 and
    // a 15-byte block, while needing 40 gives 40.
    size_t capacity = std::max(needed, string->capacity * 2);
    // Keeps capacity + 1 for the terminator from wrapping.
    mivo_check(capacity < SIZE_MAX);
    char* block = static_cast<char*>(mivo_malloc(capacity + 1));
    // size + 1 copies the terminator along with the text.
    memcpy(block, bytes(string), string->size + 1);
    mivo_free(string->heap);
    string->heap = block;
    string->capacity = capacity;
}

bool points_into(const MivoString* string, const char* data) {
    uintptr_t begin = reinterpret_cast<uintptr_t>(bytes(string));
    uintptr_t address = reinterpret_cast<uintptr_t>(data);
    // The inclusive end covers the terminator slot, so an empty argument that points at the
    // string's own terminator is also caught.
    return address >= begin && address <= begin + string->capacity;
}

// Replaces bytes [position, position + length) with `data_size` bytes from `data`.
// `position` and `length` must already be clipped to the text.
void splice(MivoString* string, size_t position, size_t length, const char* data, size_t data_size) {
    char* copy = nullptr;
    // data may be null when data_size is 0, so the check only runs for a non-empty argument.
    if(data_size && points_into(string, data)) {
        copy = static_cast<char*>(mivo_malloc(data_size));
        memcpy(copy, data, data_size);
        data = copy;
    }

    size_t tail = string->size - position - length;
    // Ensures the new size plus its terminator fits in size_t.
    mivo_check(data_size <= SIZE_MAX - 1 - (string->size - length));
    size_t new_size = string->size - length + data_size;
    // Grows before fetching text, since grow may free the old block; the copy made above keeps
    // data valid through that.
    grow(string, new_size);
    char* text = bytes(string);
    // The ranges may overlap, hence memmove. For "abcdef" with position 1, length 2 and data
    // "XYZ": tail is 3, "def" moves from 3 to 4, and the result is "aXYZdef" with size 7.
    memmove(text + position + data_size, text + position + length, tail);
    if(data_size) memcpy(text + position, data, data_size);
    string->size = new_size;
    text[new_size] = '\0';

    mivo_free(copy);
}

// Formats into the byte range [position, size) of the string, replacing it.
int splice_vprintf(MivoString* string, size_t position, const char* format, va_list args) {
    mivo_check(format);
    char stack[kFormatStackSize];
    va_list measure;
    // A va_list is spent by one vsnprintf, so the measuring pass uses a copy and args stays usable
    // for the second pass.
    va_copy(measure, args);
    // vsnprintf returns the full length it needed even when the stack buffer truncated the output.
    int result = vsnprintf(stack, sizeof(stack), format, measure);
    va_end(measure);
    if(result < 0) {
        // An encoding error leaves nothing of the formatted part.
        splice(string, position, string->size - position, nullptr, 0);
        return result;
    }

    size_t length = static_cast<size_t>(result);
    // A result of 127 or less fits together with its terminator, so the stack text is complete.
    // 128 or more needs the second pass.
    if(length < sizeof(stack)) {
        splice(string, position, string->size - position, stack, length);
        return result;
    }

    // The arguments may point into this string, so format into a scratch block and
    // only then edit the string.
    char* scratch = static_cast<char*>(mivo_malloc(length + 1));
    // Formats from the original args before the string is touched, so arguments that point into
    // the string still read its old text.
    vsnprintf(scratch, length + 1, format, args);
    splice(string, position, string->size - position, scratch, length);
    mivo_free(scratch);
    return result;
}

// Compares the common prefix first, then puts the shorter text first: "ab" against "abc" gives -1.
int compare_bytes(const char* a, size_t a_size, const char* b, size_t b_size) {
    int result = memcmp(a, b, std::min(a_size, b_size));
    if(result) return result;
    if(a_size == b_size) return 0;
    return a_size < b_size ? -1 : 1;
}

char ascii_lower(char c) {
    // Only A to Z change; other bytes, including those at 0x80 and above, stay as they are.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with(const MivoString* string, const char* prefix, size_t prefix_size) {
    return prefix_size <= string->size && memcmp(bytes(string), prefix, prefix_size) == 0;
}

bool ends_with(const MivoString* string, const char* suffix, size_t suffix_size) {
    return suffix_size <= string->size && memcmp(bytes(string) + string->size - suffix_size, suffix, suffix_size) == 0;
}

} // namespace

MivoString* mivo_string_alloc(void) {
    MivoString* string = static_cast<MivoString*>(mivo_malloc(sizeof(MivoString)));
    init(string);
    return string;
}

MivoString* mivo_string_alloc_set(const MivoString* source) {
    MivoString* string = mivo_string_alloc();
    mivo_string_set(string, source);
    return string;
}

MivoString* mivo_string_alloc_set_str(const char* source) {
    MivoString* string = mivo_string_alloc();
    mivo_string_set_str(string, source);
    return string;
}

MivoString* mivo_string_alloc_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    MivoString* string = mivo_string_alloc_vprintf(format, args);
    va_end(args);
    return string;
}

MivoString* mivo_string_alloc_vprintf(const char* format, va_list args) {
    MivoString* string = mivo_string_alloc();
    mivo_string_vprintf(string, format, args);
    return string;
}

void mivo_string_free(MivoString* string) {
    mivo_check(string);
    mivo_free(string->heap);
    mivo_free(string);
}

// Never shrinks; a size at or below the capacity is a no-op.
void mivo_string_reserve(MivoString* string, size_t size) {
    mivo_check(string);
    grow(string, size);
}

// Frees any heap block and returns the string to empty inline storage.
void mivo_string_reset(MivoString* string) {
    mivo_check(string);
    mivo_free(string->heap);
    init(string);
}

void mivo_string_swap(MivoString* a, MivoString* b) {
    mivo_check(a);
    mivo_check(b);
    // Inline bytes are reached through the object itself, so a plain swap is enough.
    std::swap(*a, *b);
}

// string ends up with source's text. Its old text moves into source, which is then freed along
// with it.
void mivo_string_move(MivoString* string, MivoString* source) {
    mivo_check(string);
    mivo_check(source);
    mivo_check(string != source);
    mivo_string_swap(string, source);
    mivo_string_free(source);
}

void mivo_string_set(MivoString* string, const MivoString* source) {
    mivo_check(string);
    mivo_check(source);
    // Setting a string to itself would leave the text unchanged, so this returns early.
    if(string == source) return;
    splice(string, 0, string->size, bytes(source), source->size);
}

void mivo_string_set_str(MivoString* string, const char* source) {
    mivo_check(string);
    mivo_check(source);
    splice(string, 0, string->size, source, strlen(source));
}

void mivo_string_set_n(MivoString* string, const MivoString* source, size_t offset, size_t length) {
    mivo_check(string);
    mivo_check(source);
    // Both are clipped to the source. For "hello", offset 3 and length 10 give "lo", and offset 9
    // gives an empty text.
    offset = std::min(offset, source->size);
    length = std::min(length, source->size - offset);
    splice(string, 0, string->size, bytes(source) + offset, length);
}

int mivo_string_printf(MivoString* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = mivo_string_vprintf(string, format, args);
    va_end(args);
    return result;
}

int mivo_string_vprintf(MivoString* string, const char* format, va_list args) {
    mivo_check(string);
    // Replaces the whole text and returns vsnprintf's result, which is negative on an encoding
    // error and leaves the string empty.
    return splice_vprintf(string, 0, format, args);
}

void mivo_string_cat(MivoString* string, const MivoString* tail) {
    mivo_check(string);
    mivo_check(tail);
    splice(string, string->size, 0, bytes(tail), tail->size);
}

void mivo_string_cat_str(MivoString* string, const char* tail) {
    mivo_check(string);
    mivo_check(tail);
    splice(string, string->size, 0, tail, strlen(tail));
}

int mivo_string_cat_printf(MivoString* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = mivo_string_cat_vprintf(string, format, args);
    va_end(args);
    return result;
}

int mivo_string_cat_vprintf(MivoString* string, const char* format, va_list args) {
    mivo_check(string);
    // Formats after the current text, keeping it.
    return splice_vprintf(string, string->size, format, args);
}

void mivo_string_push_back(MivoString* string, char c) {
    mivo_check(string);
    // Passes the byte through its own stack slot, which never points into the string.
    splice(string, string->size, 0, &c, 1);
}

size_t mivo_string_size(const MivoString* string) {
    mivo_check(string);
    return string->size;
}

bool mivo_string_empty(const MivoString* string) {
    mivo_check(string);
    return string->size == 0;
}

char mivo_string_get_char(const MivoString* string, size_t index) {
    mivo_check(string);
    // The terminator is not a valid index.
    mivo_check(index < string->size);
    return bytes(string)[index];
}

const char* mivo_string_get_cstr(const MivoString* string) {
    mivo_check(string);
    // The pointer stays valid only until the next edit, which may move the text.
    return bytes(string);
}

int mivo_string_cmp(const MivoString* a, const MivoString* b) {
    mivo_check(a);
    mivo_check(b);
    return compare_bytes(bytes(a), a->size, bytes(b), b->size);
}

int mivo_string_cmp_str(const MivoString* a, const char* b) {
    mivo_check(a);
    mivo_check(b);
    return compare_bytes(bytes(a), a->size, b, strlen(b));
}

int mivo_string_cmpi_str(const MivoString* a, const char* b) {
    mivo_check(a);
    mivo_check(b);
    // ASCII-only case folding, comparing bytes as unsigned: "ABC" against "abd" gives -1, and "ab"
    // against "AB" gives 0.
    const char* text = bytes(a);
    size_t b_size = strlen(b);
    size_t common = std::min(a->size, b_size);
    for(size_t i = 0; i < common; i++) {
        unsigned char x = static_cast<unsigned char>(ascii_lower(text[i]));
        unsigned char y = static_cast<unsigned char>(ascii_lower(b[i]));
        if(x != y) return x < y ? -1 : 1;
    }
    if(a->size == b_size) return 0;
    return a->size < b_size ? -1 : 1;
}

bool mivo_string_equal(const MivoString* a, const MivoString* b) {
    return mivo_string_cmp(a, b) == 0;
}

bool mivo_string_equal_str(const MivoString* a, const char* b) {
    return mivo_string_cmp_str(a, b) == 0;
}

bool mivo_string_start_with(const MivoString* string, const MivoString* prefix) {
    mivo_check(string);
    mivo_check(prefix);
    return starts_with(string, bytes(prefix), prefix->size);
}

bool mivo_string_start_with_str(const MivoString* string, const char* prefix) {
    mivo_check(string);
    mivo_check(prefix);
    return starts_with(string, prefix, strlen(prefix));
}

bool mivo_string_end_with(const MivoString* string, const MivoString* suffix) {
    mivo_check(string);
    mivo_check(suffix);
    return ends_with(string, bytes(suffix), suffix->size);
}

bool mivo_string_end_with_str(const MivoString* string, const char* suffix) {
    mivo_check(string);
    mivo_check(suffix);
    return ends_with(string, suffix, strlen(suffix));
}

size_t mivo_string_search_str(const MivoString* string, const char* needle, size_t start) {
    mivo_check(string);
    mivo_check(needle);
    size_t needle_size = strlen(needle);
    // An empty needle matches at start when start <= size. Otherwise a start beyond the text, or a
    // needle longer than the rest, fails at once.
    if(start > string->size || needle_size > string->size - start) return MIVO_STRING_FAILURE;
    const char* text = bytes(string);
    size_t last = string->size - needle_size;
    // A simple scan from start: in "abcabc", needle "bc" from 2 is found at 4.
    for(size_t position = start; position <= last; position++) {
        if(memcmp(text + position, needle, needle_size) == 0) return position;
    }
    return MIVO_STRING_FAILURE;
}

size_t mivo_string_search_char(const MivoString* string, char c, size_t start) {
    mivo_check(string);
    // The searched range excludes the terminator, so '\0' is never found.
    if(start >= string->size) return MIVO_STRING_FAILURE;
    const char* text = bytes(string);
    const void* found = memchr(text + start, c, string->size - start);
    return found ? static_cast<size_t>(static_cast<const char*>(found) - text) : MIVO_STRING_FAILURE;
}

size_t mivo_string_search_rchar(const MivoString* string, char c, size_t start) {
    mivo_check(string);
    const char* text = bytes(string);
    // Scans backward and stops before start, returning the last match at an index >= start. In
    // "abca", 'a' from 1 gives 3; from 4 it fails.
    for(size_t position = string->size; position > start; position--) {
        if(text[position - 1] == c) return position - 1;
    }
    return MIVO_STRING_FAILURE;
}

void mivo_string_replace_at(MivoString* string, size_t position, size_t length, const char* replacement) {
    mivo_check(string);
    mivo_check(replacement);
    // Position and length are clipped to the text, so an out-of-range edit becomes an append or a
    // shorter replacement.
    position = std::min(position, string->size);
    length = std::min(length, string->size - position);
    splice(string, position, length, replacement, strlen(replacement));
}

size_t mivo_string_replace_str(MivoString* string, const char* needle, const char* replacement, size_t start) {
    mivo_check(replacement);
    // Only the first match at or after start is replaced; the return value is its position, or
    // MIVO_STRING_FAILURE with the text unchanged.
    size_t position = mivo_string_search_str(string, needle, start);
    if(position != MIVO_STRING_FAILURE) {
        splice(string, position, strlen(needle), replacement, strlen(replacement));
    }
    return position;
}

void mivo_string_replace_all_str(MivoString* string, const char* needle, const char* replacement) {
    mivo_check(string);
    mivo_check(needle);
    mivo_check(replacement);
    size_t needle_size = strlen(needle);
    // An empty pattern matches everywhere, including inside each replacement it
    // inserts; there is nothing sensible to replace.
    if(needle_size == 0) return;

    // Build the result beside the original: needle and replacement may point into
    // it, and one pass keeps this linear in the length.
    size_t replacement_size = strlen(replacement);
    // A stack object used as a scratch string; its heap block, if any, is handed to string at the
    // end.
    MivoString result;
    init(&result);
    const char* text = bytes(string);
    size_t copied = 0;
    size_t position = mivo_string_search_str(string, needle, 0);
    // With no match, result still has no heap block, so returning leaves nothing allocated and the
    // text untouched.
    if(position == MIVO_STRING_FAILURE) return;
    while(position != MIVO_STRING_FAILURE) {
        // text stays valid through the loop because string itself is not edited until the end.
        splice(&result, result.size, 0, text + copied, position - copied);
        splice(&result, result.size, 0, replacement, replacement_size);
        // Searching resumes after the whole match, so matches never overlap: "aaa" with needle
        // "aa" replaces only the first two bytes.
        copied = position + needle_size;
        position = mivo_string_search_str(string, needle, copied);
    }
    splice(&result, result.size, 0, text + copied, string->size - copied);

    mivo_free(string->heap);
    *string = result;
}

void mivo_string_left(MivoString* string, size_t length) {
    mivo_check(string);
    // Truncates in place without reallocating; a length at or past the size is a no-op.
    if(length >= string->size) return;
    string->size = length;
    bytes(string)[length] = '\0';
}

void mivo_string_right(MivoString* string, size_t start) {
    mivo_check(string);
    start = std::min(start, string->size);
    // Drops the first start bytes; a start past the end empties the text.
    splice(string, 0, start, nullptr, 0);
}

void mivo_string_mid(MivoString* string, size_t start, size_t length) {
    // For "abcdef", mid(2, 3) first gives "cdef", then "cde".
    mivo_string_right(string, start);
    mivo_string_left(string, length);
}

void mivo_string_trim(MivoString* string, const char* chars) {
    mivo_check(string);
    mivo_check(chars);
    const char* text = bytes(string);
    size_t chars_size = strlen(chars);
    auto in_set = [&](char c) { return memchr(chars, c, chars_size) != nullptr; };
    size_t end = string->size;
    while(end > 0 && in_set(text[end - 1])) end--;
    size_t begin = 0;
    while(begin < end && in_set(text[begin])) begin++;
    // For "  ab " trimming spaces: end is 4 and begin is 2, so left gives "  ab" and right gives
    // "ab".
    mivo_string_left(string, end);
    mivo_string_right(string, begin);
}

uint32_t mivo_string_hash(const MivoString* string) {
    mivo_check(string);
    // FNV-1a: cheap, byte-wise and good enough for hash-map buckets.
    uint32_t hash = 2166136261U;
    const char* text = bytes(string);
    for(size_t i = 0; i < string->size; i++) {
        hash ^= static_cast<unsigned char>(text[i]);
        hash *= 16777619U;
    }
    return hash;
}

size_t mivo_string_utf8_length(const MivoString* string) {
    mivo_check(string);
    const unsigned char* text = reinterpret_cast<const unsigned char*>(bytes(string));
    size_t count = 0;
    size_t i = 0;
    while(i < string->size) {
        unsigned char lead = text[i];
        size_t length = 1;
        // Lead bytes 110xxxxx, 1110xxxx and 11110xxx start 2-, 3- and 4-byte sequences. Any other
        // byte, including a stray continuation byte, counts alone.
        if((lead & 0xE0) == 0xC0) {
            length = 2;
        } else if((lead & 0xF0) == 0xE0) {
            length = 3;
        } else if((lead & 0xF8) == 0xF0) {
            length = 4;
        }
        // A malformed sequence counts as one code point per byte, as a decoder
        // showing a replacement character would.
        if(length > string->size - i) length = 1;
        for(size_t k = 1; k < length; k++) {
            // Each following byte must have the form 10xxxxxx. Bytes C3 A9 41 count as 2, while C3
            // 41 count as 2 separate code points.
            if((text[i + k] & 0xC0) != 0x80) {
                length = 1;
                break;
            }
        }
        count++;
        i += length;
    }
    return count;
}

size_t mivo_cstr_length_bounded(const char* text, size_t max) {
    mivo_check(text);
    const char* end = (const char*)memchr(text, '\0', max);
    // Returns max when none of the first max bytes is zero.
    return end ? (size_t)(end - text) : max;
}
