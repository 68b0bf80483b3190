/*
 * Connects two sides, Alice and Bob, with a pair of stream buffers crossed so that each side's
 * sending buffer is the other's receiving one. A shared block holds a mutex, a count of live sides
 * and one semaphore per side that signals a break. Blocking send and receive wait in slices of
 * state_check_period so a break is noticed within that time, and the timeout variants also stop at
 * a deadline. pipe_close and pipe_free take both semaphores to mark the break, and the side freed
 * last frees the buffers and the shared block. A side attached to an event loop gets data, space
 * and break callbacks through loop subscriptions and must be detached before pipe_free.
 */
#include "pipe/pipe.h"

#include <atomic>
#include <new>

namespace {
// The longest single wait in a blocking transfer before the break state is checked again.
constexpr uint32_t kStateCheckPeriodMs = 100;
}

// Shared by both sides; freed by the last side to go. `alive`, the activity
// callbacks and the teardown are guarded by `mutex`. Each semaphore starts given and is taken once the pipe breaks,
// so a side's event loop sees the break as its semaphore becoming takeable-free.
struct PipeShared {
    // Each starts at count 1 of 1; taken (count 0) means broken for that side.
    MivoSemaphore* instance_ready[2];
    MivoMutex* mutex;
    // Set by pipe_close and read without the mutex by pipe_state.
    std::atomic<bool> force_broken;
    // Starts at 2 and is lowered by pipe_free; 1 seen from a live side means the other side was
    // freed.
    size_t alive;
    // Indexed by the role of the side that is told about the other's activity.
    PipeSidePeerActivityCallback on_peer_activity[2];
    void* peer_activity_context[2];
};

struct PipeSide {
    PipeRole role;
    PipeShared* shared;
    // This buffer and `receiving` are the same two buffers as the other side's, in crossed roles.
    MivoStreamBuffer* sending;
    MivoStreamBuffer* receiving;
    MivoEventLoop* loop;
    void* callback_context;
    PipeSideDataArrivedCallback on_data_arrived;
    PipeSideSpaceFreedCallback on_space_freed;
    PipeSideBrokenCallback on_broken;
    uint32_t state_check_period;
};

static PipeSide* side_alloc(PipeRole role, PipeShared* shared, MivoStreamBuffer* sending, MivoStreamBuffer* receiving) {
    PipeSide* side = (PipeSide*)mivo_malloc(sizeof(PipeSide));
    side->role = role;
    side->shared = shared;
    side->sending = sending;
    side->receiving = receiving;
    side->state_check_period = kStateCheckPeriodMs;
    return side;
}

PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob) {
    PipeShared* shared = (PipeShared*)mivo_malloc(sizeof(PipeShared));
    // mivo_malloc returns raw memory, so the atomic is built in place here and destroyed by hand
    // in pipe_free.
    new(&shared->force_broken) std::atomic<bool>(false);
    shared->instance_ready[PipeRoleAlice] = mivo_semaphore_alloc(1, 1);
    shared->instance_ready[PipeRoleBob] = mivo_semaphore_alloc(1, 1);
    shared->mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    shared->alive = 2;
    shared->on_peer_activity[PipeRoleAlice] = shared->on_peer_activity[PipeRoleBob] = nullptr;

    // Each side's settings size the buffer it receives from: `alice` sizes to_alice, which Bob
    // writes into.
    MivoStreamBuffer* to_alice = mivo_stream_buffer_alloc(alice.capacity, alice.trigger_level);
    MivoStreamBuffer* to_bob = mivo_stream_buffer_alloc(bob.capacity, bob.trigger_level);
    // Alice sends into to_bob and reads from to_alice; Bob has the same pair swapped.
    return PipeSideBundle{
        side_alloc(PipeRoleAlice, shared, to_bob, to_alice),
        side_alloc(PipeRoleBob, shared, to_alice, to_bob),
    };
}

PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level) {
    PipeSideReceiveSettings settings = {capacity, trigger_level};
    return pipe_alloc_ex(settings, settings);
}

static PipeRole other_role(PipeRole role) {
    return role == PipeRoleAlice ? PipeRoleBob : PipeRoleAlice;
}

// Caller holds the mutex.
static void notify_peer_locked(PipeSide* pipe) {
    PipeShared* shared = pipe->shared;
    PipeRole peer = other_role(pipe->role);
    // The peer's callback runs while the mutex is held. Because the mutex is MivoMutexTypeNormal,
    // a callback that calls a function here taking the same mutex would take it a second time.
    if(shared->on_peer_activity[peer]) shared->on_peer_activity[peer](shared->peer_activity_context[peer]);
}

