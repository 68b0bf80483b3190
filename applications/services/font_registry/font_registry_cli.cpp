/*
 * Reads at most one argument word, then either prints the usage or opens the registry record, has
 * the registry write its cache table into a local string, closes the record and prints that string
 * to the command thread's stdio.
 */
#include "font_registry/font_registry_cli.h"

#include "cli/cli_args.h"
#include "font_registry/font_registry.h"

namespace {

void print_usage() {
    mivo_thread_printf("Usage: fontstat [options]\r\n");
    mivo_thread_printf("Print font registry cache state.\r\n");
    mivo_thread_printf("Options:\r\n");
    mivo_thread_printf("  -h, --help    Show this help message\r\n");
}

} // namespace

void cli_command_fontstat(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe, (void)context;
    // Any argument ends in the usage: the help options ask for it, others earn it.
    MivoString* word = mivo_string_alloc();
    bool show_usage = args_read_string_and_trim(args, word);
    if(show_usage && !mivo_string_equal_str(word, "-h") && !mivo_string_equal_str(word, "--help")) {
        mivo_thread_printf("Unknown argument: %s\r\n", mivo_string_get_cstr(word));
    }
    mivo_string_free(word);
    if(show_usage) {
        print_usage();
        return;
    }
    // A null record ends the command with nothing printed here.
    FontRegistry* registry = (FontRegistry*)cli_open_service_record(RECORD_FONT_REGISTRY);
    if(!registry) return;
    MivoString* text = mivo_string_alloc();
    font_registry_print_stats(registry, text);
    // The table is already copied into text, so the record is closed before the output is written.
    mivo_record_close(RECORD_FONT_REGISTRY);
    mivo_thread_printf("%s", mivo_string_get_cstr(text));
    mivo_string_free(text);
}
