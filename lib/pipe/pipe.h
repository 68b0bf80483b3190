// Pipes: a two-way byte channel between two parties (a transport and a shell, a
// test and a command). Each party holds one side; what one side sends the other
// receives. Each side is used by one thread at a time; the two sides may be used by
// two threads at once. Teardown of the two sides is serialised by the pipe's mutex.
#pragma once

#include <stdbool.h>

#include "mivo/core/core.h"

typedef enum {
    PipeRoleAlice = 0,
    PipeRoleBob = 1,
} PipeRole;

typedef enum {
    PipeStateOpen = 0,
    PipeStateBroken = 1,
} PipeState;

typedef struct PipeSide PipeSide;

typedef struct {
    PipeSide* alices_side;
    PipeSide* bobs_side;
} PipeSideBundle;

typedef struct {
    size_t capacity;
    size_t trigger_level;
} PipeSideReceiveSettings;

typedef void (*PipeSideDataArrivedCallback)(PipeSide* pipe, void* context);
typedef void (*PipeSideSpaceFreedCallback)(PipeSide* pipe, void* context);
typedef void (*PipeSideBrokenCallback)(PipeSide* pipe, void* context);
typedef void (*PipeSidePeerActivityCallback)(void* context);

PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level);
PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob);

// The side must be detached from any event loop. The other side sees the pipe
// broken at once; the last side to go frees everything.
void pipe_free(PipeSide* pipe);
// Breaks the pipe for both sides without freeing anything.
void pipe_close(PipeSide* pipe);

// For a side polled without blocking (a transport's poll loop): `callback` runs on
// the other side's thread each time that side moves bytes, closes the pipe or is
// freed, under the pipe's mutex, so it must only note and wake. Set it before the
// other side is in use; null removes it, and freeing this side removes it too.
void pipe_set_peer_activity_callback(PipeSide* pipe, PipeSidePeerActivityCallback callback, void* context);
// True once the other side was freed, not merely closed: its owner is done with it.
bool pipe_peer_freed(PipeSide* pipe);

PipeRole pipe_role(PipeSide* pipe);
PipeState pipe_state(PipeSide* pipe);
size_t pipe_bytes_available(PipeSide* pipe);
size_t pipe_spaces_available(PipeSide* pipe);

// Move all bytes, each wait bounded by the state check period; stop early only when
// a wait moved nothing and the pipe is broken. Return the bytes moved.
size_t pipe_send(PipeSide* pipe, const void* data, size_t length);
size_t pipe_receive(PipeSide* pipe, void* data, size_t length);

// Bounded variants for callers that must not hang on a peer that stopped reading or
// writing: move what fits (send) or what is waiting (receive) within `timeout`
// milliseconds; a broken pipe ends the wait early. Time-out 0 never blocks.
size_t pipe_send_timeout(PipeSide* pipe, const void* data, size_t length, uint32_t timeout);
size_t pipe_receive_timeout(PipeSide* pipe, void* data, size_t length, uint32_t timeout);

// The calling thread's stdout goes to pipe_send and its stdin reads what is waiting
// on this side (bounded by the reader's time-out and by the pipe breaking).
void pipe_install_as_stdio(PipeSide* pipe);

void pipe_attach_to_event_loop(PipeSide* pipe, MivoEventLoop* loop);
// Removes every subscription of the side.
void pipe_detach_from_event_loop(PipeSide* pipe);
void pipe_set_callback_context(PipeSide* pipe, void* context);
// Each takes the callback (null removes it) and extra event-loop flags such as
// MivoEventLoopEventFlagEdge. The side must be attached.
void pipe_set_data_arrived_callback(PipeSide* pipe, PipeSideDataArrivedCallback callback, MivoEventLoopEvent flags);
void pipe_set_space_freed_callback(PipeSide* pipe, PipeSideSpaceFreedCallback callback, MivoEventLoopEvent flags);
void pipe_set_broken_callback(PipeSide* pipe, PipeSideBrokenCallback callback, MivoEventLoopEvent flags);
