// Simulated back panel controller. Command bytes are parsed as a stream, so a
// command and its arguments may arrive in one transfer or several. Data goes to
// display memory at the cursor, which walks the column window and then the row
// window, wrapping as the controller's does. Without supply the controller ignores
// the bus and forgets its memory.
#include "mivo_hal/back_panel/back_panel_sim.h"

#include <png.h>
#include <string.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "mivo/core/log.h"
#include "mivo/core/port.h"
#include "mivo_hal/host_control.h"

#define TAG "BackPanelSim"

namespace {

// The 80 byte columns at two pixels each give the 160-pixel width of the picture, and clamp_column
// pins any column argument to 0..79.
constexpr uint32_t kColumns = 80; // bytes of two pixels
// The memory holds 160 rows, but picture_locked reads only rows below kVisibleRows, so rows
// 80..159 can be written and never appear.
constexpr uint32_t kRows = 160;
constexpr uint32_t kVisibleRows = BACK_PANEL_SIM_HEIGHT;
constexpr uint8_t kResetContrast = 0x7F;
// 16667 µs is about one sixtieth of a second; the ticker in back_panel_sim_start raises one
// frame-sync edge per period.
constexpr auto kFrameSyncPeriod = std::chrono::microseconds(16667);

// These are the only bytes that start a command; known_command, argument_count and
// run_command_locked each switch on this list and must be kept in step when a command is added.
enum : uint8_t {
    CmdColumnWindow = 0x21,
    CmdRowWindow = 0x22,
    CmdContrast = 0x81,
    CmdResumeToMemory = 0xA4,
    CmdEntireOn = 0xA5,
    CmdMultiplex = 0xA8,
    CmdDisplayOff = 0xAE,
    CmdDisplayOn = 0xAF,
};

// The one controller instance, guarded by its mutex; every helper named with a _locked suffix
// expects that mutex to be held already.
struct Sim {
    std::mutex mutex;
    bool powered = false;
    bool display_on = false;
    bool entire_on = false;
    uint8_t contrast = kResetContrast;
    uint8_t memory[kRows][kColumns] = {};
    // Window bounds are inclusive and always come through the clamp helpers, so they fit uint8_t
    // and index memory without overflow.
    uint8_t column_start = 0, column_end = kColumns - 1, row_start = 0, row_end = kRows - 1;
    // The write cursor that back_panel_sim_data advances; setting a window moves it to the
    // window's first byte.
    uint8_t column = 0, row = 0;
    // The command being parsed and the arguments it still waits for.
    uint8_t command = 0;
    uint8_t args[2] = {};
    // While args_needed exceeds args_have, the next command byte is taken as an argument; when
    // both are 0, the next byte is read as a new command.
    uint8_t args_needed = 0, args_have = 0;
    // data_writes counts transfers, not bytes, and the control reply reports it as "frames"; these
    // three counters survive supply cycling and are zeroed only by back_panel_sim_reset.
    uint32_t data_writes = 0;
    uint32_t frame_syncs = 0;
    uint32_t unknown_commands = 0;
    BackPanelSimFrameSync frame_sync = nullptr;
    void* frame_sync_context = nullptr;
} sim;

// Puts the controller back to its power-on state: display off, normal mode, memory black, full
// windows, and any half-received command dropped; powered, the counters and the frame-sync
// callback are left alone.
void reset_controller_locked() {
    sim.display_on = false;
    sim.entire_on = false;
    sim.contrast = kResetContrast;
    memset(sim.memory, 0, sizeof(sim.memory));
    sim.column_start = sim.column = 0;
    sim.column_end = kColumns - 1;
    sim.row_start = sim.row = 0;
    sim.row_end = kRows - 1;
    sim.args_needed = sim.args_have = 0;
}

// Pins an out-of-range row to the last one; for example, 200 becomes 159. Start is not checked
// against end.
uint8_t clamp_row(uint8_t value) {
    return value < kRows ? value : kRows - 1;
}

uint8_t clamp_column(uint8_t value) {
    return value < kColumns ? value : kColumns - 1;
}

// Runs sim.command with the arguments gathered for it; it is called only once all of them have
// arrived. A window command also moves the cursor to the new start.
void run_command_locked() {
    switch(sim.command) {
    case CmdColumnWindow:
        sim.column_start = sim.column = clamp_column(sim.args[0]);
        sim.column_end = clamp_column(sim.args[1]);
        break;
    case CmdRowWindow:
        sim.row_start = sim.row = clamp_row(sim.args[0]);
        sim.row_end = clamp_row(sim.args[1]);
        break;
    case CmdContrast:
        sim.contrast = sim.args[0];
        break;
    case CmdResumeToMemory:
        sim.entire_on = false;
        break;
    case CmdEntireOn:
        sim.entire_on = true;
        break;
    case CmdDisplayOff:
        sim.display_on = false;
        break;
    case CmdDisplayOn:
        sim.display_on = true;
        break;
    default: // the multiplex ratio is fixed by the glass and only parsed
        break;
    }
}

// Argument counts per command; none may exceed the two slots of sim.args.
uint8_t argument_count(uint8_t command) {
    switch(command) {
    case CmdColumnWindow:
    case CmdRowWindow:
        return 2;
    case CmdContrast:
    case CmdMultiplex:
        return 1;
    default:
        return 0;
    }
}

// An unknown byte starts no command, so the bytes after it are still parsed as commands, not as
// its arguments.
bool known_command(uint8_t command) {
    switch(command) {
    case CmdColumnWindow:
    case CmdRowWindow:
    case CmdContrast:
    case CmdResumeToMemory:
    case CmdEntireOn:
    case CmdMultiplex:
    case CmdDisplayOff:
    case CmdDisplayOn:
        return true;
    default:
        return false;
    }
}

// Expands display memory into one 0..15 value per pixel, with the even x taking the low nibble.
// For example, byte 0xF3 at row 0 gives pixel 0 the value 3 and pixel 1 the value 15. Entire-on
// forces 15 but only while the display is on. Contrast never changes the values.
void picture_locked(uint8_t* picture) {
    for(uint32_t y = 0; y < kVisibleRows; y++) {
        for(uint32_t x = 0; x < BACK_PANEL_SIM_WIDTH; x++) {
            uint8_t value = 0;
            if(sim.powered && sim.display_on) {
                uint8_t byte = sim.memory[y][x / 2];
                value = sim.entire_on ? 0x0F : (x % 2 == 0 ? byte & 0x0F : byte >> 4);
            }
            picture[y * BACK_PANEL_SIM_WIDTH + x] = value;
        }
    }
}

// libpng's write callback, which appends each chunk of output to the std::string that encode_png
// passed as the I/O pointer.
void png_append(png_structp png, png_bytep data, png_size_t size) {
    ((std::string*)png_get_io_ptr(png))->append((const char*)data, size);
}

// An 8-bit grayscale PNG of the picture, each level spread over 0..255.
bool encode_png(const uint8_t* picture, std::string* out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if(png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    // libpng longjmps back to this setjmp on any later error, so this branch frees the write
    // structs for every failure during encoding.
    if(info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, png_append, nullptr);
    png_set_IHDR(png, info, BACK_PANEL_SIM_WIDTH, BACK_PANEL_SIM_HEIGHT, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
        PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    uint8_t row[BACK_PANEL_SIM_WIDTH];
    for(uint32_t y = 0; y < BACK_PANEL_SIM_HEIGHT; y++) {
        // Multiplying by 17 maps level 15 to 255 and level 0 to 0, with even steps in between.
        for(uint32_t x = 0; x < BACK_PANEL_SIM_WIDTH; x++) row[x] = picture[y * BACK_PANEL_SIM_WIDTH + x] * 17;
        png_write_row(png, row);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Standard base64 with '=' padding: each group of three bytes becomes four characters. One
// leftover byte gives two characters and "==", and two leftover bytes give three characters and
// "=".
std::string base64(const std::string& bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // The test i + 2 < size takes only whole groups of three bytes, so the tail is left to the
    // padding branch below.
    for(; i + 2 < bytes.size(); i += 3) {
        uint32_t v = ((uint8_t)bytes[i] << 16) | ((uint8_t)bytes[i + 1] << 8) | (uint8_t)bytes[i + 2];
        for(int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 0x3F];
    }
    size_t rest = bytes.size() - i;
    if(rest > 0) {
        uint32_t v = (uint8_t)bytes[i] << 16;
        if(rest == 2) v |= (uint8_t)bytes[i + 1] << 8;
        out += kAlphabet[(v >> 18) & 0x3F];
        out += kAlphabet[(v >> 12) & 0x3F];
        out += rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

} // namespace

// A full restart of the model for tests. Unlike supply on, it also zeroes the counters, but it
// keeps the frame-sync callback.
void back_panel_sim_reset(void) {
    std::lock_guard<std::mutex> lock(sim.mutex);
    sim.powered = false;
    reset_controller_locked();
    sim.data_writes = 0;
    sim.frame_syncs = 0;
    sim.unknown_commands = 0;
}

void back_panel_sim_get_state(BackPanelSimState* state) {
    std::lock_guard<std::mutex> lock(sim.mutex);
    state->powered = sim.powered;
    state->display_on = sim.display_on;
    state->contrast = sim.contrast;
    state->data_writes = sim.data_writes;
    state->frame_syncs = sim.frame_syncs;
    state->unknown_commands = sim.unknown_commands;
}

void back_panel_sim_get_picture(uint8_t picture[BACK_PANEL_SIM_WIDTH * BACK_PANEL_SIM_HEIGHT]) {
    std::lock_guard<std::mutex> lock(sim.mutex);
    picture_locked(picture);
}

// The callback and context are copied under the lock and then called after the lock is released,
// so the handler can call back into the bus without deadlock. While the supply is off, no edge is
// counted and no callback runs. While powered, an edge is counted even when no handler is set.
void back_panel_sim_frame_sync(void) {
    BackPanelSimFrameSync callback;
    void* context;
    {
        std::lock_guard<std::mutex> lock(sim.mutex);
        if(!sim.powered) return;
        sim.frame_syncs++;
        callback = sim.frame_sync;
        context = sim.frame_sync_context;
    }
    // The handler runs as the edge interrupt would, outside the model's lock.
    if(callback == nullptr) return;
    port_isr_enter("BackPanelFrameSync");
    callback(context);
    port_isr_exit();
}

// Only an off-to-on edge resets the controller, so a repeated "on" keeps memory. Turning the
// supply off just clears the flag; the next power-on then wipes memory.
void back_panel_sim_supply(bool on) {
    std::lock_guard<std::mutex> lock(sim.mutex);
    if(on && !sim.powered) reset_controller_locked();
    sim.powered = on;
}

// Parses bytes as a stream across calls. For example, a transfer {0x81} sets the command and waits
// for one argument, and a later transfer {41} completes it. Commands that take no arguments run at
// once, because args_have already equals args_needed at 0.
void back_panel_sim_command(const uint8_t* bytes, size_t size) {
    std::lock_guard<std::mutex> lock(sim.mutex);
    if(!sim.powered) return;
    for(size_t i = 0; i < size; i++) {
        if(sim.args_needed > sim.args_have) {
            sim.args[sim.args_have++] = bytes[i];
        } else if(known_command(bytes[i])) {
            sim.command = bytes[i];
            sim.args_needed = argument_count(bytes[i]);
            sim.args_have = 0;
        } else {
            // Every unknown byte is counted, but only the first one since reset is logged. The
            // continue skips the completion check, because no command is pending.
            if(sim.unknown_commands++ == 0) MIVO_LOG_W(TAG, "Unknown command 0x%02X", bytes[i]);
            continue;
        }
        if(sim.args_have == sim.args_needed) {
            run_command_locked();
            sim.args_needed = sim.args_have = 0;
        }
    }
}

// Each byte goes to the cursor, which moves along the column window and, at column_end, returns to
// column_start on the next row. After row_end it goes back to row_start. With columns 3..4 and
// rows 5..6, five bytes land at (5,3), (5,4), (6,3), (6,4) and then (5,3) again. Each call counts
// as one data write, even when size is 0.
void back_panel_sim_data(const uint8_t* bytes, size_t size) {
    std::lock_guard<std::mutex> lock(sim.mutex);
    if(!sim.powered) return;
    sim.data_writes++;
    for(size_t i = 0; i < size; i++) {
        // The cursor only ever takes clamped window values, so these indexes stay inside memory
        // even when a start lies past its end.
        sim.memory[sim.row][sim.column] = bytes[i];
        if(sim.column < sim.column_end) {
            sim.column++;
            continue;
        }
        sim.column = sim.column_start;
        sim.row = sim.row < sim.row_end ? sim.row + 1 : sim.row_start;
    }
}

void back_panel_sim_set_frame_sync(BackPanelSimFrameSync callback, void* context) {
    std::lock_guard<std::mutex> lock(sim.mutex);
    sim.frame_sync = callback;
    sim.frame_sync_context = context;
}

// The format defaults to "values", and any other string than "values" or "png" is refused. The
// static picture buffer is shared between callers, so picture_mutex is held for the whole reply
// and is always taken before sim.mutex.
bool back_panel_sim_control(const cJSON* request, cJSON* reply, void* context) {
    (void)context;
    const cJSON* format = cJSON_GetObjectItemCaseSensitive(request, "format");
    const char* format_text = cJSON_IsString(format) ? format->valuestring : "values";
    bool want_png = strcmp(format_text, "png") == 0;
    if(!want_png && strcmp(format_text, "values") != 0) {
        cJSON_AddStringToObject(reply, "error", "format must be \"values\" or \"png\"");
        return false;
    }
    static uint8_t picture[BACK_PANEL_SIM_WIDTH * BACK_PANEL_SIM_HEIGHT];
    static std::mutex picture_mutex; // clients of the socket may ask at once
    std::lock_guard<std::mutex> picture_lock(picture_mutex);
    BackPanelSimState state;
    {
        std::lock_guard<std::mutex> lock(sim.mutex);
        picture_locked(picture);
        state.powered = sim.powered;
        state.display_on = sim.display_on;
        state.contrast = sim.contrast;
        state.data_writes = sim.data_writes;
    }
    cJSON_AddNumberToObject(reply, "width", BACK_PANEL_SIM_WIDTH);
    cJSON_AddNumberToObject(reply, "height", BACK_PANEL_SIM_HEIGHT);
    cJSON_AddNumberToObject(reply, "contrast", state.contrast);
    // The panel counts as asleep when the supply is off or the display is off.
    cJSON_AddBoolToObject(reply, "asleep", !(state.powered && state.display_on));
    cJSON_AddNumberToObject(reply, "frames", state.data_writes);
    if(want_png) {
        std::string png;
        if(!encode_png(picture, &png)) {
            cJSON_AddStringToObject(reply, "error", "PNG encoding failed");
            return false;
        }
        cJSON_AddStringToObject(reply, "png", base64(png).c_str());
    } else {
        // One hex digit per pixel, row by row.
        static const char kHex[] = "0123456789abcdef";
        // Gives 160 × 80 = 12800 characters, one lowercase hex digit per pixel, starting from the
        // top-left.
        std::string values(sizeof(picture), '0');
        for(size_t i = 0; i < sizeof(picture); i++) values[i] = kHex[picture[i] & 0x0F];
        cJSON_AddStringToObject(reply, "values", values.c_str());
    }
    return true;
}

// call_once makes repeated starts register the command and spawn the ticker only once.
void back_panel_sim_start(void) {
    static std::once_flag once;
    std::call_once(once, [] {
        host_control_register("back_display", "format",
            "the back panel as shown: contrast, asleep, frames and \"values\" (hex digit per pixel) or \"png\" "
            "(base64)",
            back_panel_sim_control, nullptr);
        // Detached: it runs as long as the board has power, that is the program.
        std::thread([] {
            // Sleeping until an absolute time that is advanced by a fixed period keeps the rate
            // from drifting. If an edge runs late, the next sleeps return at once until the
            // schedule is caught up.
            auto next = std::chrono::steady_clock::now();
            for(;;) {
                next += kFrameSyncPeriod;
                std::this_thread::sleep_until(next);
                back_panel_sim_frame_sync();
            }
        }).detach();
    });
}
