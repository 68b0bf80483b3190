/*
 * Implements a counting semaphore whose count stays within 0..max_count, with every field read and
 * written under the kernel lock. Acquire sleeps on the waiters queue until the count is nonzero or
 * the deadline passes. Release raises the count and wakes every waiter, and the woken waiters then
 * race to re-check the count. Both operations notify the event-loop link, and the contract at the
 * end lets an event loop read that link and the In/Out levels.
 */
#include "mivo/core/semaphore.h"

#include "mivo/core/check.h"
#include "mivo/core/event_loop_contract.h"
#include "mivo/core/heap.h"
#include "mivo/core/port.h"

// State guarded by the kernel lock.
struct MivoSemaphore {
    MivoEventLoopLink link;
    uint32_t max_count;
    uint32_t count;
    PortWaitQueue* waiters;
};

MivoSemaphore* mivo_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
    mivo_check(!port_in_isr());
    // For example, (1, 0) makes a binary semaphore that starts taken, and (3, 3) makes a counting
    // one that starts full.
    mivo_check(max_count >= 1 && initial_count <= max_count);
    MivoSemaphore* semaphore = (MivoSemaphore*)mivo_malloc(sizeof(MivoSemaphore));
    semaphore->max_count = max_count;
    semaphore->count = initial_count;
    semaphore->waiters = port_wait_queue_alloc();
    return semaphore;
}

void mivo_semaphore_free(MivoSemaphore* semaphore) {
    mivo_check(semaphore != nullptr);
    mivo_check(!port_in_isr());
    mivo_check(semaphore->link.item_in == nullptr && semaphore->link.item_out == nullptr);
    port_wait_queue_free(semaphore->waiters);
    mivo_free(semaphore);
}

MivoStatus mivo_semaphore_acquire(MivoSemaphore* semaphore, uint32_t timeout) {
    mivo_check(semaphore != nullptr);
    bool isr = port_in_isr();
    // From an interrupt only a non-blocking attempt is allowed.
    if(isr && timeout != 0) return MivoStatusErrorParameter;
    uint64_t deadline = port_deadline(timeout);
    port_kernel_lock();
    // A loop, not an if, because release wakes every waiter while only one of them may get the
    // unit.
    while(semaphore->count == 0) {
        if(timeout == 0) {
            port_kernel_unlock();
            return MivoStatusErrorResource;
        }
        // The count is re-checked after a failed wait, so a release that lands right at the
        // deadline still succeeds.
        if(!port_wait_until(semaphore->waiters, deadline) && semaphore->count == 0) {
            port_kernel_unlock();
            return MivoStatusErrorTimeout;
        }
    }
    semaphore->count--;
    // Taking a unit frees room for a release, which is the Out side.
    mivo_event_loop_link_notify(&semaphore->link, MivoEventLoopEventOut);
    port_kernel_unlock();
    return MivoStatusOk;
}

MivoStatus mivo_semaphore_release(MivoSemaphore* semaphore) {
    mivo_check(semaphore != nullptr);
    port_kernel_lock();
    // A release at max_count is refused and the count stays at max.
    if(semaphore->count >= semaphore->max_count) {
        port_kernel_unlock();
        return MivoStatusErrorResource;
    }
    semaphore->count++;
    port_wake_all(semaphore->waiters);
    mivo_event_loop_link_notify(&semaphore->link, MivoEventLoopEventIn);
    port_kernel_unlock();
    return MivoStatusOk;
}

uint32_t mivo_semaphore_get_count(MivoSemaphore* semaphore) {
    mivo_check(semaphore != nullptr);
    port_kernel_lock();
    uint32_t count = semaphore->count;
    port_kernel_unlock();
    return count;
}

uint32_t mivo_semaphore_get_space(MivoSemaphore* semaphore) {
    mivo_check(semaphore != nullptr);
    port_kernel_lock();
    uint32_t space = semaphore->max_count - semaphore->count;
    port_kernel_unlock();
    return space;
}

static MivoEventLoopLink* semaphore_get_link(void* object) {
    return &((MivoSemaphore*)object)->link;
}

// In means a unit can be acquired; Out means a release would be accepted.
static bool semaphore_get_level(void* object, MivoEventLoopEvent event) {
    MivoSemaphore* semaphore = (MivoSemaphore*)object;
    if(event == MivoEventLoopEventIn) return semaphore->count > 0;
    return semaphore->count < semaphore->max_count;
}

const MivoEventLoopContract mivo_semaphore_contract = {semaphore_get_link, semaphore_get_level};
