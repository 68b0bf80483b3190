#include "front_display/front_display_driver.h"

#include <math.h>
#include <string.h>

#include "mivo/core/core.h"
#include "mivo_hal/mivo_hal_led_matrix.h"

#define TAG "FrontDisplayDrv"

namespace {

// A nibble's four data clocks on lane 0 (the even bits), highest clock first.
constexpr uint8_t kNibbleToLanes[16] = {
    0x00, 0x01, 0x04, 0x05, 0x10, 0x11, 0x14, 0x15, 0x40, 0x41, 0x44, 0x45, 0x50, 0x51, 0x54, 0x55};
// The register writes at bring-up wait this long for the bus; it takes microseconds.
constexpr uint32_t kInitTransferTimeoutMs = 1000;
constexpr double kGammaExponent = 1.0 / 0.35;

} // namespace

struct FrontDisplayDriver {
    uint8_t spi_buf[FRONT_DISPLAY_SPI_BUF_SIZE]; // owned by whoever set `busy`
    uint16_t gamma_lut[256];                     // service thread only
    uint16_t index_lut[FRONT_DISPLAY_SLOTS];
    uint8_t vsync_word[FRONT_DISPLAY_WORD_SIZE];
    MivoTimer* start_frame_timer;
    MivoSemaphore* init_done;
    FrontDisplayLoadDoneCallback load_done_callback;
    void* load_done_context;
    // Under the kernel lock: the service thread, the start-frame timer and the
    // hardware's interrupts all touch these.
    bool running;
    bool starting;           // start frames go out until enough refreshes
    bool busy;               // a transfer is on the bus
    uint32_t vsyncs_pending; // one per refresh, sent as the bus frees up
    uint32_t refresh_count;
    uint32_t vsync_count;
};

void front_display_gamma_fill(uint16_t gamma_lut[256], uint8_t brightness) {
    uint32_t scale = (uint32_t)(brightness > 100 ? 100 : brightness) * 65535U / 100U;
    for(uint32_t i = 0; i < 256; i++) {
        gamma_lut[i] = (uint16_t)((double)scale * pow((double)i / 255.0, kGammaExponent));
    }
}

void front_display_index_fill(uint16_t index_lut[FRONT_DISPLAY_SLOTS]) {
    for(uint32_t t = 0; t < FRONT_DISPLAY_SLOTS; t++) {
        uint32_t r = (t / 3) % 16;
        uint32_t y = r < 8 ? 15 - r : r - 8;
        uint32_t x = t / 48 + 48 - 24 * (t % 3);
        index_lut[t] = (uint16_t)((y * FRONT_DISPLAY_WIDTH + x) * 3);
    }
}

void front_display_encode_word(uint8_t out[FRONT_DISPLAY_WORD_SIZE], uint16_t data, uint8_t latch_clocks) {
    // Latch lane (odd bits) high for the last `latch_clocks` of the 16 clocks.
    uint32_t latch = latch_clocks >= 16 ? 0xFFFFU : (1U << latch_clocks) - 1U;
    for(uint32_t b = 0; b < 4; b++) {
        uint32_t shift = 12 - 4 * b;
        out[b] = (uint8_t)(kNibbleToLanes[(data >> shift) & 0xF] | (kNibbleToLanes[(latch >> shift) & 0xF] << 1));
    }
}

void front_display_encode_frame(uint8_t out[FRONT_DISPLAY_SPI_BUF_SIZE], const uint16_t gamma_lut[256],
    const uint16_t index_lut[FRONT_DISPLAY_SLOTS], const uint8_t frame[FRONT_DISPLAY_FRAME_SIZE]) {
    uint8_t* word = out;
    for(uint32_t t = 0; t < FRONT_DISPLAY_SLOTS; t++) {
        const uint8_t* pixel = frame + index_lut[t];
        bool last_slot_of_transfer = t % 3 == 2;
        for(uint32_t c = 0; c < 3; c++) {
            uint8_t value = pixel[c];
            uint16_t light = value == 0 ? 0 : gamma_lut[value];
            front_display_encode_word(word, light, last_slot_of_transfer && c == 2 ? LedDriverCmdDataLatch : 0);
            word += FRONT_DISPLAY_WORD_SIZE;
        }
    }
}

