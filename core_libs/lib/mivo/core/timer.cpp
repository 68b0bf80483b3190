// Software timers. One service task ("TimersSrv") runs every callback; timer state
// lives under the kernel lock, so start/stop/free act at once instead of through a
// command queue. Free waits for a running callback of the same timer, except from
// the timer task itself, where that callback is the caller.
#include "mivo/core/timer.h"

#include "mivo/core/check.h"
#include "mivo/core/heap.h"
#include "mivo/core/kernel.h"
#include "mivo/core/port.h"

namespace {
constexpr uint32_t kTimerTaskPriority = 2;
constexpr size_t kTimerTaskStack = 1024;

// One queued mivo_timer_pending_callback request, held in a singly linked FIFO from pending_head
// to pending_tail and freed by the timer task after its callback returns.
struct PendingCall {
    PendingCall* next;
    MivoTimerPendingFunction callback;
    void* context;
    uint32_t arg;
};

PortTask* timer_task;
PortWaitQueue* timer_wakeup;
PortWaitQueue* callback_done;
MivoTimer* timer_list; // active timers, soonest first
// The timer whose callback the timer task is running with the lock released, or null;
// mivo_timer_free checks it against callback_done to wait that callback out.
MivoTimer* running_timer;
PendingCall* pending_head;
PendingCall* pending_tail;
} // namespace

// active is true exactly while the timer is linked into timer_list; expiry is an absolute 64-bit
// tick, and period is the tick count given to the last start, reused as the reload for periodic
// timers.
struct MivoTimer {
    MivoTimerCallback callback;
    void* context;
    MivoTimerType type;
    uint32_t period;
    uint64_t expiry;
    bool active;
    MivoTimer* next;
};

static void list_remove(MivoTimer* timer) {
    for(MivoTimer** link = &timer_list; *link; link = &(*link)->next) {
        if(*link == timer) {
            *link = timer->next;
            timer->next = nullptr;
            return;
        }
    }
}

static void list_insert(MivoTimer* timer) {
    MivoTimer** link = &timer_list;
    while(*link && (*link)->expiry <= timer->expiry) link = &(*link)->next;
    timer->next = *link;
    *link = timer;
}

static void timer_task_body(void*) {
    port_kernel_lock();
    for(;;) {
        // Queued calls are drained before any expired timer is looked at, which is what lets
        // mivo_timer_flush rely on a queued marker.
        if(pending_head) {
            PendingCall* call = pending_head;
            pending_head = call->next;
            if(!pending_head) pending_tail = nullptr;
            port_kernel_unlock();
            call->callback(call->context, call->arg);
            mivo_free(call);
            port_kernel_lock();
            continue;
        }
        MivoTimer* timer = timer_list;
        uint64_t now = port_get_tick64();
        if(timer && timer->expiry <= now) {
            list_remove(timer);
            if(timer->type == MivoTimerTypePeriodic) {
                timer->expiry += timer->period;
                // Missed periods are dropped rather than replayed: with period 10, expiry 100 and
                // now 135, the sum 110 is already past, so the next expiry becomes 145.
                if(timer->expiry <= now) timer->expiry = now + timer->period;
                list_insert(timer);
            } else {
                // A one-shot timer is marked inactive before its callback runs, so
                // mivo_timer_is_running returns false inside that callback and the callback may
                // start it again.
                timer->active = false;
            }
            // Set before the lock is released so that a free from another task sees this callback
            // as running.
            running_timer = timer;
            port_kernel_unlock();
            timer->callback(timer->context);
            port_kernel_lock();
            running_timer = nullptr;
            // Wakes every waiter in free; each rechecks running_timer itself, since the signal is
            // not tied to one timer.
            port_wake_all(callback_done);
            continue;
        }
        // Waits until the soonest expiry, or without limit when no timer is active; start and
        // pending_callback wake it early because the new entry may be due sooner.
        port_wait_until(timer_wakeup, timer ? timer->expiry : UINT64_MAX);
    }
}

void mivo_timer_init(void) {
    mivo_check(timer_task == nullptr);
    timer_wakeup = port_wait_queue_alloc();
    callback_done = port_wait_queue_alloc();
    timer_task = port_task_alloc("TimersSrv", kTimerTaskPriority, kTimerTaskStack, timer_task_body, nullptr);
    port_task_run(timer_task);
}

