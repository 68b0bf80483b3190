// The event loop. Notifications arrive from any thread or interrupt and only link
// the item into the waiting list (under the kernel lock) and raise a wake-up flag in
// the owner's notification slot; everything else happens in the owning thread.
#include "mivo/core/event_loop.h"

#include <atomic>
#include <new>

#include "mivo/core/check.h"
#include "mivo/core/event_loop_contract.h"
#include "mivo/core/heap.h"
#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "mivo/core/port.h"
#include "mivo/core/thread.h"

#define TAG "MivoEventLoop"

namespace {
// The index of the notification slot, in the owning task, that carries this loop's wake-up bits.
constexpr uint32_t kWakeSlot = 2;

// One wake-up bit per kind of work. All (31) is the OR of the five bits, and it is both the wait
// mask and the mask for clearing.
enum : uint32_t {
    MivoEventLoopFlagEvent = 1,
    MivoEventLoopFlagStop = 2,
    MivoEventLoopFlagTimer = 4,
    MivoEventLoopFlagPending = 8,
    MivoEventLoopFlagCustom = 16,
    MivoEventLoopFlagAll = 31,
};

enum MivoEventLoopProcessStatus {
    MivoEventLoopProcessStatusComplete = 0,
    MivoEventLoopProcessStatusIncomplete = 1,
    MivoEventLoopProcessStatusFreeLater = 2,
};

// Timer changes are only recorded here and are applied in the owner thread by timer_apply_queue.
enum MivoEventLoopTimerRequest {
    MivoEventLoopTimerRequestNone = 0,
    MivoEventLoopTimerRequestStart = 1,
    MivoEventLoopTimerRequestStop = 2,
    MivoEventLoopTimerRequestFree = 3,
};

struct PendingItem {
    PendingItem* next;
    MivoEventLoopPendingCallback callback;
    void* context;
};
} // namespace

struct MivoEventLoopItem {
    // Set to null when the item is unsubscribed during its own callback. process_waiting sees this
    // and frees the item once the callback returns.
    MivoEventLoop* owner;
    // The direction bits under MivoEventLoopEventMask, plus the optional edge and once flags.
    MivoEventLoopEvent event;
    void* object;
    const MivoEventLoopContract* contract;
    MivoEventLoopEventCallback callback;
    void* callback_context;
    // Waiting list links; an item is waiting while `waiting` is set.
    MivoEventLoopItem* waiting_next;
    bool waiting;
    // Subscription table link (owner thread only).
    MivoEventLoopItem* table_next;
};

struct MivoEventLoopTimer {
    MivoEventLoop* owner;
    MivoEventLoopTimerCallback callback;
    void* context;
    // The interval in effect. next_interval holds the value for a queued start until that start is
    // applied.
    uint32_t interval;
    uint32_t start_time;
    uint32_t next_interval;
    // list_next chains active timers sorted by time left. queue_next chains timers that have a
    // pending request.
    MivoEventLoopTimer* list_next;
    MivoEventLoopTimer* queue_next;
    MivoEventLoopTimerRequest request;
    bool queued;
    bool active;
    bool periodic;
};

struct MivoEventLoop {
    // The task that allocated the loop. Every owner-only call compares this with the current task.
    PortTask* thread_id;
    std::atomic<MivoEventLoopState> state;
    // The item whose callback is running now, so that unsubscribing it defers the free.
    MivoEventLoopItem* current_item;
    MivoEventLoopItem* table;
    // Guarded by the kernel lock: notifications append from any context.
    MivoEventLoopItem* waiting_head;
    MivoEventLoopItem* waiting_tail;
    // Owner thread only.
    MivoEventLoopTimer* timer_list;
    MivoEventLoopTimer* timer_queue_head;
    MivoEventLoopTimer* timer_queue_tail;
    PendingItem* pending_head;
    PendingItem* pending_tail;
    struct {
        uint32_t interval;
        uint32_t prev_time;
        MivoEventLoopTickCallback callback;
        void* callback_context;
    } tick;
    struct {
        // Bits accumulate here from any context. custom_process takes them and resets them to
        // zero.
        uint32_t events; // kernel lock
        MivoEventLoopCustomCallback callback;
        void* context;
    } custom;
};

static void check_owner(const MivoEventLoop* loop) {
    mivo_check(loop != nullptr);
    mivo_check(loop->thread_id == port_task_current());
}

