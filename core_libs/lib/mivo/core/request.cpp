/*
 * A request is shared by a caller and a service thread through an atomic state and a holder count
 * that starts at 2. The service moves the state from Posted to Taken to Done, while a caller that
 * times out moves it from Posted to Withdrawn. Compare-exchange on Posted settles the race, so
 * only one of take and withdraw wins. Each side drops one hold when it is finished, and the last
 * drop frees the semaphore and the block. Discard skips the count and frees directly, for a
 * request that never reached a queue.
 */
#include "mivo/core/request.h"

#include <atomic>

#include "mivo/core/check.h"
#include "mivo/core/heap.h"
#include "mivo/core/kernel.h"
#include "mivo/core/semaphore.h"

namespace {

enum RequestState : uint32_t {
    RequestStatePosted,
    RequestStateTaken,
    RequestStateDone,
    RequestStateWithdrawn,
};

} // namespace

struct MivoRequest {
    std::atomic<uint32_t> state;
    // The caller and the service each hold one; the last to let go frees the block.
    std::atomic<uint32_t> holders;
    MivoSemaphore* done;
};

namespace {

void let_go(MivoRequest* request) {
    // fetch_sub returns the old value, so 1 means this side was the last holder; acq_rel lets the
    // freeing side see the other side's writes.
    if(request->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        mivo_semaphore_free(request->done);
        mivo_free(request);
    }
}

} // namespace

MivoRequest* mivo_request_alloc(MivoThreadId service_thread) {
    // A request from the service's own thread would wait on itself, so it is fatal.
    mivo_check(mivo_thread_get_current_id() != service_thread);
    auto* request = (MivoRequest*)mivo_malloc(sizeof(MivoRequest));
    request->state.store(RequestStatePosted, std::memory_order_relaxed);
    request->holders.store(2, std::memory_order_relaxed);
    request->done = mivo_semaphore_alloc(1, 0);
    return request;
}

MivoStatus mivo_request_wait(MivoRequest* request, uint32_t timeout_ms) {
    mivo_check(request != nullptr);
    // Timed out: try to withdraw, which succeeds only if the service has not taken the request
    // yet.
    if(mivo_semaphore_acquire(request->done, timeout_ms) != MivoStatusOk) {
        uint32_t expected = RequestStatePosted;
        // On success the service's later take sees Withdrawn and drops its hold. On failure the
        // state is Taken, or Done if completion landed after the timed acquire; either way the
        // semaphore is or will be released.
        if(request->state.compare_exchange_strong(expected, RequestStateWithdrawn, std::memory_order_acq_rel)) {
            let_go(request);
            return MivoStatusErrorTimeout;
        }
        // Taken: the service is working on the caller's storage right now, so the
        // caller must not leave before it is done with it.
        mivo_check(mivo_semaphore_acquire(request->done, MivoWaitForever) == MivoStatusOk);
    }
    // Reached after a completion, so the state must be Done.
    mivo_check(request->state.load(std::memory_order_acquire) == RequestStateDone);
    let_go(request);
    return MivoStatusOk;
}

MivoStatus mivo_request_post_and_wait(
    MivoRequest* request, MivoMessageQueue* queue, const void* message, uint32_t timeout_ms) {
    // Ticks spent in the put come off the wait: with timeout 100 and 30 ticks spent, the wait gets
    // 70; unsigned subtraction stays right across a tick wrap.
    uint32_t start = mivo_get_tick();
    if(mivo_message_queue_put(queue, message, timeout_ms) != MivoStatusOk) {
        // The message never entered the queue, so the service cannot see the request and it is
        // freed directly.
        mivo_request_discard(request);
        return MivoStatusErrorTimeout;
    }
    uint32_t left = timeout_ms;
    if(timeout_ms != MivoWaitForever) {
        uint32_t spent = mivo_get_tick() - start;
        // Clamps to 0 when the put used up the bound (for example 120 ticks of 100), so the wait
        // only checks once instead of underflowing.
        left = spent < timeout_ms ? timeout_ms - spent : 0;
    }
    return mivo_request_wait(request, left);
}

void mivo_request_discard(MivoRequest* request) {
    mivo_check(request != nullptr);
    // Only a Posted request may be discarded; it frees without the holder count, so the service
    // must never have received it.
    mivo_check(request->state.load(std::memory_order_relaxed) == RequestStatePosted);
    mivo_semaphore_free(request->done);
    mivo_free(request);
}

bool mivo_request_take(MivoRequest* request) {
    mivo_check(request != nullptr);
    uint32_t expected = RequestStatePosted;
    if(request->state.compare_exchange_strong(expected, RequestStateTaken, std::memory_order_acq_rel)) return true;
    // The only other state a service can find here is Withdrawn; the caller already dropped its
    // hold, so this let_go frees the block.
    mivo_check(expected == RequestStateWithdrawn);
    let_go(request);
    return false;
}

void mivo_request_complete(MivoRequest* request) {
    mivo_check(request != nullptr);
    mivo_check(request->state.load(std::memory_order_relaxed) == RequestStateTaken);
    // Done is stored with release before the semaphore is released, so the woken caller's acquire
    // load sees Done.
    request->state.store(RequestStateDone, std::memory_order_release);
    mivo_semaphore_release(request->done);
    let_go(request);
}