MivoTimer* mivo_timer_alloc(MivoTimerCallback callback, MivoTimerType type, void* context) {
    mivo_check(!mivo_kernel_is_irq_or_masked());
    mivo_check(callback != nullptr);
    mivo_check(type == MivoTimerTypeOnce || type == MivoTimerTypePeriodic);
    MivoTimer* timer = (MivoTimer*)mivo_malloc(sizeof(MivoTimer));
    timer->callback = callback;
    timer->context = context;
    timer->type = type;
    return timer;
}

void mivo_timer_free(MivoTimer* timer) {
    mivo_check(timer != nullptr);
    mivo_check(!mivo_kernel_is_irq_or_masked());
    port_kernel_lock();
    if(timer->active) list_remove(timer);
    timer->active = false;
    if(port_task_current() != timer_task) {
        while(running_timer == timer) port_wait_until(callback_done, UINT64_MAX);
    }
    port_kernel_unlock();
    mivo_free(timer);
}

MivoStatus mivo_timer_start(MivoTimer* timer, uint32_t ticks) {
    mivo_check(timer != nullptr);
    mivo_check(ticks != MivoWaitForever);
    // A zero period would make a periodic timer spin; the device's kernel refuses it too.
    mivo_check(ticks > 0);
    port_kernel_lock();
    // Unlinking first keeps a timer that is started again from appearing twice in the list.
    if(timer->active) list_remove(timer);
    timer->period = ticks;
    timer->expiry = port_get_tick64() + ticks;
    timer->active = true;
    list_insert(timer);
    port_wake_all(timer_wakeup);
    port_kernel_unlock();
    return MivoStatusOk;
}

MivoStatus mivo_timer_restart(MivoTimer* timer, uint32_t ticks) {
    return mivo_timer_start(timer, ticks);
}

MivoStatus mivo_timer_stop(MivoTimer* timer) {
    mivo_check(timer != nullptr);
    port_kernel_lock();
    if(timer->active) list_remove(timer);
    timer->active = false;
    port_kernel_unlock();
    return MivoStatusOk;
}

bool mivo_timer_is_running(MivoTimer* timer) {
    mivo_check(timer != nullptr);
    port_kernel_lock();
    bool active = timer->active;
    port_kernel_unlock();
    return active;
}

uint32_t mivo_timer_get_expire_time(MivoTimer* timer) {
    mivo_check(timer != nullptr);
    port_kernel_lock();
    // Moves the 64-bit expiry into the 32-bit counter's numbering by adding the counters' current
    // difference: if the 32-bit count reads 0x10 while the 64-bit one reads 0x100000010, an expiry
    // of 0x100000020 comes out as 0x20.
    uint32_t expiry = (uint32_t)(timer->expiry + (port_get_tick() - port_get_tick64()));
    port_kernel_unlock();
    return expiry;
}

void mivo_timer_pending_callback(MivoTimerPendingFunction callback, void* context, uint32_t arg) {
    mivo_check(callback != nullptr);
    PendingCall* call = (PendingCall*)mivo_malloc(sizeof(PendingCall));
    call->callback = callback;
    call->context = context;
    call->arg = arg;
    port_kernel_lock();
    if(pending_tail) {
        pending_tail->next = call;
    } else {
        pending_head = call;
    }
    pending_tail = call;
    port_wake_all(timer_wakeup);
    port_kernel_unlock();
}

static void flush_marker(void* context, uint32_t) {
    // The flag is set and the waiters woken under the kernel lock that mivo_timer_flush holds
    // while it checks the flag.
    port_kernel_lock();
    *(bool*)context = true;
    port_wake_all(callback_done);
    port_kernel_unlock();
}

void mivo_timer_flush(void) {
    // From the timer task the marker could only run after this call returned, so waiting here
    // would never end.
    if(port_task_current() == timer_task) return;
    bool done = false;
    // The marker goes to the back of the FIFO, so it runs only after every call queued before it;
    // done lives in this stack frame, which stays alive until the marker has set it.
    mivo_timer_pending_callback(flush_marker, &done, 0);
    port_kernel_lock();
    while(!done) port_wait_until(callback_done, UINT64_MAX);
    port_kernel_unlock();
}
