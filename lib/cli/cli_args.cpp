/*
 * Parses command arguments held in a MivoString, taking one word at a time off the front and
 * trimming whitespace after each. Words split on spaces only, so a tab inside a word stays part of
 * it, and a double-quoted word may contain spaces. Also prints usage lines, drains a command's
 * pipe looking for Ctrl+C, and opens a service record only when it exists.
 */
#include "cli/cli_args.h"

#include <limits.h>
#include <stdlib.h>

static const char* const kTrimmed = " \t\r\n";

static void trim_front(MivoString* args) {
    mivo_string_trim(args, kTrimmed);
}

// Length up to the first space, or the whole string when there is none; callers trim first, so 0
// means nothing is left.
size_t args_get_first_word_length(MivoString* args) {
    size_t space = mivo_string_search_char(args, ' ', 0);
    return space == MIVO_STRING_FAILURE ? mivo_string_size(args) : space;
}

// On success the word is copied into `word` and removed from args together with the whitespace
// after it.
bool args_read_string_and_trim(MivoString* args, MivoString* word) {
    trim_front(args);
    size_t length = args_get_first_word_length(args);
    if(length == 0) return false;
    mivo_string_set_n(word, args, 0, length);
    mivo_string_right(args, length);
    trim_front(args);
    return true;
}

bool args_read_int_and_trim(MivoString* args, int32_t* value) {
    trim_front(args);
    size_t length = args_get_first_word_length(args);
    if(length == 0) return false;
    // The word gets its own string so strtoll sees only it and the end check can demand that the
    // whole word is a number.
    MivoString* word = mivo_string_alloc();
    mivo_string_set_n(word, args, 0, length);
    const char* text = mivo_string_get_cstr(word);
    char* end = nullptr;
    long long parsed = strtoll(text, &end, 10);
    // Rejects an empty parse (end == text, as for "x1"), trailing characters ("12ab" stops at
    // 'a'), and values outside int32, e.g. 2147483648.
    bool ok = end != text && *end == '\0' && parsed >= INT32_MIN && parsed <= INT32_MAX;
    mivo_string_free(word);
    // On failure the word is still in args, so another reader can try it.
    if(!ok) return false;
    *value = (int32_t)parsed;
    mivo_string_right(args, length);
    trim_front(args);
    return true;
}

bool args_read_probably_quoted_string_and_trim(MivoString* args, MivoString* word) {
    trim_front(args);
    if(mivo_string_size(args) == 0) return false;
    // Unquoted text falls back to the plain word reader.
    if(mivo_string_get_char(args, 0) != '"') return args_read_string_and_trim(args, word);
    size_t closing = mivo_string_search_char(args, '"', 1);
    if(closing == MIVO_STRING_FAILURE) return false;
    // E.g. "\"a b\" x": closing is 4, so the word is the 3 characters "a b", and 5 characters are
    // dropped, leaving " x" to be trimmed.
    mivo_string_set_n(word, args, 1, closing - 1);
    mivo_string_right(args, closing + 1);
    trim_front(args);
    return true;
}

void cli_print_usage(const char* command, const char* usage, const char* argument) {
    mivo_check(command != nullptr && usage != nullptr);
    if(argument) {
        mivo_thread_printf("%s: illegal option -- %s\r\nusage: %s %s", command, argument, command, usage);
    } else {
        mivo_thread_printf("usage: %s %s", command, usage);
    }
}

bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe) {
    mivo_check(pipe != nullptr);
    bool stop = false;
    char buffer[32];
    size_t count;
    // A timeout of 0 returns at once; the loop reads until nothing waits, consuming and discarding
    // every other byte.
    while((count = pipe_receive_timeout(pipe, buffer, sizeof(buffer), 0)) > 0) {
        for(size_t i = 0; i < count; i++) {
            // 0x03 is the byte Ctrl+C sends (CliKeyEtx); the loop goes on so the rest of the input
            // is drained too.
            if(buffer[i] == 0x03) stop = true;
        }
    }
    return stop || pipe_state(pipe) == PipeStateBroken;
}

void* cli_open_service_record(const char* name) {
    // Checked before opening, since opening a record that no service created would wait for it.
    if(!mivo_record_exists(name)) {
        mivo_thread_printf("Service \"%s\" is not running\r\n", name);
        return nullptr;
    }
    return mivo_record_open(name);
}
