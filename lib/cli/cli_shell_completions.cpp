/*
 * Tab completion for the first word of the line: names starting with the text before the cursor
 * are collected from up to two registries, copied, deduplicated and sorted. A single match
 * replaces the word at once. Otherwise a list opens under the line in three 30-column cells, with
 * the selected cell shown in reverse video. Arrows and Tab move the selection, Enter takes it, and
 * Esc or any other key closes the list. After every draw, the cursor goes back to the edited line
 * at the editor's cursor column.
 */
#include "cli/cli_shell_completions.h"

#include <string.h>

namespace {
// Three columns of 30 characters ("%-30s").
constexpr size_t kColumns = 3;
} // namespace

// names holds owned copies, so they outlive the registry locks. rows_drawn counts the rows printed
// under the line, which return_to_line climbs back over.
struct CliShellCompletions {
    CliRegistry* registries[2];
    CliShellLine* line;
    bool is_open;
    char** names;
    size_t count;
    size_t selected;
    size_t rows_drawn;
};

CliShellCompletions* cli_shell_completions_alloc(CliRegistry* first, CliRegistry* second, CliShellLine* line) {
    mivo_check(first != nullptr && line != nullptr);
    CliShellCompletions* completions = (CliShellCompletions*)mivo_malloc(sizeof(CliShellCompletions));
    completions->registries[0] = first;
    completions->registries[1] = second;
    completions->line = line;
    return completions;
}

// Frees every copied name and the array. With count 0 only the array pointer is freed.
static void clear_names(CliShellCompletions* completions) {
    for(size_t i = 0; i < completions->count; i++) mivo_free(completions->names[i]);
    mivo_free(completions->names);
    completions->names = nullptr;
    completions->count = 0;
    completions->selected = 0;
}

void cli_shell_completions_free(CliShellCompletions* completions) {
    mivo_check(completions != nullptr);
    clear_names(completions);
    mivo_free(completions);
}

bool cli_shell_completions_is_open(CliShellCompletions* completions) {
    return completions->is_open;
}

static bool has_name(const CliShellCompletions* completions, const char* name) {
    for(size_t i = 0; i < completions->count; i++) {
        if(strcmp(completions->names[i], name) == 0) return true;
    }
    return false;
}

// strncmp over prefix_length matches names that start with the typed text, and a length of 0
// matches every name. A name present in both registries is kept once. Each registry stays locked
// only while its names are copied.
static void collect(CliShellCompletions* completions, const char* prefix, size_t prefix_length) {
    clear_names(completions);
    for(CliRegistry* registry : completions->registries) {
        if(!registry) continue;
        cli_registry_lock(registry);
        const CliRegistryEntry* entries;
        size_t count = cli_registry_get_commands(registry, &entries);
        for(size_t i = 0; i < count; i++) {
            if(strncmp(entries[i].name, prefix, prefix_length) != 0 || has_name(completions, entries[i].name)) continue;
            completions->names = (char**)mivo_realloc(completions->names, (completions->count + 1) * sizeof(char*));
            completions->names[completions->count++] = mivo_strdup(entries[i].name);
        }
        cli_registry_unlock(registry);
    }
    // Both registries are sorted; merge them into one order.
    for(size_t i = 1; i < completions->count; i++) {
        for(size_t j = i; j > 0 && strcmp(completions->names[j - 1], completions->names[j]) > 0; j--) {
            char* swap = completions->names[j];
            completions->names[j] = completions->names[j - 1];
            completions->names[j - 1] = swap;
        }
    }
}

// Back to the edited line, at its cursor.
static void return_to_line(CliShellCompletions* completions) {
    // Columns are 1-based, and the prompt is followed by ">: ", hence the +3 and +1. For the
    // prompt "cli" with the cursor at 2, the column is 3+3+2 = 8 and the sequence is \033[9G.
    if(completions->rows_drawn) mivo_thread_printf("\033[%zuA", completions->rows_drawn);
    size_t column =
        strlen(cli_shell_line_get_prompt(completions->line)) + 3 + cli_shell_line_get_cursor(completions->line);
    mivo_thread_printf("\033[%zuG", column + 1);
}

