// MivoRequest: one request/answer between a caller thread and a service thread.
// The caller allocates it, hands it to the service with its message and waits with
// a bound; the service takes it, fills the answer through the message and completes
// it. Any thread but the service's own may call; the service calls take/complete.
//
// The caller's answer storage may live in its stack frame: the service writes it
// only between a successful take and complete, and a caller that times out either
// withdraws the request before it was taken (the service then skips it) or waits
// for the completion of the one the service is already running. The block itself is
// shared and freed by whichever side lets go last, so a late take is harmless.
#pragma once

#include "mivo/core/base.h"
#include "mivo/core/message_queue.h"
#include "mivo/core/thread.h"

typedef struct MivoRequest MivoRequest;

// Caller side. `service_thread` is the thread that answers; a request from that
// thread would wait on itself, so it is a fatal check.
MivoRequest* mivo_request_alloc(MivoThreadId service_thread);
// Waits up to `timeout_ms` for the completion and lets go of the request.
// MivoStatusOk: the service completed it. MivoStatusErrorTimeout: the service never
// took it and never will.
MivoStatus mivo_request_wait(MivoRequest* request, uint32_t timeout_ms);
// Puts `message` (which carries `request`) into `queue` and waits; one bound covers
// both. A message that found no room in time is never delivered.
MivoStatus mivo_request_post_and_wait(
    MivoRequest* request, MivoMessageQueue* queue, const void* message, uint32_t timeout_ms);
// Lets go of a request that never reached the service.
void mivo_request_discard(MivoRequest* request);

// Service side. False when the caller already gave up: the request is gone and the
// message's answer storage must not be touched; otherwise answer, then complete.
bool mivo_request_take(MivoRequest* request);
void mivo_request_complete(MivoRequest* request);
