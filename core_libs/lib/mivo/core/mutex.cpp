/*
 * Owned lock built from the kernel lock and one wait queue. Acquire sleeps on the queue while
 * another task owns the mutex. Release wakes every waiter once the depth reaches zero, and each
 * woken waiter checks the owner again. A recursive mutex counts re-entry by its owner in depth.
 * Acquire notifies the event-loop link with Out and release with In, and interrupts get ErrorISR.
 */
#include "mivo/core/mutex.h"

#include "mivo/core/check.h"
#include "mivo/core/event_loop_link.h"
#include "mivo/core/heap.h"
#include "mivo/core/port.h"

// State guarded by the kernel lock.
struct MivoMutex {
    MivoEventLoopLink link;
    MivoMutexType type;
    // A null owner means free; depth counts nested acquires and is 1 for a normal mutex.
    PortTask* owner;
    uint32_t depth;
    PortWaitQueue* waiters;
};

MivoMutex* mivo_mutex_alloc(MivoMutexType type) {
    mivo_check(!port_in_isr());
    // Any other type value ends in a crash.
    if(type != MivoMutexTypeNormal && type != MivoMutexTypeRecursive) mivo_crash(nullptr);
    MivoMutex* mutex = (MivoMutex*)mivo_malloc(sizeof(MivoMutex));
    mutex->type = type;
    mutex->waiters = port_wait_queue_alloc();
    return mutex;
}

void mivo_mutex_free(MivoMutex* mutex) {
    mivo_check(mutex != nullptr);
    mivo_check(!port_in_isr());
    mivo_check(mutex->link.item_in == nullptr && mutex->link.item_out == nullptr);
    port_wait_queue_free(mutex->waiters);
    mivo_free(mutex);
}

MivoStatus mivo_mutex_acquire(MivoMutex* mutex, uint32_t timeout) {
    mivo_check(mutex != nullptr);
    if(port_in_isr()) return MivoStatusErrorISR;
    PortTask* self = port_task_current();
    // Computed before the lock, so the time-out counts from the call.
    uint64_t deadline = port_deadline(timeout);
    port_kernel_lock();
    // Example: a recursive owner that acquires twice reaches depth 2 and must release twice.
    if(mutex->owner == self && mutex->type == MivoMutexTypeRecursive) {
        mutex->depth++;
    } else {
        // A normal mutex taken again by its owner waits for itself, as on the device.
        while(mutex->owner != nullptr) {
            if(timeout == 0) {
                port_kernel_unlock();
                return MivoStatusErrorResource;
            }
            // Loops back to the owner test, because every waiter is woken but only one can take
            // ownership.
            if(!port_wait_until(mutex->waiters, deadline) && mutex->owner != nullptr) {
                port_kernel_unlock();
                return MivoStatusErrorTimeout;
            }
        }
        mutex->owner = self;
        mutex->depth = 1;
    }
    mivo_event_loop_link_notify(&mutex->link, MivoEventLoopEventOut);
    port_kernel_unlock();
    return MivoStatusOk;
}

MivoStatus mivo_mutex_release(MivoMutex* mutex) {
    mivo_check(mutex != nullptr);
    if(port_in_isr()) return MivoStatusErrorISR;
    port_kernel_lock();
    // Only the owner may release; other tasks get Resource and the state stays as it was.
    if(mutex->owner != port_task_current()) {
        port_kernel_unlock();
        return MivoStatusErrorResource;
    }
    if(--mutex->depth == 0) {
        mutex->owner = nullptr;
        port_wake_all(mutex->waiters);
    }
    mivo_event_loop_link_notify(&mutex->link, MivoEventLoopEventIn);
    port_kernel_unlock();
    return MivoStatusOk;
}

MivoThreadId mivo_mutex_get_owner(MivoMutex* mutex) {
    mivo_check(mutex != nullptr);
    port_kernel_lock();
    PortTask* owner = mutex->owner;
    port_kernel_unlock();
    // The owner's task handle serves as the thread id; null means free, and the value may change
    // once the lock is dropped.
    return owner;
}
