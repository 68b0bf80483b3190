// Simulated back panel controller: a 4-bit grayscale controller with display memory
// of 80 byte columns by 160 rows, of which the panel shows the first 80 rows (160 x
// 80 pixels; each byte holds two pixels, the left one in the low nibble). It takes
// the command stream of the bus binding (back_panel_host.cpp): column window 0x21,
// row window 0x22, contrast 0x81, multiplex 0xA8, normal/entire-on 0xA4/0xA5,
// display off/on 0xAE/0xAF. Frame-sync edges come from a ticker at about 60 Hz in
// the firmware program, or one at a time from tests. Any thread; the model is
// guarded by its own lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cjson/cJSON.h>

#define BACK_PANEL_SIM_WIDTH 160
#define BACK_PANEL_SIM_HEIGHT 80

typedef struct {
    bool powered;
    bool display_on;
    uint8_t contrast;
    uint32_t data_writes;      // data transfers since power-on of the model
    uint32_t frame_syncs;      // edges raised
    uint32_t unknown_commands; // bytes the controller did not understand
} BackPanelSimState;

// Back to power-on: supply off, memory black, counters at 0.
void back_panel_sim_reset(void);
void back_panel_sim_get_state(BackPanelSimState* state);
// The picture as shown: 160 x 80 values 0..15, row by row. All 0 while the panel
// is off or unpowered.
void back_panel_sim_get_picture(uint8_t picture[BACK_PANEL_SIM_WIDTH * BACK_PANEL_SIM_HEIGHT]);
// One frame-sync edge, as the interrupt would raise it (nothing while unpowered).
void back_panel_sim_frame_sync(void);

// The firmware program's board: the control commands and the 60 Hz ticker.
void back_panel_sim_start(void);
// Board control command "back_display"; registered once by back_panel_sim_start.
bool back_panel_sim_control(const cJSON* request, cJSON* reply, void* context);

// Bus side, used by back_panel_host.cpp.
void back_panel_sim_supply(bool on);
void back_panel_sim_command(const uint8_t* bytes, size_t size);
void back_panel_sim_data(const uint8_t* bytes, size_t size);
typedef void (*BackPanelSimFrameSync)(void* context);
void back_panel_sim_set_frame_sync(BackPanelSimFrameSync callback, void* context);