static void notify_peer(PipeSide* pipe) {
    PipeShared* shared = pipe->shared;
    mivo_check(mivo_mutex_acquire(shared->mutex, MivoWaitForever) == MivoStatusOk);
    notify_peer_locked(pipe);
    mivo_mutex_release(shared->mutex);
}

void pipe_set_peer_activity_callback(PipeSide* pipe, PipeSidePeerActivityCallback callback, void* context) {
    mivo_check(pipe != nullptr);
    PipeShared* shared = pipe->shared;
    mivo_check(mivo_mutex_acquire(shared->mutex, MivoWaitForever) == MivoStatusOk);
    // Stored under this side's own role, so it runs when the other side sends, receives, closes or
    // is freed.
    shared->on_peer_activity[pipe->role] = callback;
    shared->peer_activity_context[pipe->role] = context;
    mivo_mutex_release(shared->mutex);
}

bool pipe_peer_freed(PipeSide* pipe) {
    mivo_check(pipe != nullptr);
    PipeShared* shared = pipe->shared;
    mivo_check(mivo_mutex_acquire(shared->mutex, MivoWaitForever) == MivoStatusOk);
    // Seen from the side asking, alive 1 means the other side's pipe_free has already run.
    bool freed = shared->alive == 1;
    mivo_mutex_release(shared->mutex);
    return freed;
}

static void take_both(PipeShared* shared) {
    // Already taken means already broken; either way both end up taken.
    mivo_semaphore_acquire(shared->instance_ready[PipeRoleAlice], 0);
    mivo_semaphore_acquire(shared->instance_ready[PipeRoleBob], 0);
}

void pipe_free(PipeSide* pipe) {
    mivo_check(pipe != nullptr);
    // The side must be detached from its loop first, so no subscription outlives it.
    mivo_check(pipe->loop == nullptr);
    PipeShared* shared = pipe->shared;

    mivo_check(mivo_mutex_acquire(shared->mutex, MivoWaitForever) == MivoStatusOk);
    // Taking both semaphores breaks the pipe for the peer, which then reads PipeStateBroken.
    take_both(shared);
    bool last = --shared->alive == 0;
    // This side's own callback is cleared before notifying, so the peer's later activity cannot
    // call into this side's context.
    shared->on_peer_activity[pipe->role] = nullptr;
    notify_peer_locked(pipe);
    mivo_mutex_release(shared->mutex);

    if(last) {
        // Both sides are gone, so no one can touch the buffers or wait on the lock.
        mivo_stream_buffer_free(pipe->sending);
        mivo_stream_buffer_free(pipe->receiving);
        mivo_semaphore_free(shared->instance_ready[PipeRoleAlice]);
        mivo_semaphore_free(shared->instance_ready[PipeRoleBob]);
        mivo_mutex_free(shared->mutex);
        shared->force_broken.~atomic();
        mivo_free(shared);
    }
    mivo_free(pipe);
}

void pipe_close(PipeSide* pipe) {
    mivo_check(pipe != nullptr);
    PipeShared* shared = pipe->shared;
    mivo_check(mivo_mutex_acquire(shared->mutex, MivoWaitForever) == MivoStatusOk);
    // Breaks the pipe without freeing anything; bytes already buffered can still be received.
    shared->force_broken = true;
    take_both(shared);
    notify_peer_locked(pipe);
    mivo_mutex_release(shared->mutex);
}

PipeRole pipe_role(PipeSide* pipe) {
    mivo_check(pipe != nullptr);
    return pipe->role;
}

PipeState pipe_state(PipeSide* pipe) {
    mivo_check(pipe != nullptr);
    if(pipe->shared->force_broken) return PipeStateBroken;
    // Our semaphore is taken exactly when the other side went away (or a close).
    return mivo_semaphore_get_count(pipe->shared->instance_ready[pipe->role]) == 0 ? PipeStateBroken : PipeStateOpen;
}

size_t pipe_bytes_available(PipeSide* pipe) {
    mivo_check(pipe != nullptr);
    return mivo_stream_buffer_bytes_available(pipe->receiving);
}

size_t pipe_spaces_available(PipeSide* pipe) {
    mivo_check(pipe != nullptr);
    return mivo_stream_buffer_spaces_available(pipe->sending);
}

