// How an event loop reads a watchable object: its link slot and whether it is
// currently readable (In) or writable (Out). Private to the core runtime.
#pragma once

#include <stdbool.h>

#include "mivo/core/event_loop_link.h"

typedef struct {
    MivoEventLoopLink* (*get_link)(void* object);
    // Called with the kernel lock held.
    bool (*get_level)(void* object, MivoEventLoopEvent event);
} MivoEventLoopContract;

extern const MivoEventLoopContract mivo_message_queue_contract;
extern const MivoEventLoopContract mivo_semaphore_contract;
extern const MivoEventLoopContract mivo_stream_buffer_contract;
extern const MivoEventLoopContract mivo_event_flag_contract;