void front_display_encode_register_write(
    uint8_t out[FRONT_DISPLAY_REGISTER_WRITE_SIZE], LedDriverCmd command, const uint16_t values[3]) {
    front_display_encode_word(out, 0, LedDriverCmdPreactive);
    uint8_t* word = out + FRONT_DISPLAY_WORD_SIZE;
    for(uint32_t group = 0; group < 3; group++) {
        for(uint32_t i = 0; i < 3; i++) {
            bool last = group == 2 && i == 2;
            front_display_encode_word(word, values[2 - i], last ? (uint8_t)command : 0);
            word += FRONT_DISPLAY_WORD_SIZE;
        }
    }
}

void front_display_encode_start_sequence(uint8_t out[FRONT_DISPLAY_START_SEQUENCE_SIZE]) {
    // Cfg1: 24 scan lines, data mapping on. Cfg2: current gain and blanking per
    // colour group. Cfg3 and Cfg4 as the chain's maker gives them.
    static const struct {
        LedDriverCmd command;
        uint16_t values[3];
    } kWrites[] = {
        {LedDriverCmdWriteCfg1, {0x1730, 0x1730, 0x1730}},
        {LedDriverCmdWriteCfg2, {0x7FFF, 0x73FF, 0x5FFF}},
        {LedDriverCmdWriteCfg3, {0x41F7, 0x41F7, 0x41F7}},
        {LedDriverCmdWriteCfg4, {0x4001, 0x4001, 0x4001}},
    };
    for(const auto& write : kWrites) {
        front_display_encode_register_write(out, write.command, write.values);
        out += FRONT_DISPLAY_REGISTER_WRITE_SIZE;
    }
    front_display_encode_word(out, 0, LedDriverCmdEnOp);
}

namespace {

void on_init_done(void* context) {
    mivo_semaphore_release(((FrontDisplayDriver*)context)->init_done);
}

void on_transfer_done(void* context);

// Kernel lock held. Starts the Vsync a refresh asked for, or the black start frame.
bool start_next_locked(FrontDisplayDriver* driver, bool start_frame) {
    if(driver->busy || !driver->running) return false;
    const uint8_t* data;
    size_t size;
    if(driver->vsyncs_pending > 0) {
        driver->vsyncs_pending--;
        data = driver->vsync_word;
        size = FRONT_DISPLAY_WORD_SIZE;
    } else if(start_frame && driver->starting) {
        data = driver->spi_buf;
        size = FRONT_DISPLAY_SPI_BUF_SIZE;
    } else {
        return false;
    }
    driver->busy = mivo_hal_led_matrix_transfer(data, size, on_transfer_done, driver);
    return driver->busy;
}

void notify_ready(FrontDisplayDriver* driver) {
    if(driver->load_done_callback) driver->load_done_callback(driver->load_done_context);
}

// Interrupt: the bus is free again.
void on_transfer_done(void* context) {
    FrontDisplayDriver* driver = (FrontDisplayDriver*)context;
    MIVO_CRITICAL_ENTER();
    driver->busy = false;
    bool next = start_next_locked(driver, false);
    bool ready = !next && driver->running && !driver->starting;
    MIVO_CRITICAL_EXIT();
    if(ready) notify_ready(driver);
}

// Interrupt: the row scan went over every row once.
void on_refresh(void* context) {
    FrontDisplayDriver* driver = (FrontDisplayDriver*)context;
    MIVO_CRITICAL_ENTER();
    driver->refresh_count++;
    if(driver->vsync_count < FRONT_DISPLAY_START_REFRESHES) {
        driver->vsync_count++;
        driver->vsyncs_pending++;
        start_next_locked(driver, false);
    }
    bool ready = false;
    if(driver->starting && driver->refresh_count >= FRONT_DISPLAY_START_REFRESHES) {
        driver->starting = false;
        ready = !driver->busy; // otherwise the end of the running transfer tells
    }
    MIVO_CRITICAL_EXIT();
    if(ready) notify_ready(driver);
}

// Timer thread: another black frame while the chain starts up.
void on_start_frame_timer(void* context) {
    FrontDisplayDriver* driver = (FrontDisplayDriver*)context;
    MIVO_CRITICAL_ENTER();
    bool starting = driver->starting && driver->running;
    if(starting) start_next_locked(driver, true);
    MIVO_CRITICAL_EXIT();
    if(!starting) mivo_timer_stop(driver->start_frame_timer);
}

// The bus was ours but refused the transfer: a Vsync that waited may go now.
void release_bus(FrontDisplayDriver* driver) {
    MIVO_CRITICAL_ENTER();
    driver->busy = false;
    start_next_locked(driver, false);
    MIVO_CRITICAL_EXIT();
}

} // namespace

