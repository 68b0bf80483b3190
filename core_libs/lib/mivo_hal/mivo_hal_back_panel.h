// Wires to the back display's panel controller: its own supply switch, the SPI bus
// with the data/command line, and the frame-sync line. One implementation per
// target. Only the back display service drives them.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

void back_panel_set_supply(bool on);
// Bytes sent with the data/command line low: command bytes and their arguments.
void back_panel_write_command(const uint8_t* bytes, size_t size);
// Bytes sent with the data/command line high: display memory.
void back_panel_write_data(const uint8_t* bytes, size_t size);

// Rising edge of the frame-sync line, once per panel refresh. The callback runs in
// interrupt context: it may only set a flag or raise an event. Null detaches.
typedef void (*BackPanelFrameSyncCallback)(void* context);
void back_panel_set_frame_sync_callback(BackPanelFrameSyncCallback callback, void* context);
