// MivoEventLoop: the single-threaded dispatcher that services and applications run
// on. All callbacks run in the owning thread, one at a time. Other threads never call
// into a loop except mivo_event_loop_stop and mivo_event_loop_set_custom_event; they
// act on the watched objects, which notify the loop through their links.
#pragma once

#include <stdbool.h>

#include "mivo/core/base.h"
#include "mivo/core/event_flag.h"
#include "mivo/core/event_loop_link.h"
#include "mivo/core/message_queue.h"
#include "mivo/core/semaphore.h"
#include "mivo/core/stream_buffer.h"

// Declares the single-threaded event loop. A loop object dispatches callbacks for subscribed
// message queues, stream buffers, semaphores and event flags, and also runs one-shot and periodic
// timers, a recurring tick, pended callbacks and a custom-event bitmask. An object is subscribed
// with In or Out, optionally combined with the Edge and Once flags, and stays subscribed until it
// is unsubscribed. Timers are allocated against a loop and then controlled through their own
// handle. mivo_event_loop_run blocks in the calling thread until mivo_event_loop_stop ends it.
typedef struct MivoEventLoop MivoEventLoop;
typedef struct MivoEventLoopTimer MivoEventLoopTimer;

typedef enum {
    MivoEventLoopStateStopped = 0,
    MivoEventLoopStateRunning = 1,
} MivoEventLoopState;

typedef enum {
    MivoEventLoopTimerTypeOnce = 0,
    MivoEventLoopTimerTypePeriodic = 1,
} MivoEventLoopTimerType;

typedef void (*MivoEventLoopEventCallback)(void* object, void* context);
typedef void (*MivoEventLoopTimerCallback)(void* context);
typedef void (*MivoEventLoopTickCallback)(void* context);
typedef void (*MivoEventLoopPendingCallback)(void* context);
// Receives the bits set since the last dispatch, ORed together; the tests expect bits 1 and 4 set
// before a run to arrive as 5 in one call.
typedef void (*MivoEventLoopCustomCallback)(uint32_t events, void* context);

MivoEventLoop* mivo_event_loop_alloc(void);
void mivo_event_loop_free(MivoEventLoop* loop);
// The tests expect a stop issued before run to make that run return without dispatching; work
// already pending is then dispatched by the next run.
void mivo_event_loop_run(MivoEventLoop* loop);
void mivo_event_loop_stop(MivoEventLoop* loop);
MivoEventLoopState mivo_event_loop_get_state(MivoEventLoop* loop);

// Subscribing an object that is already subscribed, in either direction, fails a mivo_check.
void mivo_event_loop_subscribe_message_queue(MivoEventLoop* loop, MivoMessageQueue* queue, MivoEventLoopEvent event,
    MivoEventLoopEventCallback callback, void* context);
void mivo_event_loop_subscribe_stream_buffer(MivoEventLoop* loop, MivoStreamBuffer* buffer, MivoEventLoopEvent event,
    MivoEventLoopEventCallback callback, void* context);
void mivo_event_loop_subscribe_semaphore(MivoEventLoop* loop, MivoSemaphore* semaphore, MivoEventLoopEvent event,
    MivoEventLoopEventCallback callback, void* context);
void mivo_event_loop_subscribe_event_flag(MivoEventLoop* loop, MivoEventFlag* flag, MivoEventLoopEvent event,
    MivoEventLoopEventCallback callback, void* context);
// May be called from inside the object's own callback; the object can then be freed at once.
void mivo_event_loop_unsubscribe(MivoEventLoop* loop, void* object);
bool mivo_event_loop_is_subscribed(MivoEventLoop* loop, void* object);

void mivo_event_loop_pend_callback(MivoEventLoop* loop, MivoEventLoopPendingCallback callback, void* context);
// Missed ticks are not merged: the tests expect each one to be delivered, on consecutive loop
// iterations.
void mivo_event_loop_tick_set(
    MivoEventLoop* loop, uint32_t interval, MivoEventLoopTickCallback callback, void* context);
void mivo_event_loop_set_custom_event_callback(
    MivoEventLoop* loop, MivoEventLoopCustomCallback callback, void* context);
void mivo_event_loop_set_custom_event(MivoEventLoop* loop, uint32_t events);

MivoEventLoopTimer* mivo_event_loop_timer_alloc(
    MivoEventLoop* loop, MivoEventLoopTimerCallback callback, MivoEventLoopTimerType type, void* context);
void mivo_event_loop_timer_free(MivoEventLoopTimer* timer);
// A periodic timer started with interval 0 fails a mivo_check.
void mivo_event_loop_timer_start(MivoEventLoopTimer* timer, uint32_t interval);
void mivo_event_loop_timer_restart(MivoEventLoopTimer* timer);
void mivo_event_loop_timer_stop(MivoEventLoopTimer* timer);
uint32_t mivo_event_loop_timer_get_remaining_time(const MivoEventLoopTimer* timer);
uint32_t mivo_event_loop_timer_get_interval(const MivoEventLoopTimer* timer);
// Counts a start that the loop has not processed yet as running.
bool mivo_event_loop_timer_is_running(const MivoEventLoopTimer* timer);
