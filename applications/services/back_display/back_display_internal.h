// Inside the back display service: the object and its loop, so tests can run the
// service on the test clock and stop it.
#pragma once

#include "back_display/back_display.h"

// Brings the panel up and sends the contrast; the loop runs in back_display_run.
BackDisplaySrv* back_display_alloc(void);
void back_display_run(BackDisplaySrv* back_display);
void back_display_stop(BackDisplaySrv* back_display); // any thread
// Detaches from the frame-sync line; the loop must have ended.
void back_display_free(BackDisplaySrv* back_display);
uint32_t back_display_get_sleep_holders(BackDisplaySrv* back_display);
