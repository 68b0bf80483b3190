// The slot inside every watchable primitive through which one event loop can watch
// it for In (readable) and one for Out (writable). Touched only under the kernel lock.
#pragma once

typedef struct MivoEventLoopItem MivoEventLoopItem;

typedef struct {
    MivoEventLoopItem* item_in;
    MivoEventLoopItem* item_out;
} MivoEventLoopLink;

typedef enum {
    MivoEventLoopEventIn = 1,
    MivoEventLoopEventOut = 2,
    MivoEventLoopEventFlagEdge = 4,
    MivoEventLoopEventFlagOnce = 8,
    MivoEventLoopEventMask = 3,
    MivoEventLoopEventFlagMask = (int)0xFFFFFFFC,
} MivoEventLoopEvent;

// Called by the primitives after every successful operation, from any context.
void mivo_event_loop_link_notify(MivoEventLoopLink* link, MivoEventLoopEvent event);
