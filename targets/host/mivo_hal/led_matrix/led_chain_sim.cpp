// Simulated front matrix: supply, row scan and the LED driver chain (see the
// header). Decoding here is written from the chips' side, clock by clock, and
// shares nothing with the firmware's encoder, so a test that runs one against the
// other checks both.
#include "mivo_hal/led_matrix/led_chain_sim.h"

#include <png.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "mivo/core/log.h"
#include "mivo/core/port.h"
#include "mivo_hal/host_control.h"
#include "mivo_hal/mivo_hal_led_matrix.h"

#define TAG "LedChainSim"

namespace {

// The scan thread's longest sleep between refreshes. Any notify_all on `wake` also ends that sleep
// early.
constexpr uint32_t kRefreshPeriodMs = 2;
// Each data latch fills three slots, so one picture takes a third as many latches as there are
// slots.
constexpr uint32_t kLatchesPerPicture = LED_CHAIN_SLOTS / 3;

// The one simulated board, shared by the DMA thread, the scan thread, the control handlers and the
// HAL calls. Callbacks are copied out and called with the mutex released, so they may call back
// into the functions here.
struct Sim {
    std::mutex mutex; // guards everything below
    std::condition_variable wake;
    LedChainState state{};
    // When false the scan thread never refreshes, and refreshes come only from
    // led_chain_sim_refresh.
    bool auto_refresh = true;
    // While set, an accepted transfer stays pending and the DMA thread leaves it untouched.
    bool hold = false;

    // The chain: the words last shifted in, oldest first, as far as nine chips hold.
    uint16_t shift[LED_CHAIN_CHIPS] = {};
    uint32_t latch_index = 0; // next group of three slots
    // Stays true while every value latched into the current picture is zero; decides black_frames
    // when the picture completes.
    bool picture_black = true;
    // Indexed [y][x][colour], with colours in blue, green, red order.
    uint16_t slots[LED_CHAIN_HEIGHT][LED_CHAIN_WIDTH][3] = {};

    MivoHalLedMatrixPowerCallback power_callback = nullptr;
    void* power_context = nullptr;
    MivoHalLedMatrixCallback refresh_callback = nullptr;
    void* refresh_context = nullptr;