FrontDisplayDriver* front_display_driver_alloc(void) {
    FrontDisplayDriver* driver = (FrontDisplayDriver*)mivo_malloc(sizeof(FrontDisplayDriver));
    memset(driver, 0, sizeof(*driver));
    front_display_index_fill(driver->index_lut);
    front_display_gamma_fill(driver->gamma_lut, 100);
    front_display_encode_word(driver->vsync_word, 0, LedDriverCmdVsync);
    driver->start_frame_timer = mivo_timer_alloc(on_start_frame_timer, MivoTimerTypePeriodic, driver);
    driver->init_done = mivo_semaphore_alloc(1, 0);
    return driver;
}

void front_display_driver_free(FrontDisplayDriver* driver) {
    front_display_driver_stop(driver);
    mivo_timer_free(driver->start_frame_timer);
    mivo_semaphore_free(driver->init_done);
    mivo_free(driver);
}

void front_display_driver_set_load_done_callback(
    FrontDisplayDriver* driver, FrontDisplayLoadDoneCallback callback, void* context) {
    MIVO_CRITICAL_ENTER();
    driver->load_done_callback = callback;
    driver->load_done_context = context;
    MIVO_CRITICAL_EXIT();
}

void front_display_driver_set_brightness(FrontDisplayDriver* driver, uint8_t brightness) {
    front_display_gamma_fill(driver->gamma_lut, brightness);
}

bool front_display_driver_init(FrontDisplayDriver* driver, uint8_t brightness) {
    front_display_driver_set_brightness(driver, brightness);
    mivo_hal_led_matrix_bus_start();
    front_display_encode_start_sequence(driver->spi_buf);
    if(!mivo_hal_led_matrix_transfer(driver->spi_buf, FRONT_DISPLAY_START_SEQUENCE_SIZE, on_init_done, driver)) {
        MIVO_LOG_E(TAG, "Bus refused the register writes");
        mivo_hal_led_matrix_bus_stop();
        return false;
    }
    if(mivo_semaphore_acquire(driver->init_done, kInitTransferTimeoutMs) != MivoStatusOk) {
        MIVO_LOG_E(TAG, "Register writes never ended");
        mivo_hal_led_matrix_bus_stop();
        return false;
    }
    return true;
}

void front_display_driver_start(FrontDisplayDriver* driver) {
    // The black frame is all zero light, only the data latches show.
    static const uint8_t kBlack[FRONT_DISPLAY_FRAME_SIZE] = {};
    front_display_encode_frame(driver->spi_buf, driver->gamma_lut, driver->index_lut, kBlack);
    MIVO_CRITICAL_ENTER();
    driver->running = true;
    driver->starting = true;
    driver->busy = false;
    driver->vsyncs_pending = 0;
    driver->refresh_count = 0;
    driver->vsync_count = 0;
    start_next_locked(driver, true);
    MIVO_CRITICAL_EXIT();
    mivo_hal_led_matrix_scan_start(on_refresh, driver);
    mivo_timer_start(driver->start_frame_timer, mivo_ms_to_ticks(FRONT_DISPLAY_START_FRAME_PERIOD_MS));
}

void front_display_driver_stop(FrontDisplayDriver* driver) {
    mivo_hal_led_matrix_scan_stop();
    mivo_hal_led_matrix_bus_stop();
    mivo_timer_stop(driver->start_frame_timer);
    MIVO_CRITICAL_ENTER();
    driver->running = false;
    driver->starting = false;
    driver->busy = false;
    driver->vsyncs_pending = 0;
    MIVO_CRITICAL_EXIT();
}

bool front_display_driver_send(FrontDisplayDriver* driver, const uint8_t frame[FRONT_DISPLAY_FRAME_SIZE]) {
    MIVO_CRITICAL_ENTER();
    bool free = driver->running && !driver->starting && !driver->busy;
    if(free) driver->busy = true; // the buffer is ours until the transfer ends
    MIVO_CRITICAL_EXIT();
    if(!free) return false;
    front_display_encode_frame(driver->spi_buf, driver->gamma_lut, driver->index_lut, frame);
    bool sent = mivo_hal_led_matrix_transfer(driver->spi_buf, FRONT_DISPLAY_SPI_BUF_SIZE, on_transfer_done, driver);
    if(!sent) release_bus(driver);
    return sent;
}