// Sets bits in the owner's notification slot. The loop's port_notify_wait picks them up together
// on its next wake.
static void raise_flags(MivoEventLoop* loop, uint32_t flags) {
    port_notify_set(loop->thread_id, kWakeSlot, flags);
}

// Only the exit signal is handled, by stopping the loop. Returning false leaves every other signal
// unhandled.
static bool default_signal_handler(uint32_t signal, void* argument, void* context) {
    (void)argument;
    if(signal != MivoThreadSignalExit) return false;
    mivo_event_loop_stop((MivoEventLoop*)context);
    return true;
}

// The loop is tied to the calling task. Stale bits in its wake slot are cleared so they cannot
// trigger this new loop. The default signal handler is installed only if the thread has none yet.
MivoEventLoop* mivo_event_loop_alloc(void) {
    mivo_check(!mivo_kernel_is_irq_or_masked());
    MivoEventLoop* loop = (MivoEventLoop*)mivo_malloc(sizeof(MivoEventLoop));
    new(&loop->state) std::atomic<MivoEventLoopState>(MivoEventLoopStateStopped);
    loop->thread_id = port_task_current();
    port_notify_clear(loop->thread_id, kWakeSlot, MivoEventLoopFlagAll);

    MivoThread* thread = mivo_thread_get_current();
    if(thread && mivo_thread_get_signal_callback(thread) == nullptr) {
        mivo_thread_set_signal_callback(thread, default_signal_handler, loop);
    }
    return loop;
}

// Applies queued timer requests, first in first out.
static void timer_apply_queue(MivoEventLoop* loop);

void mivo_event_loop_free(MivoEventLoop* loop) {
    check_owner(loop);
    mivo_check(loop->state == MivoEventLoopStateStopped);

    MivoThread* thread = mivo_thread_get_current();
    // The handler is removed only if it is still this file's default, so a handler the application
    // installed later stays in place.
    if(thread && mivo_thread_get_signal_callback(thread) == default_signal_handler) {
        mivo_thread_set_signal_callback(thread, nullptr, nullptr);
    }

    // Queued timer frees are applied before the timer list is checked to be empty.
    timer_apply_queue(loop);
    mivo_check(loop->timer_list == nullptr);
    mivo_check(loop->waiting_head == nullptr);
    // Every object must be unsubscribed first: a link left pointing at a freed item
    // would be written by the next put on that object.
    mivo_check(loop->table == nullptr);

    // Pending callbacks that have not run are dropped without being called.
    while(loop->pending_head) {
        PendingItem* item = loop->pending_head;
        loop->pending_head = item->next;
        mivo_free(item);
    }

    uint32_t flags = port_notify_clear(loop->thread_id, kWakeSlot, MivoEventLoopFlagAll) & MivoEventLoopFlagAll;
    if(flags)
        mivo_log_print_format(MivoLogLevelDebug, TAG, "Some events were not processed: 0x%lx", (unsigned long)flags);

    // The atomic was built with placement new, so it is destroyed explicitly before the raw memory
    // is freed.
    loop->state.~atomic();
    mivo_free(loop);
}

MivoEventLoopState mivo_event_loop_get_state(MivoEventLoop* loop) {
    mivo_check(loop != nullptr);
    return loop->state;
}

// Only raises a flag, so any thread may call it. The loop leaves run at its next wake, and other
// flags received in that same wake are left for a later run.
void mivo_event_loop_stop(MivoEventLoop* loop) {
    mivo_check(loop != nullptr);
    raise_flags(loop, MivoEventLoopFlagStop);
}

// Waiting list, kernel lock held.
static void waiting_append(MivoEventLoop* loop, MivoEventLoopItem* item) {
    item->waiting = true;
    item->waiting_next = nullptr;
    if(loop->waiting_tail) {
        loop->waiting_tail->waiting_next = item;
    } else {
        loop->waiting_head = item;
    }
    loop->waiting_tail = item;
}

static MivoEventLoopItem* waiting_pop(MivoEventLoop* loop) {
    MivoEventLoopItem* item = loop->waiting_head;
    if(!item) return nullptr;
    loop->waiting_head = item->waiting_next;
    if(!loop->waiting_head) loop->waiting_tail = nullptr;
    item->waiting = false;
    item->waiting_next = nullptr;
    return item;
}

