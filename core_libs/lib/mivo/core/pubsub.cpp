/*
 * A publish/subscribe channel that keeps its subscriptions in a singly linked list, newest at the
 * head, guarded by a normal mutex. Subscribe pushes a new node at the head, and unsubscribe walks
 * the list to unlink and free one node. Publish holds the lock for its whole walk, calling each
 * callback in turn. Because of this, unsubscribe cannot finish while a publish is running, and no
 * callback for a subscription runs once its unsubscribe has returned.
 */
#include "mivo/core/pubsub.h"

#include "mivo/core/check.h"
#include "mivo/core/heap.h"
#include "mivo/core/mutex.h"

struct MivoPubSubSubscription {
    MivoPubSubSubscription* next;
    MivoPubSubCallback callback;
    void* callback_context;
};

struct MivoPubSub {
    MivoPubSubSubscription* items; // newest first; guarded by `mutex`
    MivoMutex* mutex;
};

static void pubsub_lock(MivoPubSub* pubsub) {
    mivo_check(mivo_mutex_acquire(pubsub->mutex, MivoWaitForever) == MivoStatusOk);
}

static void pubsub_unlock(MivoPubSub* pubsub) {
    mivo_check(mivo_mutex_release(pubsub->mutex) == MivoStatusOk);
}

MivoPubSub* mivo_pubsub_alloc(void) {
    MivoPubSub* pubsub = (MivoPubSub*)mivo_malloc(sizeof(MivoPubSub));
    pubsub->mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    return pubsub;
}

void mivo_pubsub_free(MivoPubSub* pubsub) {
    mivo_check(pubsub != nullptr);
    // Freeing a channel that still has subscriptions is fatal.
    mivo_check(pubsub->items == nullptr);
    mivo_mutex_free(pubsub->mutex);
    mivo_free(pubsub);
}

MivoPubSubSubscription* mivo_pubsub_subscribe(MivoPubSub* pubsub, MivoPubSubCallback callback, void* context) {
    mivo_assert(pubsub != nullptr);
    mivo_assert(callback != nullptr);
    pubsub_lock(pubsub);
    MivoPubSubSubscription* subscription = (MivoPubSubSubscription*)mivo_malloc(sizeof(MivoPubSubSubscription));
    subscription->callback = callback;
    subscription->callback_context = context;
    // Linking at the head gives newest-first order: subscribing X, Y, Z publishes Z, Y, X.
    subscription->next = pubsub->items;
    pubsub->items = subscription;
    pubsub_unlock(pubsub);
    return subscription;
}

void mivo_pubsub_unsubscribe(MivoPubSub* pubsub, MivoPubSubSubscription* subscription) {
    mivo_assert(pubsub != nullptr);
    mivo_assert(subscription != nullptr);
    pubsub_lock(pubsub);
    bool found = false;
    // Walking pointers to links lets the head and inner nodes be unlinked by the same assignment.
    for(MivoPubSubSubscription** it = &pubsub->items; *it; it = &(*it)->next) {
        if(*it == subscription) {
            *it = subscription->next;
            mivo_free(subscription);
            found = true;
            break;
        }
    }
    pubsub_unlock(pubsub);
    // The check runs after the lock is released; a subscription not in the list, such as one
    // already removed, is fatal.
    mivo_check(found);
}

void mivo_pubsub_publish(MivoPubSub* pubsub, void* message) {
    mivo_check(pubsub != nullptr);
    pubsub_lock(pubsub);
    for(MivoPubSubSubscription* it = pubsub->items; it; it = it->next) {
        // The lock stays held across each callback, so unsubscribe on another thread waits for
        // this walk to end.
        it->callback(message, it->callback_context);
    }
    pubsub_unlock(pubsub);
}