    // Set from acceptance until the words are applied; mivo_hal_led_matrix_transfer refuses new
    // data while it is set.
    bool pending = false;
    bool ending = false; // the transfer-end interrupt is running
    std::vector<uint8_t> transfer;
    MivoHalLedMatrixCallback done_callback = nullptr;
    void* done_context = nullptr;
    uint32_t bus_generation = 0; // a stop abandons the running transfer
};

void dma_thread_entry(Sim* sim);
void scan_thread_entry(Sim* sim);

// Never freed: the DMA and scan threads run until the program ends.
Sim* sim_instance() {
    // A function-local static is initialised once even under concurrent first calls, so each
    // thread starts exactly once.
    static Sim* sim = [] {
        Sim* created = new Sim();
        std::thread(dma_thread_entry, created).detach();
        std::thread(scan_thread_entry, created).detach();
        return created;
    }();
    return sim;
}

void raise_isr(const char* name, MivoHalLedMatrixCallback callback, void* context) {
    port_isr_enter(name);
    callback(context);
    port_isr_exit();
}

void raise_power_isr(MivoHalLedMatrixPowerCallback callback, bool powered, void* context) {
    port_isr_enter("FrontPowerPin");
    callback(powered, context);
    port_isr_exit();
}

// Slot t takes one pixel from each third of the width in turn, right third first,
// and walks the rows from the middle outwards: 15 down to 8, then 0 up to 7.
void slot_position(uint32_t slot, uint32_t* x, uint32_t* y) {
    // Worked example: slot 0 gives x 48, y 15; slot 1 gives x 24; slot 2 gives x 0. Slot 3 moves
    // to y 14, slot 24 reaches y 0, and slot 48 starts column 49 back at y 15.
    uint32_t third = 2 - slot % 3;
    uint32_t column_in_third = slot / 48;
    uint32_t row_step = (slot / 3) % 16;
    *x = third * 24 + column_in_third;
    *y = row_step < 8 ? 15 - row_step : row_step - 8;
}

// Clears what the chips lose with power: configuration, shift chain, latched picture and picture
// progress. The counters in `state` are kept.
void power_lost_locked(Sim* sim) {
    LedChainState& s = sim->state;
    s.operating = false;
    memset(s.cfg, 0, sizeof(s.cfg));
    memset(sim->shift, 0, sizeof(sim->shift));
    memset(sim->slots, 0, sizeof(sim->slots));
    sim->latch_index = 0;
    sim->picture_black = true;
}

// The nine shifted words hold three slots of three colours each. The oldest three go to the first
// slot of this group, colour 0 first.
void latch_data_locked(Sim* sim) {
    for(uint32_t i = 0; i < 3; i++) {
        uint32_t x, y;
        slot_position(sim->latch_index * 3 + i, &x, &y);
        for(uint32_t colour = 0; colour < 3; colour++) {
            uint16_t value = sim->shift[i * 3 + colour];
            sim->slots[y][x][colour] = value;
            if(value != 0) sim->picture_black = false;
        }
    }
    sim->state.data_latches++;
    // The last latch of a picture completes a frame, and picture progress starts over.
    if(++sim->latch_index == kLatchesPerPicture) {
        sim->latch_index = 0;
        sim->state.frames++;
        if(sim->picture_black) sim->state.black_frames++;
        sim->picture_black = true;
    }
}

void apply_word_locked(Sim* sim, LedChainWord word) {
    // Moves the chain one word toward index 0, dropping the oldest word, so index 0 always holds
    // the earliest of the last nine words.
    memmove(sim->shift, sim->shift + 1, sizeof(sim->shift) - sizeof(sim->shift[0]));
    sim->shift[LED_CHAIN_CHIPS - 1] = word.data;
    LedChainState& s = sim->state;
    switch(word.latch_clocks) {
    case LedChainCommandDataLatch:
        latch_data_locked(sim);
        break;
    case LedChainCommandVsync:
        s.vsyncs++;
        sim->latch_index = 0;
        sim->picture_black = true;
        break;
    case LedChainCommandWriteCfg1:
    case LedChainCommandWriteCfg2:
    case LedChainCommandWriteCfg3:
    case LedChainCommandWriteCfg4: {
        // The register index is the command's distance from WriteCfg1, halved.
        uint32_t reg = (word.latch_clocks - LedChainCommandWriteCfg1) / 2;
        // The nearest chip holds the word shifted in last.
        for(uint32_t chip = 0; chip < LED_CHAIN_CHIPS; chip++) {
            // Chip 0 takes shift[8] and the farthest chip takes shift[0].
            s.cfg[reg][chip] = sim->shift[LED_CHAIN_CHIPS - 1 - chip];
        }
        break;
    }
    case LedChainCommandEnOp:
        s.operating = true;
        break;
    case LedChainCommandDisOp:
        s.operating = false;
        break;
    default:
        break;
    }
}

// The bytes are swapped out so decoding runs without the lock. The bus generation is captured so
// that a stop or reset during decoding can be detected afterwards.
void dma_thread_entry(Sim* sim) {
    std::unique_lock<std::mutex> lock(sim->mutex);
    for(;;) {
        sim->wake.wait(lock, [sim] { return sim->pending && !sim->hold; });
        std::vector<uint8_t> bytes;
        bytes.swap(sim->transfer);
        uint32_t generation = sim->bus_generation;
        lock.unlock();
        std::vector<LedChainWord> words(bytes.size() / 4);
        bool whole = led_chain_decode(bytes.data(), bytes.size(), words.data());
        lock.lock();
        // An abandoned transfer changes no counters and raises no done interrupt; the stop has
        // already cleared `pending`.
        if(generation != sim->bus_generation) continue; // abandoned by a bus stop
        if(!whole) sim->state.bad_words++;
        for(const LedChainWord& word : words) apply_word_locked(sim, word);
        sim->state.transfers++;
        sim->pending = false;
        // Set before the lock is released, so led_chain_sim_transfer_pending stays true until the
        // done callback returns.
        sim->ending = true;
        MivoHalLedMatrixCallback done = sim->done_callback;
        void* context = sim->done_context;
        lock.unlock();
        raise_isr("LedBusDma", done, context);
        lock.lock();
        sim->ending = false;
    }
}

void scan_thread_entry(Sim* sim) {
    std::unique_lock<std::mutex> lock(sim->mutex);
    for(;;) {
        // Any wake-up, timed or notified, leads to the checks below, so a refresh can come sooner
        // than the period.
        sim->wake.wait_for(lock, std::chrono::milliseconds(kRefreshPeriodMs));
        if(!sim->state.scanning || !sim->auto_refresh || sim->refresh_callback == nullptr) continue;
        sim->state.refreshes++;
        MivoHalLedMatrixCallback refresh = sim->refresh_callback;
        void* context = sim->refresh_context;
        lock.unlock();
        raise_isr("RowScan", refresh, context);
        lock.lock();
    }
}

// Updates the power-good level and reports an edge, outside the lock.
void set_supply(bool enabled, bool dropped) {
    Sim* sim = sim_instance();
    MivoHalLedMatrixPowerCallback callback = nullptr;
    void* context = nullptr;
    bool powered;
    {
        std::lock_guard<std::mutex> lock(sim->mutex);
        LedChainState& s = sim->state;
        bool was = s.powered;
        s.supply_enabled = enabled;
        s.supply_dropped = dropped;
        s.powered = enabled && !dropped;
        powered = s.powered;
        if(was == powered) return;
        if(!powered) power_lost_locked(sim);
        callback = sim->power_callback;
        context = sim->power_context;
    }
    if(callback) raise_power_isr(callback, powered, context);
}

// An optional "png" is written first, then the picture is returned as height × width × 3 numbers.
// The static buffer is shared by every client thread, so picture_mutex serialises its use.
bool control_picture(const cJSON* request, cJSON* reply, void*) {
    const cJSON* png = cJSON_GetObjectItemCaseSensitive(request, "png");
    if(png != nullptr && !cJSON_IsString(png)) {
        cJSON_AddStringToObject(reply, "error", "\"png\" must be a file path");
        return false;
    }
    if(png != nullptr && !led_chain_sim_write_png(png->valuestring)) {
        cJSON_AddStringToObject(reply, "error", "cannot write the PNG file");
        return false;
    }
    static uint16_t picture[LED_CHAIN_HEIGHT][LED_CHAIN_WIDTH][3];
    static std::mutex picture_mutex;
    std::lock_guard<std::mutex> lock(picture_mutex);
    // The picture and the state are read under separate locks, so they can differ if the board
    // changes in between.
    led_chain_sim_get_picture(picture);
    LedChainState s;
    led_chain_sim_get_state(&s);
    cJSON_AddNumberToObject(reply, "width", LED_CHAIN_WIDTH);
    cJSON_AddNumberToObject(reply, "height", LED_CHAIN_HEIGHT);
    cJSON* values = cJSON_AddArrayToObject(reply, "values");
    for(const auto& row : picture) {
        for(const auto& pixel : row) {
            for(uint16_t value : pixel) cJSON_AddItemToArray(values, cJSON_CreateNumber(value));
        }
    }
    cJSON_AddBoolToObject(reply, "powered", s.powered);
    cJSON_AddBoolToObject(reply, "operating", s.operating);
    cJSON_AddNumberToObject(reply, "frames", s.frames);
    cJSON_AddNumberToObject(reply, "refreshes", s.refreshes);
    return true;
}

// Only the drop is controlled here; the enable stays as the firmware last set it.
bool control_supply(const cJSON* request, cJSON* reply, void*) {
    const cJSON* dropped = cJSON_GetObjectItemCaseSensitive(request, "dropped");
    if(dropped != nullptr && !cJSON_IsBool(dropped)) {
        cJSON_AddStringToObject(reply, "error", "\"dropped\" must be true or false");
        return false;
    }
    if(dropped != nullptr) led_chain_sim_set_supply_dropped(cJSON_IsTrue(dropped));
    LedChainState s;
    led_chain_sim_get_state(&s);
    cJSON_AddBoolToObject(reply, "enabled", s.supply_enabled);
    cJSON_AddBoolToObject(reply, "dropped", s.supply_dropped);
    cJSON_AddBoolToObject(reply, "powered", s.powered);
    return true;
}

} // namespace