// A linear search. When the tail is removed, the tail moves back to the item before it.
static void waiting_unlink(MivoEventLoop* loop, MivoEventLoopItem* item) {
    MivoEventLoopItem* previous = nullptr;
    for(MivoEventLoopItem* it = loop->waiting_head; it; previous = it, it = it->waiting_next) {
        if(it != item) continue;
        if(previous) {
            previous->waiting_next = item->waiting_next;
        } else {
            loop->waiting_head = item->waiting_next;
        }
        if(loop->waiting_tail == item) loop->waiting_tail = previous;
        item->waiting = false;
        item->waiting_next = nullptr;
        return;
    }
}

// Objects call this while already holding the kernel lock (event_flag does), so the lock is taken
// nested here. The flag is raised even when the item is already waiting.
void mivo_event_loop_link_notify(MivoEventLoopLink* link, MivoEventLoopEvent event) {
    mivo_check(link != nullptr);
    if(event != MivoEventLoopEventIn && event != MivoEventLoopEventOut) mivo_crash(nullptr);
    port_kernel_lock();
    MivoEventLoopItem* item = event == MivoEventLoopEventIn ? link->item_in : link->item_out;
    if(item && item->owner) {
        if(!item->waiting) waiting_append(item->owner, item);
        raise_flags(item->owner, MivoEventLoopFlagEvent);
    }
    port_kernel_unlock();
}

static MivoEventLoopItem* table_find(MivoEventLoop* loop, void* object) {
    for(MivoEventLoopItem* item = loop->table; item; item = item->table_next) {
        if(item->object == object) return item;
    }
    return nullptr;
}

static void subscribe(MivoEventLoop* loop, void* object, const MivoEventLoopContract* contract,
    MivoEventLoopEvent event, MivoEventLoopEventCallback callback, void* context) {
    check_owner(loop);
    mivo_check(object != nullptr);
    mivo_assert(contract != nullptr);
    mivo_check(callback != nullptr);
    // Only one item per object per loop is allowed, so a single loop cannot watch the same object
    // for both input and output.
    mivo_check(table_find(loop, object) == nullptr);
    MivoEventLoopEvent direction = (MivoEventLoopEvent)(event & MivoEventLoopEventMask);
    if(direction != MivoEventLoopEventIn && direction != MivoEventLoopEventOut) mivo_crash(nullptr);

    MivoEventLoopItem* item = (MivoEventLoopItem*)mivo_malloc(sizeof(MivoEventLoopItem));
    item->owner = loop;
    item->event = event;
    item->object = object;
    item->contract = contract;
    item->callback = callback;
    item->callback_context = context;
    item->table_next = loop->table;
    loop->table = item;

    port_kernel_lock();
    MivoEventLoopLink* link = contract->get_link(object);
    MivoEventLoopItem** slot = direction == MivoEventLoopEventIn ? &link->item_in : &link->item_out;
    // Each direction slot of an object holds one item, so only one loop can watch an object in a
    // given direction.
    mivo_check(*slot == nullptr);
    *slot = item;
    // A level-triggered subscription whose object is already ready is queued at once, so data that
    // arrived before subscribing is not missed. An edge subscription waits for the next
    // notification.
    if(!(event & MivoEventLoopEventFlagEdge) && contract->get_level(object, direction)) {
        waiting_append(loop, item);
        raise_flags(loop, MivoEventLoopFlagEvent);
    }
    port_kernel_unlock();
}

void mivo_event_loop_subscribe_message_queue(MivoEventLoop* loop, MivoMessageQueue* queue, MivoEventLoopEvent event,
    MivoEventLoopEventCallback callback, void* context) {
    subscribe(loop, queue, &mivo_message_queue_contract, event, callback, context);
}

void mivo_event_loop_subscribe_stream_buffer(MivoEventLoop* loop, MivoStreamBuffer* buffer, MivoEventLoopEvent event,
    MivoEventLoopEventCallback callback, void* context) {
    subscribe(loop, buffer, &mivo_stream_buffer_contract, event, callback, context);
}

void mivo_event_loop_subscribe_semaphore(MivoEventLoop* loop, MivoSemaphore* semaphore, MivoEventLoopEvent event,
    MivoEventLoopEventCallback callback, void* context) {
    subscribe(loop, semaphore, &mivo_semaphore_contract, event, callback, context);
}

