// The board's control socket: line-delimited JSON on the Unix socket
// "<state>/board.sock". Each request is one object with a "cmd" field; the handler
// registered for that command answers with one JSON object. Simulated devices
// register their commands, with the fields each takes, at start; the front panel
// and the system tests drive the board only through here. Fields a command does not
// list are refused before its handler runs, and {"cmd":"help"} lists every command.
// Handlers run on the clients' threads, one client at a time per thread.
#pragma once

#include <cjson/cJSON.h>

// Fills `reply` (an empty object) and returns true, or returns false with an
// "error" text in `reply`.
typedef bool (*HostControlHandler)(const cJSON* request, cJSON* reply, void* context);

// `fields`: the fields the command takes besides "cmd", separated by spaces ("" for
// none); `help`: one line for the help answer. Both are kept, not copied.
void host_control_register(
    const char* command, const char* fields, const char* help, HostControlHandler handler, void* context);
// Starts the listener when there is a state directory; idempotent.
void host_control_start(void);

typedef enum {
    HostControlNumberWhole, // an integer: 2.5 is refused, not truncated
    HostControlNumberAny,
} HostControlNumber;

// An optional number field within [min, max]. Absent: true with *present false.
// Present and wrong: false with an "error" naming the field and its range.
bool host_control_number(const cJSON* request, const char* name, double min, double max, HostControlNumber kind,
    bool* present, double* value, cJSON* reply);
