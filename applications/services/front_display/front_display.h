// Front display service: owns the 72 x 16 LED matrix. Keeps the last frame, applies
// the brightness through the driver's gamma table, fades the picture out and in on
// blanking, and follows the display supply. Thread "FrontDisplaySrv" does all of it;
// any other thread may call the functions below through the record "front_display".
#pragma once

#include <stdbool.h>
#include <stdint.h>

#define RECORD_FRONT_DISPLAY "front_display"

typedef struct FrontDisplay FrontDisplay;

// Hands over a frame (72 x 16 pixels, rows top first, bytes blue, green, red:
// 3456 bytes) and returns once the service has copied it, or dropped it because the
// display is blanked. Never from the service's own thread.
void front_display_draw(FrontDisplay* display, const uint8_t* frame_buffer);
// These post and return at once; when several arrive before the service gets to
// them, the newest counts. Brightness is in percent (above 100 counts as 100).
void front_display_set_brightness(FrontDisplay* display, uint8_t brightness);
// Blanking fades the picture out over about 200 ms and drops frames until
// unblanked; unblanking fades the last picture back in.
void front_display_set_blanked(FrontDisplay* display, bool is_blanked);
// Switch the display's supply and chain on (the stored frame is shown again) or off
// (frames are kept but not sent). The supply's own power pin has the same effect.
void front_display_power_on(FrontDisplay* display);
void front_display_power_off(FrontDisplay* display);

// Service entry; never returns.
int32_t front_display_srv(void* p);