void mivo_event_loop_subscribe_event_flag(MivoEventLoop* loop, MivoEventFlag* flag, MivoEventLoopEvent event,
    MivoEventLoopEventCallback callback, void* context) {
    subscribe(loop, flag, &mivo_event_flag_contract, event, callback, context);
}

// Clearing the slot under the kernel lock stops further notifications, and any waiting entry is
// removed in the same locked section.
static void unsubscribe_item(MivoEventLoop* loop, MivoEventLoopItem* item) {
    mivo_check(item->owner == loop);
    for(MivoEventLoopItem** it = &loop->table; *it; it = &(*it)->table_next) {
        if(*it == item) {
            *it = item->table_next;
            break;
        }
    }
    port_kernel_lock();
    MivoEventLoopLink* link = item->contract->get_link(item->object);
    MivoEventLoopItem** slot =
        (item->event & MivoEventLoopEventMask) == MivoEventLoopEventIn ? &link->item_in : &link->item_out;
    mivo_check(*slot == item);
    *slot = nullptr;
    if(item->waiting) waiting_unlink(loop, item);
    port_kernel_unlock();

    if(item == loop->current_item) {
        item->owner = nullptr; // freed once its callback returns
    } else {
        mivo_free(item);
    }
}

void mivo_event_loop_unsubscribe(MivoEventLoop* loop, void* object) {
    check_owner(loop);
    mivo_check(object != nullptr);
    MivoEventLoopItem* item = table_find(loop, object);
    mivo_check(item != nullptr);
    unsubscribe_item(loop, item);
}

bool mivo_event_loop_is_subscribed(MivoEventLoop* loop, void* object) {
    check_owner(loop);
    return table_find(loop, object) != nullptr;
}

// Handles one item per wake. The flag raised at the end brings the loop straight back while items
// remain, which gives timers and other flags a turn between items.
static void process_waiting(MivoEventLoop* loop) {
    port_kernel_lock();
    MivoEventLoopItem* item = waiting_pop(loop);
    port_kernel_unlock();
    if(!item) return;

    loop->current_item = item;
    // A once item is unsubscribed before its callback runs, so the callback may subscribe the
    // object again. The item itself is freed afterwards, because owner is now null.
    if(item->event & MivoEventLoopEventFlagOnce) unsubscribe_item(loop, item);

    MivoEventLoopProcessStatus status = MivoEventLoopProcessStatusComplete;
    MivoEventLoopEvent direction = (MivoEventLoopEvent)(item->event & MivoEventLoopEventMask);
    if(item->event & MivoEventLoopEventFlagEdge) {
        item->callback(item->object, item->callback_context);
    } else {
        port_kernel_lock();
        bool level = item->contract->get_level(item->object, direction);
        port_kernel_unlock();
        // A level item whose level has dropped is skipped. If the level is still true after the
        // callback, the item is queued again. Example: a queue holding 3 messages, with one taken
        // per call, gets 3 calls.
        if(level) {
            item->callback(item->object, item->callback_context);
            // An item unsubscribed by its callback may name an object that is gone.
            if(item->owner) {
                port_kernel_lock();
                level = item->contract->get_level(item->object, direction);
                port_kernel_unlock();
                if(level) status = MivoEventLoopProcessStatusIncomplete;
            }
        }
    }
    loop->current_item = nullptr;
    if(item->owner == nullptr) status = MivoEventLoopProcessStatusFreeLater;

    switch(status) {
    case MivoEventLoopProcessStatusComplete:
        break;
    case MivoEventLoopProcessStatusIncomplete:
        port_kernel_lock();
        if(!item->waiting) waiting_append(loop, item);
        port_kernel_unlock();
        break;
    case MivoEventLoopProcessStatusFreeLater:
        mivo_free(item);
        break;
    default:
        mivo_crash(nullptr);
    }

    port_kernel_lock();
    if(loop->waiting_head) raise_flags(loop, MivoEventLoopFlagEvent);
    port_kernel_unlock();
}

// Timers (owner thread only).

static uint32_t timer_remaining(const MivoEventLoopTimer* timer, uint32_t now) {
    uint32_t elapsed = now - timer->start_time;
    return elapsed >= timer->interval ? 0 : timer->interval - elapsed;
}

static void timer_list_remove(MivoEventLoop* loop, MivoEventLoopTimer* timer) {
    for(MivoEventLoopTimer** it = &loop->timer_list; *it; it = &(*it)->list_next) {
        if(*it == timer) {
            *it = timer->list_next;
            timer->list_next = nullptr;
            return;
        }
    }
}