// Each word is four bytes, or sixteen clocks of two bits. SDI is the lower bit, LE the upper bit,
// and the first clock sits in bits 7 and 6; data is shifted in most significant bit first.
bool led_chain_decode(const uint8_t* data, size_t size, LedChainWord* words) {
    // A size that is not a multiple of four is refused before any word is written.
    if(size % 4 != 0) return false;
    bool well_formed = true;
    for(size_t w = 0; w < size / 4; w++) {
        uint16_t value = 0;
        uint32_t latch_run = 0;
        bool latch_broken = false;
        for(uint32_t clock = 0; clock < 16; clock++) {
            uint8_t byte = data[w * 4 + clock / 4];
            uint32_t shift = 6 - 2 * (clock % 4);
            bool sdi = (byte >> shift) & 1U;
            bool le = (byte >> (shift + 1)) & 1U;
            value = (uint16_t)((value << 1) | (sdi ? 1U : 0U));
            // latch_run counts clocks with LE high. LE falling again before the word ends breaks
            // the latch: a high run in the last three clocks gives latch_clocks 3, while a high
            // run mid-word gives 0 and a false result.
            if(le) {
                latch_run++;
            } else if(latch_run != 0) {
                latch_broken = true; // the latch fell before the word ended
            }
        }
        if(latch_broken) {
            well_formed = false;
            latch_run = 0;
        }
        words[w] = {value, (uint8_t)latch_run};
    }
    return well_formed;
}

