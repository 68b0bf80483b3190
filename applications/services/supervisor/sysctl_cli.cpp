/*
 * Implements the sysctl shell command from one table whose entries give a subcommand's usage, a
 * handler that parses and applies its argument, and a reader for its current value. The command
 * matches the first word against the visible entries, then shows the value when nothing follows,
 * passes the rest to the handler otherwise, and prints the list, with all values when no word was
 * given. Debug-only entries exist only while the persistent debug flag is set. The settings
 * handlers go through the sysctl setters; the backup switch talks to the storage record directly.
 */
#include "supervisor/sysctl_cli.h"

#include "cli/cli_args.h"
#include "mivo_hal/mivo_hal_nvm.h"
#include "storage/storage.h"
#include "supervisor/sysctl.h"

namespace {

typedef void (*SysctlHandler)(const char* name, const char* usage, MivoString* args);
typedef int32_t (*SysctlValue)(void);

struct SysctlCommand {
    const char* name;
    const char* usage;
    const char* description;
    bool debug_only;
    SysctlHandler handler;
    SysctlValue value; // what "sysctl" and "sysctl <name>" show
};

// Builds "sysctl <name>" as the program name for cli_print_usage and ends its output with a line
// break; argument is the rejected text or null.
void print_command_usage(const char* name, const char* usage, const char* argument) {
    MivoString* command = mivo_string_alloc_printf("sysctl %s", name);
    cli_print_usage(mivo_string_get_cstr(command), usage, argument);
    mivo_thread_printf("\r\n");
    mivo_string_free(command);
}

// Reads exactly one word that must be "1" or "0"; anything else prints the usage.
bool read_switch(const char* name, const char* usage, MivoString* args, bool* on) {
    MivoString* word = mivo_string_alloc();
    // Nothing may follow the word: for "1 1" the first word is 1 but args still hold "1", so it is
    // rejected and "1" is echoed.
    bool ok = args_read_string_and_trim(args, word) && mivo_string_size(args) == 0;
    if(ok && mivo_string_equal_str(word, "1")) {
        *on = true;
    } else if(ok && mivo_string_equal_str(word, "0")) {
        *on = false;
    } else {
        ok = false;
    }
    // Only a non-empty word is echoed as the illegal option.
    if(!ok) print_command_usage(name, usage, mivo_string_size(word) ? mivo_string_get_cstr(word) : nullptr);
    mivo_string_free(word);
    return ok;
}

// The value is in force either way; only the file write can fail.
void report_saved(bool saved) {
    if(!saved) mivo_thread_printf("\033[31mThe setting could not be saved and is lost at restart.\033[0m\r\n");
}

void handle_debug(const char* name, const char* usage, MivoString* args) {
    bool on;
    if(!read_switch(name, usage, args, &on)) return;
    bool saved = sysctl_set_debug_enabled(on);
    mivo_thread_printf(on ? "Debug enabled.\r\n" : "Debug disabled.\r\n");
    report_saved(saved);
}

void handle_cli_wifi(const char* name, const char* usage, MivoString* args) {
    bool on;
    if(!read_switch(name, usage, args, &on)) return;
    bool saved = sysctl_set_cli_wifi_enabled(on);
    mivo_thread_printf(on ? "CLI over WiFi enabled.\r\n" : "CLI over WiFi disabled.\r\n");
    report_saved(saved);
}

void handle_accesslog(const char* name, const char* usage, MivoString* args) {
    MivoString* word = mivo_string_alloc();
    // args is copied before parsing because the parse consumes it; the trimmed copy echoes the
    // whole rejected text, such as "2x", rather than a leftover.
    mivo_string_set(word, args);
    int32_t level = -1;
    // The range is checked here as well, so 4 or -1 prints the usage instead of reaching the
    // setter's silent false.
    bool ok = args_read_int_and_trim(args, &level) && mivo_string_size(args) == 0 && level >= 0 &&
              level <= SYSCTL_WEBSRV_ACCESSLOG_LEVEL_MAX;
    if(!ok) {
        mivo_string_trim(word, " \t\r\n");
        print_command_usage(name, usage, mivo_string_size(word) ? mivo_string_get_cstr(word) : nullptr);
    } else {
        bool saved = sysctl_set_websrv_accesslog_level(level);
        mivo_thread_printf("Web server access log level set to %ld.\r\n", (long)level);
        report_saved(saved);
    }
    mivo_string_free(word);
}

void handle_bkp_unlock(const char* name, const char* usage, MivoString* args) {
    bool on;
    if(!read_switch(name, usage, args, &on)) return;
    Storage* storage = (Storage*)mivo_record_open(RECORD_STORAGE);
    // On means unlocked, so read-only is its negation; this goes straight to storage rather than
    // through the sysctl settings, so no save is reported.
    storage_backup_set_readonly(storage, !on);
    mivo_record_close(RECORD_STORAGE);
    mivo_thread_printf("Backup storage %s.\r\n", on ? "unlocked" : "locked");
}

int32_t value_debug(void) {
    // Shows the persistent flag, which sysctl_set_debug_enabled keeps equal to the stored setting.
    return mivo_hal_nvm_is_debug();
}

int32_t value_cli_wifi(void) {
    return sysctl_get_cli_wifi_enabled();
}

int32_t value_accesslog(void) {
    return sysctl_get_websrv_accesslog_level();
}

int32_t value_bkp_unlock(void) {
    Storage* storage = (Storage*)mivo_record_open(RECORD_STORAGE);
    // Starts as true, so a failed info query reports the backup as locked (0).
    bool read_only = true;
    storage_common_fs_info(storage, "/bkp", nullptr, nullptr, &read_only);
    mivo_record_close(RECORD_STORAGE);
    return !read_only;
}

const SysctlCommand kCommands[] = {
    {"debug", "<1|0>", "enable/disable debug mode", false, handle_debug, value_debug},
    {"cli_wifi_enabled", "<1|0>", "enable/disable CLI access over WiFi", false, handle_cli_wifi, value_cli_wifi},
    {"websrv_accesslog_level", "<0|1|2|3>", "web server access log verbosity (0-3)", false, handle_accesslog,
        value_accesslog},
    {"storage_bkp_unlock", "<1|0>", "lock/unlock backup storage (debug only)", true, handle_bkp_unlock,
        value_bkp_unlock},
};

bool visible(const SysctlCommand& command) {
    // The flag is read on every call, so turning debug on makes storage_bkp_unlock appear at once.
    return !command.debug_only || mivo_hal_nvm_is_debug();
}

void print_usage(void) {
    mivo_thread_printf("Usage:\r\nsysctl <cmd>\r\nCmd list:\r\n");
    for(const SysctlCommand& command : kCommands) {
        if(visible(command)) mivo_thread_printf("\t%s - %s\r\n", command.name, command.description);
    }
}

void print_value(const SysctlCommand& command, const char* indent) {
    mivo_thread_printf("%s%s = %ld\r\n", indent, command.name, (long)command.value());
}

} // namespace

void cli_command_sysctl(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    (void)context;
    MivoString* word = mivo_string_alloc();
    const SysctlCommand* found = nullptr;
    // Every entry is checked; names are distinct, so at most one matches, and the match is
    // case-sensitive, making "DEBUG" unknown.
    if(args_read_string_and_trim(args, word)) {
        for(const SysctlCommand& command : kCommands) {
            // A hidden subcommand is treated as unknown, not merely left out of the list.
            if(visible(command) && mivo_string_equal_str(word, command.name)) found = &command;
        }
    }
    // Trimmed after the word is taken, so trailing spaces alone still count as no argument and
    // show the value.
    mivo_string_trim(args, " \t\r\n");
    if(found && mivo_string_size(args) == 0) {
        print_value(*found, "");
    } else if(found) {
        found->handler(found->name, found->usage, args);
    } else if(mivo_string_size(word) == 0) {
        // Without a subcommand the current values follow the list.
        print_usage();
        mivo_thread_printf("Current values:\r\n");
        for(const SysctlCommand& command : kCommands) {
            if(visible(command)) print_value(command, "\t");
        }
    } else {
        // A word that matches nothing prints only the list, without values, whatever follows it.
        print_usage();
    }
    mivo_string_free(word);
}
