/*
 * Implements the display shell command with two actions: show, which puts an image file on the
 * System layer of the chosen display and keeps it there until the client stops it, and brightness,
 * which sets a manual level or automatic mode through the brightness control record.
 * cli_command_display reads the action and its arguments from the argument string and hands them
 * to one helper, or prints the usage text when any word is missing or unknown. Each helper opens
 * the records it needs and closes them before it returns, and the GUI lock is held only around
 * work on kit objects, never while waiting.
 */
#include "gui/gui_cli.h"

#include <string.h>

#include "brightness_control/brightness_control.h"
#include "cli/cli_args.h"
#include "gui/gui.h"
#include "mivo/core/core.h"
#include "storage/storage.h"
#include "ui_kit/ui_image.h"

namespace {

// How often the command looks for Ctrl+C while the image is shown.
constexpr uint32_t kStopPollMs = 50;

void display_usage(void) {
    mivo_thread_printf("Incorect arguments\r\nUsage: display <action> <action_args>\r\n");
    mivo_thread_printf("Actions:\r\n");
    mivo_thread_printf("\tshow <front|back> <path_file> - show image from path_file\r\n");
    mivo_thread_printf("\tbrightness <0-100|auto> - set display brightness value or 'auto'\r\n");
}

// Maps "front" or "back" to its display id; any other word returns false and leaves *id as it was.
bool parse_display(const MivoString* word, GuiDisplayId* id) {
    if(mivo_string_equal_str(word, "front")) {
        *id = GuiDisplayIdFront;
    } else if(mivo_string_equal_str(word, "back")) {
        *id = GuiDisplayIdBack;
    } else {
        return false;
    }
    return true;
}

// The file is checked first so a missing path gets its own message, and the storage record is
// closed before the GUI record is opened. The image goes on the System layer root, in front of the
// other layers. If the kit yields no descriptor for the file, the image is deleted before the lock
// is released.
void display_show(PipeSide* pipe, GuiDisplayId display_id, const char* path) {
    Storage* storage = (Storage*)cli_open_service_record(RECORD_STORAGE);
    if(storage == nullptr) return;
    bool exists = storage_file_exists(storage, path);
    mivo_record_close(RECORD_STORAGE);
    if(!exists) {
        mivo_thread_printf("Error! File not found '%s'\r\n", path);
        return;
    }
    Gui* gui = (Gui*)cli_open_service_record(RECORD_GUI);
    if(gui == nullptr) return;
    gui_lock(gui);
    UiObj* image = ui_image_create(gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdSystem), display_id));
    // Uncached: the file is read once and nothing of it outlives the command.
    ui_image_set_src_no_cache(image, path);
    bool usable = ui_image_get_dsc(image) != nullptr;
    if(!usable) ui_obj_delete(image);
    gui_unlock(gui);
    if(usable) {
        mivo_thread_printf("Press CTRL+C to stop\r\n");
        while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) mivo_delay_ms(kStopPollMs);
        gui_lock(gui);
        ui_obj_delete(image);
        gui_unlock(gui);
    } else {
        mivo_thread_printf("Error! Unable to set '%s' as image source\r\n", path);
    }
    mivo_record_close(RECORD_GUI);
}

// A whole word of digits only: "55x" or "-3" is no brightness.
bool parse_brightness(const char* word, int32_t* value) {
    // Without this check the loop would accept an empty word as 0.
    if(word[0] == '\0') return false;
    int32_t parsed = 0;
    for(const char* c = word; *c != '\0'; c++) {
        // Fails once the value exceeds 1000 before another digit, so long words cannot overflow:
        // "12345" fails at the 5 with parsed at 1234, while "100" gives 100.
        if(*c < '0' || *c > '9' || parsed > 1000) return false;
        parsed = parsed * 10 + (*c - '0');
    }
    *value = parsed;
    return true;
}

void display_brightness(const char* word) {
    int32_t value = 0;
    bool automatic = strcmp(word, "auto") == 0;
    if(!automatic && !parse_brightness(word, &value)) {
        mivo_thread_printf("Error! Unable to parse '%s' as brightness value \r\n", word);
        return;
    }
    BrightnessControl* control = (BrightnessControl*)cli_open_service_record(RECORD_BRIGHTNESS_CONTROL);
    if(control == nullptr) return;
    if(automatic) {
        brightness_control_set_auto_brightness(control);
    } else {
        brightness_control_set_manual_brightness(control, value);
    }
    mivo_record_close(RECORD_BRIGHTNESS_CONTROL);
}

} // namespace

void cli_command_display(PipeSide* pipe, MivoString* args, void* context) {
    (void)context;
    MivoString* action = mivo_string_alloc();
    MivoString* display = mivo_string_alloc();
    MivoString* path = mivo_string_alloc();
    GuiDisplayId display_id = GuiDisplayIdFront;
    // A failing read ends the chain early and falls through to the usage text; brightness reuses
    // path to hold its value word.
    bool has_action = args_read_string_and_trim(args, action);
    if(has_action && mivo_string_equal_str(action, "show") && args_read_string_and_trim(args, display) &&
        parse_display(display, &display_id) && args_read_probably_quoted_string_and_trim(args, path)) {
        display_show(pipe, display_id, mivo_string_get_cstr(path));
    } else if(has_action && mivo_string_equal_str(action, "brightness") && args_read_string_and_trim(args, path)) {
        display_brightness(mivo_string_get_cstr(path));
    } else {
        display_usage();
    }
    mivo_string_free(path);
    mivo_string_free(display);
    mivo_string_free(action);
}
