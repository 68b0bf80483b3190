// The board's control socket: line-delimited JSON on the Unix socket
// "<state>/board.sock". Each request is one object with a "cmd" field; the handler
// registered for that command answers with one JSON object. Simulated devices
// register their commands at start; the front panel and the system tests drive the
// board only through here. Handlers run on the control thread.
#pragma once

#include <cjson/cJSON.h>

// Fills `reply` (an empty object) and returns true, or returns false with an
// "error" text in `reply`.
typedef bool (*HostControlHandler)(const cJSON* request, cJSON* reply, void* context);

void host_control_register(const char* command, HostControlHandler handler, void* context);
// Starts the listener when there is a state directory; idempotent.
void host_control_start(void);
