// Back display service: owns the 160 x 80 grayscale panel behind the keys. The GUI
// hands it 8-bit frames, which it packs to 4 bits per pixel and sends to the panel
// only at the panel's frame-sync edges, so the panel always shows one whole frame.
// Thread "BackDisplaySrv" talks to the panel; any thread may call the functions
// below, which never wait on the panel.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define RECORD_BACK_DISPLAY "back_display"

#define BACK_DISPLAY_WIDTH 160U
#define BACK_DISPLAY_HEIGHT 80U
// As rendered: one byte of luminance per pixel, 0 black, 255 white.
#define BACK_DISPLAY_FRAME_SIZE (BACK_DISPLAY_WIDTH * BACK_DISPLAY_HEIGHT)
// As the panel and screen capture take it: two pixels per byte.
#define BACK_DISPLAY_PACKED_SIZE (BACK_DISPLAY_FRAME_SIZE / 2)
#define BACK_DISPLAY_CONTRAST_DEFAULT 25U

typedef struct BackDisplaySrv BackDisplaySrv;

// Packs a rendered frame: for each pair of pixels the first one's upper four bits
// go to the low nibble and the second one's to the high nibble.
void back_display_pack(const uint8_t frame[BACK_DISPLAY_FRAME_SIZE], uint8_t packed[BACK_DISPLAY_PACKED_SIZE]);

// Packs the frame into the drawing buffer and returns at once; the panel gets the
// newest frame drawn before its next frame-sync edge.
void back_display_draw(BackDisplaySrv* back_display, const uint8_t data[BACK_DISPLAY_FRAME_SIZE]);
uint16_t back_display_get_width(BackDisplaySrv* back_display);
uint16_t back_display_get_height(BackDisplaySrv* back_display);
// The panel's contrast, 0..255.
void back_display_set_contrast(BackDisplaySrv* back_display, uint8_t contrast);
// A counted request: true adds a sleep holder, false removes one; the panel sleeps
// while any holder remains. Removing with no holder left is logged and ignored.
void back_display_sleep_mode(BackDisplaySrv* back_display, bool sleep);

// Service entry; never returns.
int32_t back_display_srv(void* p);
