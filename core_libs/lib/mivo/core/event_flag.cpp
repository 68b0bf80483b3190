/*
 * Keeps a 24-bit event word together with a queue of blocked waiters and an event-loop link, all
 * read and written under the kernel lock. Setting bits ORs them in, wakes every waiter and
 * notifies the loop item watching for input. Clearing bits, or a wait that succeeds, notifies the
 * item watching for output. A waiter checks its condition again after each wake until the
 * condition holds, a zero timeout makes it give up, or its deadline passes. The contract at the
 * end gives the event loop this link and the level test it uses when subscribing.
 */
#include "mivo/core/event_flag.h"

#include "mivo/core/check.h"
#include "mivo/core/event_loop_contract.h"
#include "mivo/core/heap.h"
#include "mivo/core/port.h"

// State guarded by the kernel lock.
struct MivoEventFlag {
    // Holds the loop items watching this flag, filled in by the event loop's subscribe. Free
    // checks that both are empty, so every loop must unsubscribe before the flag is freed.
    MivoEventLoopLink link;
    // Only bits inside MIVO_EVENT_FLAG_BITS are ever set, because set and clear both refuse any
    // other bits.
    uint32_t bits;
    PortWaitQueue* waiters;
};

MivoEventFlag* mivo_event_flag_alloc(void) {
    mivo_check(!port_in_isr());
    MivoEventFlag* flag = (MivoEventFlag*)mivo_malloc(sizeof(MivoEventFlag));
    flag->waiters = port_wait_queue_alloc();
    return flag;
}

void mivo_event_flag_free(MivoEventFlag* flag) {
    mivo_check(flag != nullptr);
    mivo_check(!port_in_isr());
    mivo_check(flag->link.item_in == nullptr && flag->link.item_out == nullptr);
    port_wait_queue_free(flag->waiters);
    mivo_free(flag);
}

uint32_t mivo_event_flag_set(MivoEventFlag* flag, uint32_t bits) {
    mivo_check(flag != nullptr);
    mivo_check((bits & ~MIVO_EVENT_FLAG_BITS) == 0);
    // Applied at once even from an interrupt, so a watching loop never sees a stale
    // level for a notification it was just sent.
    port_kernel_lock();
    flag->bits |= bits;
    // A thread gets the whole word after the OR, and an interrupt gets only the bits it passed.
    // Example: with 0x4 already set, setting 0x1 returns 0x5 to a thread and 0x1 to an interrupt.
    uint32_t result = port_in_isr() ? bits : flag->bits;
    // Every waiter wakes and tests its own condition again, so waiters on other bits just go back
    // to waiting.
    port_wake_all(flag->waiters);
    // Right after the OR this is nonzero whenever bits is nonzero, so only a set with bits 0 skips
    // the notification.
    if(flag->bits & bits) mivo_event_loop_link_notify(&flag->link, MivoEventLoopEventIn);
    port_kernel_unlock();
    return result;
}

uint32_t mivo_event_flag_clear(MivoEventFlag* flag, uint32_t bits) {
    mivo_check(flag != nullptr);
    mivo_check((bits & ~MIVO_EVENT_FLAG_BITS) == 0);
    port_kernel_lock();
    uint32_t before = flag->bits;
    flag->bits &= ~bits;
    // The output item is notified only if a bit that was set is now cleared. Example: with word
    // 0x3, clearing 0x4 returns 0x3 and notifies nothing.
    if(before & bits) mivo_event_loop_link_notify(&flag->link, MivoEventLoopEventOut);
    port_kernel_unlock();
    return before;
}

uint32_t mivo_event_flag_get(MivoEventFlag* flag) {
    mivo_check(flag != nullptr);
    port_kernel_lock();
    uint32_t bits = flag->bits;
    port_kernel_unlock();
    return bits;
}

uint32_t mivo_event_flag_wait(MivoEventFlag* flag, uint32_t bits, uint32_t options, uint32_t timeout) {
    mivo_check(flag != nullptr);
    mivo_check(!port_in_isr());
    mivo_check(bits != 0 && (bits & ~MIVO_EVENT_FLAG_BITS) == 0);
    // Any mode versus all mode. Example: waiting on 0x6 with word 0x2 satisfies any mode but not
    // all mode.
    bool all = (options & MivoFlagWaitAll) != 0;
    auto satisfied = [&] { return all ? (flag->bits & bits) == bits : (flag->bits & bits) != 0; };
    // The deadline is fixed once, before the loop, so repeated wakes do not stretch the total
    // timeout.
    uint64_t deadline = port_deadline(timeout);

    port_kernel_lock();
    uint32_t result;
    for(;;) {
        if(satisfied()) {
            result = flag->bits;
            // The result is the word before the waited bits are cleared. The output notification
            // is sent even when MivoFlagNoClear leaves the word unchanged.
            if(!(options & MivoFlagNoClear)) flag->bits &= ~bits;
            mivo_event_loop_link_notify(&flag->link, MivoEventLoopEventOut);
            break;
        }
        // A zero timeout only polls, and it never blocks on the wait queue.
        if(timeout == 0) {
            result = (uint32_t)MivoStatusErrorResource;
            break;
        }
        // If the wait times out but the bits arrived at the last moment, the next pass of the loop
        // still takes them. If the wait returns true, the loop tests the condition again, since
        // another waiter may have cleared the bits first.
        if(!port_wait_until(flag->waiters, deadline) && !satisfied()) {
            result = (uint32_t)MivoStatusErrorTimeout;
            break;
        }
    }
    port_kernel_unlock();
    return result;
}

static MivoEventLoopLink* flag_get_link(void* object) {
    return &((MivoEventFlag*)object)->link;
}

// Input is ready when any bit is set. Output is ready while at least one bit is still clear,
// meaning there is still room to set more bits.
static bool flag_get_level(void* object, MivoEventLoopEvent event) {
    MivoEventFlag* flag = (MivoEventFlag*)object;
    if(event == MivoEventLoopEventIn) return (flag->bits & MIVO_EVENT_FLAG_BITS) != 0;
    return (flag->bits & MIVO_EVENT_FLAG_BITS) != MIVO_EVENT_FLAG_BITS;
}

// The event loop's subscribe uses this pair to find the flag's link slots and to test its level.
const MivoEventLoopContract mivo_event_flag_contract = {flag_get_link, flag_get_level};