size_t pipe_send(PipeSide* pipe, const void* data, size_t length) {
    mivo_check(pipe != nullptr);
    const uint8_t* bytes = (const uint8_t*)data;
    size_t sent = 0;
    while(sent < length) {
        // Each wait lasts at most state_check_period. A slice that moves nothing on a broken pipe
        // ends the loop, while an open pipe keeps it waiting.
        size_t moved = mivo_stream_buffer_send(pipe->sending, bytes + sent, length - sent, pipe->state_check_period);
        sent += moved;
        if(moved == 0 && pipe_state(pipe) == PipeStateBroken) break;
    }
    // The peer is told only when bytes actually moved.
    if(sent) notify_peer(pipe);
    return sent;
}

size_t pipe_receive(PipeSide* pipe, void* data, size_t length) {
    mivo_check(pipe != nullptr);
    uint8_t* bytes = (uint8_t*)data;
    size_t received = 0;
    // Fills all of `length` unless the pipe breaks; only a break makes it return fewer bytes.
    while(received < length) {
        size_t moved =
            mivo_stream_buffer_receive(pipe->receiving, bytes + received, length - received, pipe->state_check_period);
        received += moved;
        if(moved == 0 && pipe_state(pipe) == PipeStateBroken) {
            // Bytes sent just before the break are still delivered.
            received += mivo_stream_buffer_receive(pipe->receiving, bytes + received, length - received, 0);
            // Stops once a broken pipe's buffer is empty; if bytes remain and there is still room,
            // the loop takes them as well.
            if(mivo_stream_buffer_bytes_available(pipe->receiving) == 0) break;
        }
    }
    if(received) notify_peer(pipe);
    return received;
}

// Remaining time of a bounded wait; MivoWaitForever never runs out.
static uint32_t remaining_ms(uint32_t timeout, uint32_t started) {
    if(timeout == MivoWaitForever) return MivoWaitForever;
    // Unsigned subtraction gives the right elapsed time even across a tick wrap. Example: with
    // timeout 250, 180 ms elapsed leaves 70, and 260 ms elapsed leaves 0.
    uint32_t elapsed = mivo_get_tick() - started;
    return elapsed >= timeout ? 0 : timeout - elapsed;
}

size_t pipe_send_timeout(PipeSide* pipe, const void* data, size_t length, uint32_t timeout) {
    mivo_check(pipe != nullptr);
    const uint8_t* bytes = (const uint8_t*)data;
    // The first attempt does not wait. After it come slices of at most state_check_period, so a
    // 250 ms timeout waits 100, then 100, then 50.
    size_t sent = mivo_stream_buffer_send(pipe->sending, bytes, length, 0);
    uint32_t started = mivo_get_tick();
    // A break also ends the wait, and the function returns what was sent so far.
    while(sent < length && pipe_state(pipe) == PipeStateOpen) {
        uint32_t left = remaining_ms(timeout, started);
        if(left == 0) break;
        uint32_t slice = left < pipe->state_check_period ? left : pipe->state_check_period;
        sent += mivo_stream_buffer_send(pipe->sending, bytes + sent, length - sent, slice);
    }
    if(sent) notify_peer(pipe);
    return sent;
}

size_t pipe_receive_timeout(PipeSide* pipe, void* data, size_t length, uint32_t timeout) {
    mivo_check(pipe != nullptr);
    // A length of 0 returns at once and notifies no one.
    if(length == 0) return 0;
    size_t moved = mivo_stream_buffer_receive(pipe->receiving, data, length, 0);
    uint32_t started = mivo_get_tick();
    // Returns as soon as any bytes arrive, unlike pipe_receive, which fills all of `length`.
    while(moved == 0 && pipe_state(pipe) == PipeStateOpen) {
        uint32_t left = remaining_ms(timeout, started);
        if(left == 0) break;
        uint32_t slice = left < pipe->state_check_period ? left : pipe->state_check_period;
        moved = mivo_stream_buffer_receive(pipe->receiving, data, length, slice);
    }
    // A last try without waiting picks up bytes that arrived just before the break or the
    // deadline.
    if(moved == 0) moved = mivo_stream_buffer_receive(pipe->receiving, data, length, 0);
    if(moved) notify_peer(pipe);
    return moved;
}

static void stdout_to_pipe(const char* data, size_t size, void* context) {
    pipe_send((PipeSide*)context, data, size);
}

static size_t stdin_from_pipe(char* buffer, size_t size, uint32_t timeout, void* context) {
    return pipe_receive_timeout((PipeSide*)context, buffer, size, timeout);
}