// Returns the board to unpowered with no callbacks and without raising a power edge. Bumping the
// generation discards any transfer being decoded; the two threads keep running.
void led_chain_sim_reset(void) {
    Sim* sim = sim_instance();
    std::lock_guard<std::mutex> lock(sim->mutex);
    power_lost_locked(sim);
    sim->state = LedChainState{};
    sim->auto_refresh = true;
    sim->hold = false;
    sim->pending = false;
    sim->bus_generation++;
    sim->power_callback = nullptr;
    sim->refresh_callback = nullptr;
    sim->done_callback = nullptr;
}

void led_chain_sim_get_state(LedChainState* state) {
    Sim* sim = sim_instance();
    std::lock_guard<std::mutex> lock(sim->mutex);
    *state = sim->state;
}

// Dark unless powered and operating. Since only power loss clears the slots, enabling operation
// again shows the last latched picture.
void led_chain_sim_get_picture(uint16_t picture[LED_CHAIN_HEIGHT][LED_CHAIN_WIDTH][3]) {
    Sim* sim = sim_instance();
    std::lock_guard<std::mutex> lock(sim->mutex);
    bool lit = sim->state.powered && sim->state.operating;
    if(lit) {
        memcpy(picture, sim->slots, sizeof(sim->slots));
    } else {
        memset(picture, 0, sizeof(sim->slots));
    }
}

// Keeps the firmware's enable and changes only the drop.
void led_chain_sim_set_supply_dropped(bool dropped) {
    bool enabled;
    {
        Sim* sim = sim_instance();
        std::lock_guard<std::mutex> lock(sim->mutex);
        enabled = sim->state.supply_enabled;
    }
    set_supply(enabled, dropped);
}

// The notification lets the DMA thread pick up a transfer that waited while held.
void led_chain_sim_hold_transfers(bool hold) {
    Sim* sim = sim_instance();
    std::lock_guard<std::mutex> lock(sim->mutex);
    sim->hold = hold;
    sim->wake.notify_all();
}

// True from acceptance until the done callback has returned.
bool led_chain_sim_transfer_pending(void) {
    Sim* sim = sim_instance();
    std::lock_guard<std::mutex> lock(sim->mutex);
    return sim->pending || sim->ending;
}

void led_chain_sim_set_auto_refresh(bool automatic) {
    Sim* sim = sim_instance();
    std::lock_guard<std::mutex> lock(sim->mutex);
    sim->auto_refresh = automatic;
}

// Ignores auto_refresh. It does nothing and returns false while not scanning or without a refresh
// callback.
bool led_chain_sim_refresh(void) {
    Sim* sim = sim_instance();
    MivoHalLedMatrixCallback refresh;
    void* context;
    {
        std::lock_guard<std::mutex> lock(sim->mutex);
        if(!sim->state.scanning || sim->refresh_callback == nullptr) return false;
        sim->state.refreshes++;
        refresh = sim->refresh_callback;
        context = sim->refresh_context;
    }
    raise_isr("RowScan", refresh, context);
    return true;
}

