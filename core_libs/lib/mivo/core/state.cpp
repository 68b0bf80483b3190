/*
 * Implements an observable fixed-size value guarded by a non-recursive mutex. set and get copy the
 * whole item under the lock. acquire hands out the storage itself and keeps the lock held until
 * release, which notifies. Subscribers sit in a singly linked list appended at the tail, so notify
 * calls them oldest first, in the changing thread, while the lock is still held.
 */
#include "mivo/core/state.h"

#include <string.h>

#include "mivo/core/check.h"
#include "mivo/core/heap.h"
#include "mivo/core/mutex.h"

namespace {
// A wedged state ends in a crash report instead of a silent hang.
uint32_t lock_timeout_ms = 5000;
} // namespace

struct MivoStateSub {
    MivoState* state;
    MivoStateCallback callback;
    void* context;
    MivoStateSub* next;
};

struct MivoState {
    MivoMutex* mutex;
    MivoStateSub* sub_list; // oldest first
    size_t item_size;
    bool acquired;
    // Values are read in place (acquire), so keep them aligned for any type.
    alignas(8) uint8_t item[];
};

// A lock not obtained within lock_timeout_ms is a check failure, for example when a callback
// re-enters its own state, since a normal mutex cannot be taken twice.
static void state_lock(MivoState* state) {
    mivo_check(mivo_mutex_acquire(state->mutex, lock_timeout_ms) == MivoStatusOk);
}

static void state_unlock(MivoState* state) {
    mivo_check(mivo_mutex_release(state->mutex) == MivoStatusOk);
}

// Callbacks get a pointer to the live storage, not a copy.
static void notify(MivoState* state) {
    for(MivoStateSub* sub = state->sub_list; sub; sub = sub->next) {
        sub->callback(state->item, sub->context);
    }
}

// Walks to the tail so that notification order is subscription order; the cost grows with the
// number of subscribers.
static MivoStateSub* append(MivoState* state, MivoStateCallback callback, void* context) {
    MivoStateSub* sub = (MivoStateSub*)mivo_malloc(sizeof(MivoStateSub));
    sub->state = state;
    sub->callback = callback;
    sub->context = context;
    MivoStateSub** it = &state->sub_list;
    while(*it) it = &(*it)->next;
    *it = sub;
    return sub;
}

void mivo_state_set_lock_timeout(uint32_t timeout_ms) {
    lock_timeout_ms = timeout_ms;
}

MivoState* mivo_state_alloc(size_t item_size) {
    mivo_check(item_size != 0);
    // Allocates the header and the item bytes in one block; item is the flexible array at its end.
    MivoState* state = (MivoState*)mivo_malloc(sizeof(MivoState) + item_size);
    state->mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    state->item_size = item_size;
    return state;
}

void mivo_state_set(MivoState* state, const void* value) {
    mivo_check(state != nullptr && value != nullptr);
    state_lock(state);
    memcpy(state->item, value, state->item_size);
    notify(state);
    state_unlock(state);
}

void mivo_state_get(MivoState* state, void* value) {
    mivo_check(state != nullptr && value != nullptr);
    state_lock(state);
    memcpy(value, state->item, state->item_size);
    state_unlock(state);
}

void* mivo_state_acquire(MivoState* state) {
    mivo_check(state != nullptr);
    state_lock(state);
    // Lets release verify that an acquire is really outstanding.
    state->acquired = true;
    return state->item;
}

void mivo_state_release(MivoState* state) {
    mivo_check(state != nullptr);
    // Only the thread that holds the lock from acquire may release, and only once per acquire.
    mivo_check(state->acquired && mivo_mutex_get_owner(state->mutex) == mivo_thread_get_current_id());
    state->acquired = false;
    notify(state);
    state_unlock(state);
}

MivoStateSub* mivo_state_subscribe(MivoState* state, MivoStateCallback callback, void* context) {
    mivo_check(state != nullptr && callback != nullptr);
    state_lock(state);
    MivoStateSub* sub = append(state, callback, context);
    // The new subscriber is called once right away with the current value, still under the lock.
    callback(state->item, context);
    state_unlock(state);
    return sub;
}

MivoStateSub* mivo_state_get_subscribe(MivoState* state, void* value, MivoStateCallback callback, void* context) {
    mivo_check(state != nullptr && callback != nullptr);
    state_lock(state);
    MivoStateSub* sub = append(state, callback, context);
    // value may be null; the new callback is not called here, only on later changes.
    if(value) memcpy(value, state->item, state->item_size);
    state_unlock(state);
    return sub;
}

void mivo_state_unsubscribe(MivoStateSub* subscription) {
    mivo_check(subscription != nullptr);
    MivoState* state = subscription->state;
    state_lock(state);
    bool found = false;
    // Unlinks through a pointer-to-pointer, so removing the head needs no special case.
    for(MivoStateSub** it = &state->sub_list; *it; it = &(*it)->next) {
        if(*it == subscription) {
            *it = subscription->next;
            found = true;
            break;
        }
    }
    state_unlock(state);
    // A subscription not found in its state's list is a check failure; it is freed only after the
    // lock is dropped.
    mivo_check(found);
    mivo_free(subscription);
}