// Timers that expire at the same tick keep the order they were started in.
static void timer_list_insert(MivoEventLoop* loop, MivoEventLoopTimer* timer, uint32_t now) {
    // Sorted by time left, shortest first. The <= places a new timer after equal ones.
    uint32_t remaining = timer_remaining(timer, now);
    MivoEventLoopTimer** it = &loop->timer_list;
    while(*it && timer_remaining(*it, now) <= remaining) it = &(*it)->list_next;
    timer->list_next = *it;
    *it = timer;
}

static void timer_apply_queue(MivoEventLoop* loop) {
    uint32_t now = mivo_get_tick();
    while(loop->timer_queue_head) {
        MivoEventLoopTimer* timer = loop->timer_queue_head;
        loop->timer_queue_head = timer->queue_next;
        if(!loop->timer_queue_head) loop->timer_queue_tail = nullptr;
        timer->queue_next = nullptr;
        timer->queued = false;

        // An active timer leaves the list before any request is applied, so a start on a running
        // timer restarts it from now.
        if(timer->active) timer_list_remove(loop, timer);
        MivoEventLoopTimerRequest request = timer->request;
        timer->request = MivoEventLoopTimerRequestNone;
        switch(request) {
        case MivoEventLoopTimerRequestStart:
            timer->interval = timer->next_interval;
            timer->start_time = now;
            timer->active = true;
            timer_list_insert(loop, timer, now);
            break;
        case MivoEventLoopTimerRequestStop:
            timer->active = false;
            break;
        case MivoEventLoopTimerRequestFree:
            mivo_free(timer);
            break;
        default:
            mivo_crash(nullptr);
        }
    }
}

// A timer that already has a queued request moves to the tail, and its request is replaced, so the
// last request wins. Example: start then stop before the loop wakes applies only the stop.
static void timer_queue_request(MivoEventLoopTimer* timer, MivoEventLoopTimerRequest request) {
    MivoEventLoop* loop = timer->owner;
    check_owner(loop);
    // Once a free is queued, no further request is accepted, because applying the free releases
    // the timer's memory.
    mivo_check(timer->request != MivoEventLoopTimerRequestFree);
    if(timer->queued) {
        MivoEventLoopTimer* previous = nullptr;
        for(MivoEventLoopTimer* it = loop->timer_queue_head; it; previous = it, it = it->queue_next) {
            if(it != timer) continue;
            if(previous) {
                previous->queue_next = timer->queue_next;
            } else {
                loop->timer_queue_head = timer->queue_next;
            }
            if(loop->timer_queue_tail == timer) loop->timer_queue_tail = previous;
            break;
        }
    }
    timer->queue_next = nullptr;
    if(loop->timer_queue_tail) {
        loop->timer_queue_tail->queue_next = timer;
    } else {
        loop->timer_queue_head = timer;
    }
    loop->timer_queue_tail = timer;
    timer->queued = true;
    timer->request = request;
    raise_flags(loop, MivoEventLoopFlagTimer);
}

MivoEventLoopTimer* mivo_event_loop_timer_alloc(
    MivoEventLoop* loop, MivoEventLoopTimerCallback callback, MivoEventLoopTimerType type, void* context) {
    check_owner(loop);
    mivo_check(callback != nullptr);
    mivo_check(type == MivoEventLoopTimerTypeOnce || type == MivoEventLoopTimerTypePeriodic);
    MivoEventLoopTimer* timer = (MivoEventLoopTimer*)mivo_malloc(sizeof(MivoEventLoopTimer));
    timer->owner = loop;
    timer->callback = callback;
    timer->context = context;
    timer->periodic = type == MivoEventLoopTimerTypePeriodic;
    return timer;
}

void mivo_event_loop_timer_free(MivoEventLoopTimer* timer) {
    mivo_check(timer != nullptr);
    timer_queue_request(timer, MivoEventLoopTimerRequestFree);
}

// The interval is applied only when the queue is processed. A one-shot timer with interval 0 is
// due at once.
void mivo_event_loop_timer_start(MivoEventLoopTimer* timer, uint32_t interval) {
    mivo_check(timer != nullptr);
    // A periodic timer of interval 0 would be due forever.
    mivo_check(!timer->periodic || interval > 0);
    timer->next_interval = interval;
    timer_queue_request(timer, MivoEventLoopTimerRequestStart);
}