bool led_chain_sim_write_png(const char* path) {
    static uint16_t picture[LED_CHAIN_HEIGHT][LED_CHAIN_WIDTH][3];
    static uint8_t rgb[LED_CHAIN_HEIGHT][LED_CHAIN_WIDTH][3];
    static std::mutex png_mutex;
    std::lock_guard<std::mutex> lock(png_mutex);
    led_chain_sim_get_picture(picture);
    // Rounding 16 bits to 8: 65535 becomes (65535 + 128) / 257 = 255, and 32768 becomes 128.
    for(uint32_t y = 0; y < LED_CHAIN_HEIGHT; y++) {
        for(uint32_t x = 0; x < LED_CHAIN_WIDTH; x++) {
            // Blue, green, red on the chain; red, green, blue in the file, 16 bits
            // rounded to 8.
            for(uint32_t c = 0; c < 3; c++) rgb[y][x][2 - c] = (uint8_t)((picture[y][x][c] + 128U) / 257U);
        }
    }
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = LED_CHAIN_WIDTH;
    image.height = LED_CHAIN_HEIGHT;
    image.format = PNG_FORMAT_RGB;
    // Rows are packed at width × 3 bytes; the libpng simplified writer returns nonzero on success.
    return png_image_write_to_file(&image, path, 0, rgb, LED_CHAIN_WIDTH * 3, nullptr) != 0;
}

void led_chain_sim_register_control(void) {
    static std::once_flag registered;
    // Guarded by a once_flag because both the supply and power-pin entry points call it.
    std::call_once(registered, [] {
        host_control_register("front_picture", "png",
            "the front matrix as its chips show it: \"values\" (72 x 16 pixels, rows top first, blue, green, red, "
            "16 bits each); \"png\" also writes it to that file",
            control_picture, nullptr);
        host_control_register("front_supply", "dropped",
            "the front display supply: \"dropped\" true takes it away, false gives it back", control_supply, nullptr);
    });
}

// The board side of the seam.

void mivo_hal_led_matrix_supply_set(bool on) {
    // The first supply change is also where the control commands appear.
    led_chain_sim_register_control();
    bool dropped;
    {
        Sim* sim = sim_instance();
        std::lock_guard<std::mutex> lock(sim->mutex);
        dropped = sim->state.supply_dropped;
    }
    set_supply(on, dropped);
}

bool mivo_hal_led_matrix_power_pin_read(void) {
    Sim* sim = sim_instance();
    std::lock_guard<std::mutex> lock(sim->mutex);
    return sim->state.powered;
}

void mivo_hal_led_matrix_power_pin_set_callback(MivoHalLedMatrixPowerCallback callback, void* context) {
    led_chain_sim_register_control();
    Sim* sim = sim_instance();
    std::lock_guard<std::mutex> lock(sim->mutex);
    sim->power_callback = callback;
    sim->power_context = context;
}

void mivo_hal_led_matrix_scan_start(MivoHalLedMatrixCallback refresh, void* context) {
    Sim* sim = sim_instance();
    std::lock_guard<std::mutex> lock(sim->mutex);
    sim->refresh_callback = refresh;
    sim->refresh_context = context;
    // Scanning starts only if the supply is powered at this moment.
    sim->state.scanning = sim->state.powered;
}

void mivo_hal_led_matrix_scan_stop(void) {
    Sim* sim = sim_instance();
    std::lock_guard<std::mutex> lock(sim->mutex);
    sim->state.scanning = false;
    sim->refresh_callback = nullptr;
}

bool mivo_hal_led_matrix_transfer(const uint8_t* data, size_t size, MivoHalLedMatrixCallback done, void* context) {
    Sim* sim = sim_instance();
    std::lock_guard<std::mutex> lock(sim->mutex);
    // Refused while a transfer is pending, the bus is stopped or power is off. The data is copied,
    // so the caller may reuse its buffer at once.
    if(sim->pending || !sim->state.bus_running || !sim->state.powered) return false;
    sim->transfer.assign(data, data + size);
    sim->done_callback = done;
    sim->done_context = context;
    sim->pending = true;
    sim->wake.notify_all();
    return true;
}

void mivo_hal_led_matrix_bus_start(void) {
    Sim* sim = sim_instance();
    std::lock_guard<std::mutex> lock(sim->mutex);
    sim->state.bus_running = true;
}

void mivo_hal_led_matrix_bus_stop(void) {
    Sim* sim = sim_instance();
    std::lock_guard<std::mutex> lock(sim->mutex);
    sim->state.bus_running = false;
    sim->pending = false;
    // A transfer already being decoded finds a new generation and is dropped without its done
    // callback.
    sim->bus_generation++;
}
