// Inside the input service: the object without the link, so tests can feed
// co-processor messages and drive the loop themselves.
#pragma once

#include <stddef.h>

#include "input/input.h"

Input* input_alloc(void);
// Runs the loop until input_stop (tests only; the device never stops).
void input_run(Input* input);
void input_stop(Input* input); // any thread
void input_free(Input* input);

MivoPubSub* input_get_event_pubsub(Input* input);

// One co-processor message; on the link's receive thread. A malformed message is
// refused with a log line; returns whether it was taken.
bool input_on_intercom_rx(Input* input, const uint8_t* data, size_t size);