void mivo_event_loop_timer_restart(MivoEventLoopTimer* timer) {
    mivo_check(timer != nullptr);
    // Restart reuses the interval of a queued start if there is one, and otherwise the interval in
    // effect.
    timer->next_interval = timer->request == MivoEventLoopTimerRequestStart ? timer->next_interval : timer->interval;
    mivo_check(!timer->periodic || timer->next_interval > 0);
    timer_queue_request(timer, MivoEventLoopTimerRequestStart);
}

void mivo_event_loop_timer_stop(MivoEventLoopTimer* timer) {
    mivo_check(timer != nullptr);
    timer_queue_request(timer, MivoEventLoopTimerRequestStop);
}

uint32_t mivo_event_loop_timer_get_remaining_time(const MivoEventLoopTimer* timer) {
    mivo_check(timer != nullptr);
    check_owner(timer->owner);
    if(timer->request == MivoEventLoopTimerRequestStart) return timer->next_interval;
    // A stopped timer, or one with a queued stop or free, reports 0 time left.
    if(!timer->active || timer->request != MivoEventLoopTimerRequestNone) return 0;
    return timer_remaining(timer, mivo_get_tick());
}

uint32_t mivo_event_loop_timer_get_interval(const MivoEventLoopTimer* timer) {
    mivo_check(timer != nullptr);
    check_owner(timer->owner);
    return timer->request == MivoEventLoopTimerRequestStart ? timer->next_interval : timer->interval;
}

bool mivo_event_loop_timer_is_running(const MivoEventLoopTimer* timer) {
    mivo_check(timer != nullptr);
    check_owner(timer->owner);
    // A start that is still queued counts: rate limiters test this right after starting.
    if(timer->request == MivoEventLoopTimerRequestStart) return true;
    return timer->active && timer->request == MivoEventLoopTimerRequestNone;
}

// Only the head of the sorted list is checked, and at most one timer fires per call. Example,
// periodic: interval 10, start 100, now 125 gives one callback and a new start of 120, so the next
// firing is due at 130.
static bool timer_process_expired(MivoEventLoop* loop) {
    MivoEventLoopTimer* timer = loop->timer_list;
    if(!timer) return false;
    uint32_t now = mivo_get_tick();
    uint32_t elapsed = now - timer->start_time;
    if(elapsed < timer->interval) return false;
    // A pending request decides this timer's fate; the queue handles it.
    if(timer->request != MivoEventLoopTimerRequestNone) return false;

    timer_list_remove(loop, timer);
    if(timer->periodic) {
        // Missed periods are skipped, keeping the phase.
        timer->start_time += (elapsed / timer->interval) * timer->interval;
        timer_list_insert(loop, timer, now);
    } else {
        timer->active = false;
    }
    // The callback runs after the list is updated, so it can stop, restart or free its own timer
    // through the request queue.
    timer->callback(timer->context);
    return true;
}

static void tick_process(MivoEventLoop* loop) {
    if(!loop->tick.callback) return;
    uint32_t now = mivo_get_tick();
    // prev_time moves forward by a whole interval rather than jumping to now, keeping the phase.
    // After a stall, the callback runs once per loop pass, because wait_time returns 0 until it
    // has caught up.
    if(now - loop->tick.prev_time >= loop->tick.interval) {
        loop->tick.prev_time += loop->tick.interval;
        loop->tick.callback(loop->tick.callback_context);
    }
}

void mivo_event_loop_tick_set(
    MivoEventLoop* loop, uint32_t interval, MivoEventLoopTickCallback callback, void* context) {
    check_owner(loop);
    // A null callback turns the tick off. Otherwise the interval must be positive.
    mivo_check(callback == nullptr || interval > 0);
    loop->tick.interval = interval;
    loop->tick.callback = callback;
    loop->tick.callback_context = context;
    loop->tick.prev_time = mivo_get_tick();
}

void mivo_event_loop_pend_callback(MivoEventLoop* loop, MivoEventLoopPendingCallback callback, void* context) {
    check_owner(loop);
    mivo_check(callback != nullptr);
    PendingItem* item = (PendingItem*)mivo_malloc(sizeof(PendingItem));
    item->callback = callback;
    item->context = context;
    if(loop->pending_tail) {
        loop->pending_tail->next = item;
    } else {
        loop->pending_head = item;
    }
    loop->pending_tail = item;
    raise_flags(loop, MivoEventLoopFlagPending);
}