void pipe_install_as_stdio(PipeSide* pipe) {
    mivo_check(pipe != nullptr);
    // Output goes through a blocking pipe_send, and input through pipe_receive_timeout with the
    // caller's timeout.
    mivo_thread_set_stdout_callback(stdout_to_pipe, pipe);
    mivo_thread_set_stdin_callback(stdin_from_pipe, pipe);
}

void pipe_attach_to_event_loop(PipeSide* pipe, MivoEventLoop* loop) {
    mivo_check(pipe != nullptr);
    mivo_check(loop != nullptr);
    mivo_check(pipe->loop == nullptr);
    pipe->loop = loop;
}

void pipe_detach_from_event_loop(PipeSide* pipe) {
    mivo_check(pipe != nullptr);
    mivo_check(pipe->loop != nullptr);
    // Setting each callback to null unsubscribes it; the flags are unused when the callback is
    // null.
    pipe_set_data_arrived_callback(pipe, nullptr, (MivoEventLoopEvent)0);
    pipe_set_space_freed_callback(pipe, nullptr, (MivoEventLoopEvent)0);
    pipe_set_broken_callback(pipe, nullptr, (MivoEventLoopEvent)0);
    pipe->loop = nullptr;
}

void pipe_set_callback_context(PipeSide* pipe, void* context) {
    mivo_check(pipe != nullptr);
    pipe->callback_context = context;
}

// The loop passes the pipe as context; the object argument is not needed.
static void data_arrived_event(void* object, void* context) {
    (void)object;
    PipeSide* pipe = (PipeSide*)context;
    pipe->on_data_arrived(pipe, pipe->callback_context);
}

static void space_freed_event(void* object, void* context) {
    (void)object;
    PipeSide* pipe = (PipeSide*)context;
    pipe->on_space_freed(pipe, pipe->callback_context);
}

static void broken_event(void* object, void* context) {
    (void)object;
    PipeSide* pipe = (PipeSide*)context;
    pipe->on_broken(pipe, pipe->callback_context);
}

static MivoEventLoopEvent extra_flags(MivoEventLoopEvent flags) {
    // Keeps only the flag bits, so the caller cannot change which event, In or Out, the
    // subscription waits for.
    return (MivoEventLoopEvent)(flags & MivoEventLoopEventFlagMask);
}

void pipe_set_data_arrived_callback(PipeSide* pipe, PipeSideDataArrivedCallback callback, MivoEventLoopEvent flags) {
    mivo_check(pipe != nullptr);
    mivo_check(pipe->loop != nullptr);
    // Any earlier subscription is dropped first, so setting a callback again replaces it rather
    // than adding a second.
    if(pipe->on_data_arrived) mivo_event_loop_unsubscribe(pipe->loop, pipe->receiving);
    pipe->on_data_arrived = callback;
    if(callback) {
        // Subscribes to In on the receiving buffer, which is where the other side's bytes land.
        mivo_event_loop_subscribe_stream_buffer(pipe->loop, pipe->receiving,
            (MivoEventLoopEvent)(MivoEventLoopEventIn | extra_flags(flags)), data_arrived_event, pipe);
    }
}

void pipe_set_space_freed_callback(PipeSide* pipe, PipeSideSpaceFreedCallback callback, MivoEventLoopEvent flags) {
    mivo_check(pipe != nullptr);
    mivo_check(pipe->loop != nullptr);
    if(pipe->on_space_freed) mivo_event_loop_unsubscribe(pipe->loop, pipe->sending);
    pipe->on_space_freed = callback;
    if(callback) {
        // Out on the sending buffer means it has room for more writes.
        mivo_event_loop_subscribe_stream_buffer(pipe->loop, pipe->sending,
            (MivoEventLoopEvent)(MivoEventLoopEventOut | extra_flags(flags)), space_freed_event, pipe);
    }
}

void pipe_set_broken_callback(PipeSide* pipe, PipeSideBrokenCallback callback, MivoEventLoopEvent flags) {
    mivo_check(pipe != nullptr);
    mivo_check(pipe->loop != nullptr);
    // This side's own semaphore, the one take_both takes when the pipe breaks.
    MivoSemaphore* own = pipe->shared->instance_ready[pipe->role];
    if(pipe->on_broken) mivo_event_loop_unsubscribe(pipe->loop, own);
    pipe->on_broken = callback;
    if(callback) {
        // "Out" on a binary semaphore means it can be given back, i.e. it was taken.
        mivo_event_loop_subscribe_semaphore(
            pipe->loop, own, (MivoEventLoopEvent)(MivoEventLoopEventOut | extra_flags(flags)), broken_event, pipe);
    }
}