// Each row starts with \r\n, so the first row lands under the line. rows is a ceiling division, so
// 7 names give 3 rows. The final \033[0J wipes rows left over from a longer earlier list.
void cli_shell_completions_redraw(CliShellCompletions* completions) {
    if(!completions->is_open) return;
    if(completions->count == 0) {
        mivo_thread_printf("\r\n\033[31mno completions\033[0m\033[0K");
        completions->rows_drawn = 1;
    } else {
        size_t rows = (completions->count + kColumns - 1) / kColumns;
        for(size_t row = 0; row < rows; row++) {
            mivo_thread_printf("\r\n");
            for(size_t column = 0; column < kColumns; column++) {
                size_t index = row * kColumns + column;
                if(index >= completions->count) break;
                if(index == completions->selected) {
                    mivo_thread_printf("\033[7m%-30s\033[0m", completions->names[index]);
                } else {
                    mivo_thread_printf("%-30s", completions->names[index]);
                }
            }
            mivo_thread_printf("\033[0K");
        }
        completions->rows_drawn = rows;
    }
    // Clears everything below the last row drawn, then returns to the line and flushes.
    mivo_thread_printf("\033[0J");
    return_to_line(completions);
    mivo_thread_stdout_flush();
}

static void close_list(CliShellCompletions* completions) {
    if(!completions->is_open) return;
    // Down one row without scrolling, wipe everything below the line, come back.
    mivo_thread_printf("\033[1B\r\033[0J\033[1A");
    completions->rows_drawn = 0;
    return_to_line(completions);
    mivo_thread_stdout_flush();
    completions->is_open = false;
    clear_names(completions);
}

// Only the characters before the cursor count, so the cursor may sit in the first word even when
// later words follow.
static bool cursor_in_first_word(CliShellLine* line) {
    const char* text = cli_shell_line_get_text(line);
    size_t cursor = cli_shell_line_get_cursor(line);
    for(size_t i = 0; i < cursor; i++) {
        if(text[i] == ' ') return false;
    }
    return true;
}

// Returns false when the cursor is past a space, so Tab goes on to the editor. With zero matches
// the list still opens and shows "no completions". The next key then closes it through the count
// == 0 branch of cli_shell_completions_handle_key.
static bool open_list(CliShellCompletions* completions) {
    CliShellLine* line = completions->line;
    if(!cursor_in_first_word(line)) return false;
    const char* text = cli_shell_line_get_text(line);
    collect(completions, text, cli_shell_line_get_cursor(line));
    if(completions->count == 1) {
        // The name is copied because clear_names frees the array entry before the replacement.
        char* name = mivo_strdup(completions->names[0]);
        clear_names(completions);
        cli_shell_line_replace_first_word(line, name);
        mivo_free(name);
        return true;
    }
    completions->is_open = true;
    completions->selected = 0;
    cli_shell_completions_redraw(completions);
    return true;
}

// While the list is closed, only a plain Tab is used. While it is open, a modified key, or any key
// with no matches, closes it, and only a plain Esc is then consumed. Down past the end goes to the
// top of the same column: with 7 names, 5 becomes 5 % 3 = 2. Up from the first row goes to the
// last row's cell in that column, or the one above it: with 7 names and 3 rows, 1 gives 7, which
// is not below 7, so 4.
bool cli_shell_completions_handle_key(CliShellCompletions* completions, CliKeyCombo combo) {
    mivo_check(completions != nullptr);
    if(!completions->is_open) {
        if(combo.modifiers == CliModKeyNo && combo.key == CliKeyTab) return open_list(completions);
        return false;
    }
    if(combo.modifiers != CliModKeyNo || completions->count == 0) {
        close_list(completions);
        return combo.modifiers == CliModKeyNo && combo.key == CliKeyEsc;
    }
    size_t count = completions->count;
    size_t rows = (count + kColumns - 1) / kColumns;
    switch(combo.key) {
    case CliKeyTab:
    case CliKeyRight:
        completions->selected = (completions->selected + 1) % count;
        break;
    case CliKeyLeft:
        completions->selected = (completions->selected + count - 1) % count;
        break;
    case CliKeyDown: {
        size_t next = completions->selected + kColumns;
        completions->selected = next < count ? next : completions->selected % kColumns;
        break;
    }
    case CliKeyUp: {
        if(completions->selected >= kColumns) {
            completions->selected -= kColumns;
        } else {
            size_t wrapped = (rows - 1) * kColumns + completions->selected;
            completions->selected = wrapped < count ? wrapped : wrapped - kColumns;
        }
        break;
    }
    case CliKeyCR: {
        // Copied before close_list frees the names.
        char* name = mivo_strdup(completions->names[completions->selected]);
        close_list(completions);
        cli_shell_line_replace_first_word(completions->line, name);
        mivo_free(name);
        return true;
    }
    case CliKeyEsc:
        close_list(completions);
        return true;
    default:
        // Any other key, such as a typed letter, closes the list and then goes on to the editor.
        close_list(completions);
        return false;
    }
    // The cursor rests on the edited line; the list is drawn again below it.
    cli_shell_completions_redraw(completions);
    return true;
}