// Each item is unlinked and freed before its callback runs. Callbacks pended from inside a
// callback join the list and run in this same pass.
static void pending_process(MivoEventLoop* loop) {
    while(loop->pending_head) {
        PendingItem* item = loop->pending_head;
        loop->pending_head = item->next;
        if(!loop->pending_head) loop->pending_tail = nullptr;
        MivoEventLoopPendingCallback callback = item->callback;
        void* context = item->context;
        mivo_free(item);
        callback(context);
    }
}

void mivo_event_loop_set_custom_event_callback(
    MivoEventLoop* loop, MivoEventLoopCustomCallback callback, void* context) {
    check_owner(loop);
    mivo_check(callback != nullptr);
    loop->custom.callback = callback;
    loop->custom.context = context;
    port_kernel_lock();
    // Events set before any callback existed are still waiting, because custom_process returns
    // without taking them. Raising the flag here delivers them.
    if(loop->custom.events) raise_flags(loop, MivoEventLoopFlagCustom);
    port_kernel_unlock();
}

void mivo_event_loop_set_custom_event(MivoEventLoop* loop, uint32_t events) {
    mivo_check(loop != nullptr);
    port_kernel_lock();
    loop->custom.events |= events;
    raise_flags(loop, MivoEventLoopFlagCustom);
    port_kernel_unlock();
}

// The callback receives whatever accumulated, which is 0 if mivo_event_loop_set_custom_event was
// called with 0.
static void custom_process(MivoEventLoop* loop) {
    if(!loop->custom.callback) return;
    port_kernel_lock();
    uint32_t events = loop->custom.events;
    loop->custom.events = 0;
    port_kernel_unlock();
    loop->custom.callback(events, loop->custom.context);
}

// Returns the shorter of the head timer's time left and the tick's time left, or MivoWaitForever
// when there is neither.
static uint32_t wait_time(MivoEventLoop* loop) {
    uint32_t now = mivo_get_tick();
    uint32_t wait = MivoWaitForever;
    if(loop->timer_list) wait = timer_remaining(loop->timer_list, now);
    if(loop->tick.callback) {
        uint32_t elapsed = now - loop->tick.prev_time;
        uint32_t remaining = elapsed >= loop->tick.interval ? 0 : loop->tick.interval - elapsed;
        if(remaining < wait) wait = remaining;
    }
    return wait;
}

void mivo_event_loop_run(MivoEventLoop* loop) {
    check_owner(loop);
    loop->state = MivoEventLoopStateRunning;
    loop->tick.prev_time = mivo_get_tick();

    // A stop drops the flags that came with it; raise them again for whatever is
    // still queued so a loop that runs again loses no wake-up.
    port_kernel_lock();
    uint32_t flags = 0;
    if(loop->waiting_head) flags |= MivoEventLoopFlagEvent;
    if(loop->timer_queue_head) flags |= MivoEventLoopFlagTimer;
    if(loop->pending_head) flags |= MivoEventLoopFlagPending;
    if(loop->custom.events) flags |= MivoEventLoopFlagCustom;
    if(flags) raise_flags(loop, flags);
    port_kernel_unlock();

    for(;;) {
        uint32_t received = 0;
        // A wake that is not MivoStatusOk, such as a timeout, skips flag handling but still
        // reaches the timer and tick step below.
        MivoStatus status = port_notify_wait(kWakeSlot, MivoEventLoopFlagAll, false, true, wait_time(loop), &received);
        if(status == MivoStatusOk) {
            // Stop is checked first, and flags received with it are not handled. The re-raise at
            // the start of the next run restores them for any work still queued.
            if(received & MivoEventLoopFlagStop) break;
            if(received & MivoEventLoopFlagEvent) process_waiting(loop);
            if(received & MivoEventLoopFlagTimer) timer_apply_queue(loop);
            if(received & MivoEventLoopFlagPending) pending_process(loop);
            if(received & MivoEventLoopFlagCustom) custom_process(loop);
        }
        // Tick work runs only in a pass where no timer fired, so each pass does at most one of the
        // two.
        if(!timer_process_expired(loop)) tick_process(loop);
    }
    loop->state = MivoEventLoopStateStopped;
}
