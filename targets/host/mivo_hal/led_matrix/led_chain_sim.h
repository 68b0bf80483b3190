// Simulated front matrix: the display supply and its power-good pin, the row scan,
// and the chain of nine LED driver chips behind the two-lane bus. The chain decodes
// the bus bytes clock by clock into 16-bit words and the commands their latch
// clocks give, keeps the chips' registers, and turns each data latch into three of
// the 1152 pixel slots of a 72 x 16 picture of 16-bit blue, green and red values.
// Transfers end on a DMA thread and refreshes come from a scan thread, both as
// simulated interrupts. Any thread; the model is guarded by its own lock, which is
// never held while a firmware callback runs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cjson/cJSON.h>

#define LED_CHAIN_WIDTH 72
#define LED_CHAIN_HEIGHT 16
#define LED_CHAIN_CHIPS 9
#define LED_CHAIN_SLOTS 1152

// Latch clocks at the end of a word, as the chips read them.
typedef enum {
    LedChainCommandData = 0, // no latch clocks: the word only shifts on
    LedChainCommandDataLatch = 1,
    LedChainCommandWriteCfg5Dbg = 2,
    LedChainCommandVsync = 3,
    LedChainCommandWriteCfg1 = 4,
    LedChainCommandReadCfg1 = 5,
    LedChainCommandWriteCfg2 = 6,
    LedChainCommandReadCfg2 = 7,
    LedChainCommandWriteCfg3 = 8,
    LedChainCommandReadCfg3 = 9,
    LedChainCommandWriteCfg4 = 10,
    LedChainCommandReadCfg4 = 11,
    LedChainCommandEnOp = 12,
    LedChainCommandDisOp = 13,
    LedChainCommandPreactive = 14,
    LedChainCommandMbist = 15,
} LedChainCommand;

typedef struct {
    uint16_t data;
    uint8_t latch_clocks; // LedChainCommand
} LedChainWord;

// Decodes whole words (four bytes each); false when the size is not whole words or
// a word's latch clocks are not one run at its end. `words` takes size / 4 entries.
bool led_chain_decode(const uint8_t* data, size_t size, LedChainWord* words);

typedef struct {
    bool supply_enabled; // the firmware's enable pin
    bool supply_dropped; // the world took the supply away
    bool powered;        // the power-good pin
    bool scanning;
    bool bus_running;
    bool operating; // the chips got EnOp since they were powered
    uint32_t refreshes;
    uint32_t transfers;
    uint32_t vsyncs;
    uint32_t data_latches;
    uint32_t frames;       // full pictures latched (384 data latches from the first slot)
    uint32_t black_frames; // of those, how many were all black
    uint32_t bad_words;
    uint16_t cfg[4][LED_CHAIN_CHIPS]; // Cfg1..Cfg4 of each chip, nearest chip first
} LedChainState;

// Back to power-on: supply off, registers cleared, picture black, counters zero,
// transfers and refreshes automatic.
void led_chain_sim_reset(void);
void led_chain_sim_get_state(LedChainState* state);
// The picture as the chips show it: rows top first, blue, green, red per pixel.
void led_chain_sim_get_picture(uint16_t picture[LED_CHAIN_HEIGHT][LED_CHAIN_WIDTH][3]);
// Takes the supply away (true) or gives it back; the power-good pin follows.
void led_chain_sim_set_supply_dropped(bool dropped);
// Held transfers wait (and their interrupt with them) until released; tests use this
// to draw while a transfer runs.
void led_chain_sim_hold_transfers(bool hold);
// True when a transfer was handed over and has not ended, its end interrupt included.
bool led_chain_sim_transfer_pending(void);
// Automatic refreshes come every few milliseconds while the scan runs; tests turn
// them off and raise each one with led_chain_sim_refresh (false when not scanning).
void led_chain_sim_set_auto_refresh(bool automatic);
bool led_chain_sim_refresh(void);
// Writes the picture as a 16-bit RGB PNG; false when the file cannot be written.
bool led_chain_sim_write_png(const char* path);

// Board control commands "front_picture" and "front_supply"; registered once.
void led_chain_sim_register_control(void);
