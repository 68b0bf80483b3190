/*
 * Bounded first-in-first-out queue that copies fixed-size messages into a ring buffer placed after
 * the header in the same allocation. Put and get take the kernel lock and wait on the writers or
 * readers queue until there is space or a message. They then copy the message, wake the other side
 * and notify the event-loop link, In after a put and Out after a get. Interrupts and masked
 * sections may only use time-out 0 and never wait. The contract at the end lets an event loop find
 * the link and test readiness.
 */
#include "mivo/core/message_queue.h"

#include <string.h>

#include "mivo/core/check.h"
#include "mivo/core/event_loop_contract.h"
#include "mivo/core/heap.h"
#include "mivo/core/kernel.h"
#include "mivo/core/port.h"

// State guarded by the kernel lock. Messages live in the same allocation.
struct MivoMessageQueue {
    // Free requires that no item watches it, that is, both item_in and item_out are null.
    MivoEventLoopLink link;
    uint32_t capacity;
    uint32_t message_size;
    // Index of the oldest message; count runs from 0 to capacity.
    uint32_t head;
    uint32_t count;
    PortWaitQueue* readers;
    PortWaitQueue* writers;
    // capacity * message_size bytes, with slot i at offset i * message_size.
    uint8_t storage[];
};

MivoMessageQueue* mivo_message_queue_alloc(uint32_t capacity, uint32_t message_size) {
    mivo_check(!mivo_kernel_is_irq_or_masked());
    mivo_check(capacity > 0 && message_size > 0);
    MivoMessageQueue* queue =
        (MivoMessageQueue*)mivo_malloc(sizeof(MivoMessageQueue) + (size_t)capacity * message_size);
    queue->capacity = capacity;
    queue->message_size = message_size;
    queue->readers = port_wait_queue_alloc();
    queue->writers = port_wait_queue_alloc();
    return queue;
}

void mivo_message_queue_free(MivoMessageQueue* queue) {
    mivo_check(queue != nullptr);
    mivo_check(!mivo_kernel_is_irq_or_masked());
    mivo_check(queue->link.item_in == nullptr && queue->link.item_out == nullptr);
    port_wait_queue_free(queue->readers);
    port_wait_queue_free(queue->writers);
    mivo_free(queue);
}

// Waits with the kernel lock held until `ready` holds. Interrupts and critical
// sections never wait.
template <typename Ready>
static MivoStatus wait_for(PortWaitQueue* waiters, uint32_t timeout, bool no_wait, Ready ready) {
    // Computed once, so wake-ups that find the condition still false keep the original time-out.
    uint64_t deadline = port_deadline(timeout);
    while(!ready()) {
        if(timeout == 0 || no_wait) return MivoStatusErrorResource;
        // After a timed-out wait the condition is checked once more, so a wake-up that raced the
        // deadline still succeeds.
        if(!port_wait_until(waiters, deadline) && !ready()) return MivoStatusErrorTimeout;
    }
    return MivoStatusOk;
}

MivoStatus mivo_message_queue_put(MivoMessageQueue* queue, const void* message, uint32_t timeout) {
    mivo_check(queue != nullptr);
    bool masked = mivo_kernel_is_irq_or_masked();
    // A non-zero time-out from an interrupt is a parameter error; it is not clipped to 0.
    if(message == nullptr || (masked && timeout != 0)) return MivoStatusErrorParameter;
    port_kernel_lock();
    MivoStatus status = wait_for(queue->writers, timeout, masked, [queue] { return queue->count < queue->capacity; });
    if(status == MivoStatusOk) {
        // Example: capacity 4, head 3 and count 2 give tail (3 + 2) % 4 = 1.
        uint32_t tail = (queue->head + queue->count) % queue->capacity;
        memcpy(queue->storage + (size_t)tail * queue->message_size, message, queue->message_size);
        queue->count++;
        // Every reader wakes and rechecks count in wait_for, so only as many succeed as there are
        // messages.
        port_wake_all(queue->readers);
        mivo_event_loop_link_notify(&queue->link, MivoEventLoopEventIn);
    }
    port_kernel_unlock();
    return status;
}

MivoStatus mivo_message_queue_get(MivoMessageQueue* queue, void* message, uint32_t timeout) {
    mivo_check(queue != nullptr);
    bool masked = mivo_kernel_is_irq_or_masked();
    if(message == nullptr || (masked && timeout != 0)) return MivoStatusErrorParameter;
    port_kernel_lock();
    MivoStatus status = wait_for(queue->readers, timeout, masked, [queue] { return queue->count > 0; });
    if(status == MivoStatusOk) {
        memcpy(message, queue->storage + (size_t)queue->head * queue->message_size, queue->message_size);
        // Wraps: with capacity 4, head 3 becomes 0.
        queue->head = (queue->head + 1) % queue->capacity;
        queue->count--;
        port_wake_all(queue->writers);
        mivo_event_loop_link_notify(&queue->link, MivoEventLoopEventOut);
    }
    port_kernel_unlock();
    return status;
}

uint32_t mivo_message_queue_get_capacity(MivoMessageQueue* queue) {
    mivo_check(queue != nullptr);
    return queue->capacity;
}

uint32_t mivo_message_queue_get_message_size(MivoMessageQueue* queue) {
    mivo_check(queue != nullptr);
    return queue->message_size;
}

uint32_t mivo_message_queue_get_count(MivoMessageQueue* queue) {
    mivo_check(queue != nullptr);
    port_kernel_lock();
    // Read under the lock for a consistent value, though it can change once the lock is dropped.
    uint32_t count = queue->count;
    port_kernel_unlock();
    return count;
}

uint32_t mivo_message_queue_get_space(MivoMessageQueue* queue) {
    mivo_check(queue != nullptr);
    port_kernel_lock();
    uint32_t space = queue->capacity - queue->count;
    port_kernel_unlock();
    return space;
}

MivoStatus mivo_message_queue_reset(MivoMessageQueue* queue) {
    mivo_check(queue != nullptr);
    // Only interrupts are refused here; unlike put and get, a masked thread may reset.
    if(port_in_isr()) return MivoStatusErrorISR;
    port_kernel_lock();
    // Drops the stored messages; only writers are woken and Out is notified, because only space
    // was freed.
    queue->head = 0;
    queue->count = 0;
    port_wake_all(queue->writers);
    mivo_event_loop_link_notify(&queue->link, MivoEventLoopEventOut);
    port_kernel_unlock();
    return MivoStatusOk;
}

static MivoEventLoopLink* queue_get_link(void* object) {
    return &((MivoMessageQueue*)object)->link;
}

// In is ready while a message is stored; Out is ready while there is space.
static bool queue_get_level(void* object, MivoEventLoopEvent event) {
    MivoMessageQueue* queue = (MivoMessageQueue*)object;
    if(event == MivoEventLoopEventIn) return queue->count > 0;
    return queue->count < queue->capacity;
}

const MivoEventLoopContract mivo_message_queue_contract = {queue_get_link, queue_get_level};
