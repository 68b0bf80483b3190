/*
 * A single-line editor with a history. Entry 0 is the text being edited, entries 1 and up are past
 * commands with the newest first, and history_position picks the entry shown. Changing an older
 * entry first copies it into entry 0, so the history itself is never edited. Each key updates the
 * text and the cursor and echoes only the terminal edits needed. Enter trims the line, records it,
 * and calls the execute callback. A false return from that callback sets about_to_exit, which the
 * shell polls.
 */
#include "cli/cli_shell_line.h"

#include <string.h>

namespace {
// Entry 0 is the editing line; 1..depth are stored commands, newest first.
constexpr size_t kEntries = CLI_SHELL_HISTORY_DEPTH + 1;

// The classes used by run_start and run_end for Ctrl+Left, Ctrl+Right and Ctrl+W. Letters, digits
// and '_' form words, a space is its own class, and everything else is Other.
enum CharClass { CharClassWord, CharClassSpace, CharClassOther };

CharClass char_class(char c) {
    if((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') return CharClassWord;
    if(c == ' ') return CharClassSpace;
    return CharClassOther;
}
} // namespace

struct CliShellLine {
    // Slots from history_entries onward are unallocated. Only entry 0 exists after alloc.
    MivoString* history[kEntries];
    size_t history_entries; // including the editing line
    size_t history_position;
    // Cursor index within the shown text, from 0 up to its size.
    size_t line_position;
    MivoString* prompt;
    CliShellLineExecuteCallback execute;
    void* context;
    bool about_to_exit;
};

CliShellLine* cli_shell_line_alloc(CliShellLineExecuteCallback execute, void* context) {
    mivo_check(execute != nullptr);
    CliShellLine* line = (CliShellLine*)mivo_malloc(sizeof(CliShellLine));
    line->history[0] = mivo_string_alloc();
    line->history_entries = 1;
    line->prompt = mivo_string_alloc();
    line->execute = execute;
    line->context = context;
    return line;
}

void cli_shell_line_free(CliShellLine* line) {
    mivo_check(line != nullptr);
    for(size_t i = 0; i < line->history_entries; i++) mivo_string_free(line->history[i]);
    mivo_string_free(line->prompt);
    mivo_free(line);
}

void cli_shell_line_set_prompt(CliShellLine* line, const char* prompt) {
    mivo_string_set_str(line->prompt, prompt ? prompt : "");
}

const char* cli_shell_line_get_prompt(CliShellLine* line) {
    return mivo_string_get_cstr(line->prompt);
}

static MivoString* visible(CliShellLine* line) {
    return line->history[line->history_position];
}

// An older entry is copied into the editing line before it is changed.
static MivoString* editable(CliShellLine* line) {
    if(line->history_position != 0) {
        mivo_string_set(line->history[0], line->history[line->history_position]);
        line->history_position = 0;
    }
    return line->history[0];
}

static size_t prompt_width(CliShellLine* line) {
    // The prompt plus the three characters ">: " that follow it.
    return mivo_string_size(line->prompt) + 3;
}

static void move_cursor(CliShellLine* line) {
    // Absolute 1-based column: with the prompt "cli" and the cursor at 0, this is column 7.
    mivo_thread_printf("\033[%zuG", prompt_width(line) + line->line_position + 1);
}

void cli_shell_line_print_prompt(CliShellLine* line) {
    // The leading \r\n starts the prompt on a fresh row, below any command output.
    mivo_thread_printf("\r\n%s>: ", mivo_string_get_cstr(line->prompt));
    mivo_thread_stdout_flush();
}

// Goes to column 1, rewrites the prompt and the shown text, and erases the rest of the row. The
// write leaves the cursor at the end of the text, so it is moved only when line_position lies
// elsewhere.
void cli_shell_line_redraw(CliShellLine* line) {
    mivo_thread_printf(
        "\033[1G%s>: %s\033[0K", mivo_string_get_cstr(line->prompt), mivo_string_get_cstr(visible(line)));
    if(line->line_position != mivo_string_size(visible(line))) move_cursor(line);
    mivo_thread_stdout_flush();
}

const char* cli_shell_line_get_text(CliShellLine* line) {
    return mivo_string_get_cstr(visible(line));
}

size_t cli_shell_line_get_cursor(CliShellLine* line) {
    return line->line_position;
}

bool cli_shell_line_is_exiting(CliShellLine* line) {
    return line->about_to_exit;
}

size_t cli_shell_line_history_count(CliShellLine* line) {
    return line->history_entries - 1;
}

const char* cli_shell_line_history_at(CliShellLine* line, size_t index) {
    // Index 0 is the newest stored command.
    mivo_check(index + 1 < line->history_entries);
    return mivo_string_get_cstr(line->history[index + 1]);
}

// The first word runs up to the first space. "he x" with "help" becomes "help x", and the cursor
// ends right after the new word, at 4.
void cli_shell_line_replace_first_word(CliShellLine* line, const char* word) {
    MivoString* text = editable(line);
    size_t end = mivo_string_search_char(text, ' ', 0);
    if(end == MIVO_STRING_FAILURE) end = mivo_string_size(text);
    mivo_string_replace_at(text, 0, end, word);
    line->line_position = strlen(word);
    cli_shell_line_redraw(line);
}

// Up to CLI_SHELL_HISTORY_DEPTH commands are kept. A repeat is removed from its slot and reused.
// When the history is full, the oldest slot's string is reused. The entry then goes to slot 1. For
// example, [edit,"b","a"] recording "a" gives [edit,"a","b"].
static void history_record(CliShellLine* line, const char* command) {
    MivoString* entry = nullptr;
    // A repeated command moves to the front instead of being stored twice.
    for(size_t i = 1; i < line->history_entries; i++) {
        if(mivo_string_equal_str(line->history[i], command)) {
            entry = line->history[i];
            memmove(&line->history[i], &line->history[i + 1], (line->history_entries - i - 1) * sizeof(MivoString*));
            line->history_entries--;
            break;
        }
    }
    if(!entry) {
        if(line->history_entries == kEntries) {
            entry = line->history[--line->history_entries];
        } else {
            entry = mivo_string_alloc();
        }
        mivo_string_set_str(entry, command);
    }
    // Shifts slots 1 to history_entries-1 up by one. There is room, because history_entries is
    // below kEntries at this point.
    memmove(&line->history[2], &line->history[1], (line->history_entries - 1) * sizeof(MivoString*));
    line->history[1] = entry;
    line->history_entries++;
}

static void reset_editing(CliShellLine* line) {
    mivo_string_reset(line->history[0]);
    line->history_position = 0;
    line->line_position = 0;
}

// The shown text is copied before reset_editing clears entry 0. A line that is empty after
// trimming only gets a new prompt and is neither recorded nor executed.
static void run_line(CliShellLine* line) {
    MivoString* command = mivo_string_alloc_set(visible(line));
    mivo_string_trim(command, " \t\r\n");
    reset_editing(line);
    if(mivo_string_empty(command)) {
        cli_shell_line_print_prompt(line);
        mivo_string_free(command);
        return;
    }
    history_record(line, mivo_string_get_cstr(command));
    // A new row first, so the output does not overwrite the command just typed.
    mivo_thread_printf("\r\n");
    // This may run a whole command, so the prompt is printed only afterwards. On a false return no
    // prompt is printed, since the shell is stopping.
    bool keep_running = line->execute(mivo_string_get_cstr(command), line->context);
    mivo_string_free(command);
    if(keep_running) {
        cli_shell_line_print_prompt(line);
    } else {
        line->about_to_exit = true;
    }
}

// At the end of the text the character is appended and echoed. In the middle, terminal insert mode
// (\033[4h, then \033[4l) shifts the rest of the row right.
static void insert_char(CliShellLine* line, char c) {
    MivoString* text = editable(line);
    if(line->line_position == mivo_string_size(text)) {
        mivo_string_push_back(text, c);
        mivo_thread_printf("%c", c);
    } else {
        char inserted[2] = {c, '\0'};
        mivo_string_replace_at(text, line->line_position, 0, inserted);
        mivo_thread_printf("\033[4h%c\033[4l", c);
    }
    line->line_position++;
}

// Requires count <= line_position. The cursor moves to the new position, and \033[%zuP deletes
// count characters there, pulling the rest of the row left.
static void delete_before_cursor(CliShellLine* line, size_t count) {
    MivoString* text = editable(line);
    mivo_string_replace_at(text, line->line_position - count, count, "");
    line->line_position -= count;
    move_cursor(line);
    mivo_thread_printf("\033[%zuP", count);
}

// Start of the run of same-class characters that ends at `position`.
static size_t run_start(const MivoString* text, size_t position) {
    if(position == 0) return 0;
    CharClass kind = char_class(mivo_string_get_char(text, position - 1));
    while(position > 0 && char_class(mivo_string_get_char(text, position - 1)) == kind) position--;
    return position;
}

// The mirror of run_start: it moves forward over the run of the same class that starts at
// position.
static size_t run_end(const MivoString* text, size_t position) {
    size_t size = mivo_string_size(text);
    if(position >= size) return size;
    CharClass kind = char_class(mivo_string_get_char(text, position));
    while(position < size && char_class(mivo_string_get_char(text, position)) == kind) position++;
    return position;
}

// Ctrl+Left and Ctrl+Right are the only modified keys handled, and other modified keys return
// false. text and size are taken before the key is applied. Printable ASCII from 32 to 126 is
// inserted, and other unknown keys return false. Output is flushed on every path.
bool cli_shell_line_handle_key(CliShellLine* line, CliKeyCombo combo) {
    MivoString* text = visible(line);
    size_t size = mivo_string_size(text);
    bool handled = true;

    if(combo.modifiers == CliModKeyCtrl) {
        if(combo.key == CliKeyLeft) {
            line->line_position = run_start(text, line->line_position);
            move_cursor(line);
        } else if(combo.key == CliKeyRight) {
            line->line_position = run_end(text, line->line_position);
            move_cursor(line);
        } else {
            handled = false;
        }
    } else if(combo.modifiers != CliModKeyNo) {
        handled = false;
    } else {
        switch(combo.key) {
        case CliKeyEtx:
            reset_editing(line);
            mivo_thread_printf("^C");
            cli_shell_line_print_prompt(line);
            break;
        case CliKeyEot:
            reset_editing(line);
            mivo_thread_printf("^D\r\n");
            // "exit" goes straight to execute, so it is not recorded in history, and a command
            // named "exit" in the caller's registry would run instead of the built-in.
            if(!line->execute("exit", line->context)) line->about_to_exit = true;
            break;
        case CliKeyCR:
            run_line(line);
            break;
        case CliKeyUp:
            // Up moves to an older entry, at most the oldest stored one, and places the cursor at
            // the end of its text.
            if(line->history_position + 1 < line->history_entries) {
                line->history_position++;
                line->line_position = mivo_string_size(visible(line));
                cli_shell_line_redraw(line);
            }
            break;
        case CliKeyDown:
            if(line->history_position > 0) {
                line->history_position--;
                line->line_position = mivo_string_size(visible(line));
                cli_shell_line_redraw(line);
            }
            break;
        case CliKeyLeft:
            if(line->line_position > 0) {
                line->line_position--;
                mivo_thread_printf("\033[1D");
            }
            break;
        case CliKeyRight:
            if(line->line_position < size) {
                line->line_position++;
                mivo_thread_printf("\033[1C");
            }
            break;
        case CliKeyHome:
            line->line_position = 0;
            move_cursor(line);
            break;
        case CliKeyEnd:
            line->line_position = size;
            move_cursor(line);
            break;
        case CliKeyBackspace:
        case CliKeyDEL:
            if(line->line_position == 0) {
                mivo_thread_printf("\a");
            } else {
                delete_before_cursor(line, 1);
            }
            break;
        case CliKeyFF:
            mivo_thread_printf("\033[2J\033[3J\033[1;1H");
            cli_shell_line_redraw(line);
            break;
        case CliKeyETB: {
            size_t start = run_start(text, line->line_position);
            if(start == line->line_position) {
                mivo_thread_printf("\a");
            } else {
                delete_before_cursor(line, line->line_position - start);
            }
            break;
        }
        default:
            if(combo.key >= 32 && combo.key <= 126) {
                insert_char(line, (char)combo.key);
            } else {
                handled = false;
            }
            break;
        }
    }
    mivo_thread_stdout_flush();
    return handled;
}
