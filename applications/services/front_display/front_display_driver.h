// Driver of the front matrix's LED driver chain: the gamma and slot-order tables,
// the two-lane encoding of frames and register writes, and the hardware sequence
// (register writes, start frames, Vsync words) over mivo_hal_led_matrix. Owned by
// the front display service: its thread calls the driver; the driver's own timer
// and the hardware's interrupts share its fields under the kernel lock.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define FRONT_DISPLAY_WIDTH 72
#define FRONT_DISPLAY_HEIGHT 16
#define FRONT_DISPLAY_FRAME_SIZE (FRONT_DISPLAY_WIDTH * FRONT_DISPLAY_HEIGHT * 3)
#define FRONT_DISPLAY_SLOTS 1152
#define FRONT_DISPLAY_TRANSFERS (FRONT_DISPLAY_SLOTS / 3)
#define FRONT_DISPLAY_WORD_SIZE 4
// Nine words of four bytes per transfer of three slots.
#define FRONT_DISPLAY_SPI_BUF_SIZE (FRONT_DISPLAY_TRANSFERS * 9 * FRONT_DISPLAY_WORD_SIZE)
#define FRONT_DISPLAY_REGISTER_WRITE_SIZE (10 * FRONT_DISPLAY_WORD_SIZE)
// Cfg1 to Cfg4, then EnOp.
#define FRONT_DISPLAY_START_SEQUENCE_SIZE (4 * FRONT_DISPLAY_REGISTER_WRITE_SIZE + FRONT_DISPLAY_WORD_SIZE)
// Start frames go out until the row scan has refreshed this often.
#define FRONT_DISPLAY_START_REFRESHES 10
#define FRONT_DISPLAY_START_FRAME_PERIOD_MS 5

// A command is the number of clocks the latch lane stays high at a word's end.
typedef enum {
    LedDriverCmdDataLatch = 1,
    LedDriverCmdWriteCfg5Dbg = 2,
    LedDriverCmdVsync = 3,
    LedDriverCmdWriteCfg1 = 4,
    LedDriverCmdReadCfg1 = 5,
    LedDriverCmdWriteCfg2 = 6,
    LedDriverCmdReadCfg2 = 7,
    LedDriverCmdWriteCfg3 = 8,
    LedDriverCmdReadCfg3 = 9,
    LedDriverCmdWriteCfg4 = 10,
    LedDriverCmdReadCfg4 = 11,
    LedDriverCmdEnOp = 12,
    LedDriverCmdDisOp = 13,
    LedDriverCmdPreactive = 14,
    LedDriverCmdMbist = 15,
} LedDriverCmd;

// Table of 16-bit light values per 8-bit channel value at `brightness` percent
// (above 100 counts as 100).
void front_display_gamma_fill(uint16_t gamma_lut[256], uint8_t brightness);
// For each slot of the chain, the byte offset of its pixel in a frame.
void front_display_index_fill(uint16_t index_lut[FRONT_DISPLAY_SLOTS]);
// One 16-bit word with the latch lane high for its last `latch_clocks` clocks.
void front_display_encode_word(uint8_t out[FRONT_DISPLAY_WORD_SIZE], uint16_t data, uint8_t latch_clocks);
void front_display_encode_frame(uint8_t out[FRONT_DISPLAY_SPI_BUF_SIZE], const uint16_t gamma_lut[256],
    const uint16_t index_lut[FRONT_DISPLAY_SLOTS], const uint8_t frame[FRONT_DISPLAY_FRAME_SIZE]);
// Preactive, then the three values for the chain (third first) three times, the
// last word carrying `command`.
void front_display_encode_register_write(
    uint8_t out[FRONT_DISPLAY_REGISTER_WRITE_SIZE], LedDriverCmd command, const uint16_t values[3]);
// The configuration the chain is brought up with.
void front_display_encode_start_sequence(uint8_t out[FRONT_DISPLAY_START_SEQUENCE_SIZE]);

typedef struct FrontDisplayDriver FrontDisplayDriver;
// Runs in interrupt context once a frame has gone out, or once the start frames end
// and the chain takes frames.
typedef void (*FrontDisplayLoadDoneCallback)(void* context);

FrontDisplayDriver* front_display_driver_alloc(void);
void front_display_driver_free(FrontDisplayDriver* driver);
void front_display_driver_set_load_done_callback(
    FrontDisplayDriver* driver, FrontDisplayLoadDoneCallback callback, void* context);
void front_display_driver_set_brightness(FrontDisplayDriver* driver, uint8_t brightness);
// Starts the bus and writes the chain's registers; false when the chain took none.
bool front_display_driver_init(FrontDisplayDriver* driver, uint8_t brightness);
// Starts the row scan and the start frames.
void front_display_driver_start(FrontDisplayDriver* driver);
void front_display_driver_stop(FrontDisplayDriver* driver);
// Encodes and sends a frame. False while start frames or another transfer run, or
// when the bus refused; the load-done callback then tells when to try again.
bool front_display_driver_send(FrontDisplayDriver* driver, const uint8_t frame[FRONT_DISPLAY_FRAME_SIZE]);
