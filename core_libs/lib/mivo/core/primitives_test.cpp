/*
 * Tests the kernel primitives through their public calls: message queues, semaphores, mutexes,
 * event flags, stream buffers, timers and critical sections. Each case checks the status returned
 * for full or empty objects, for a zero timeout against a bounded one, for bad parameters, and for
 * calls made inside a simulated interrupt, which in_isr sets up around a lambda. Fatal misuse is
 * checked with EXPECT_EXIT, which runs the call in a child process and expects exit code 4 with a
 * given message. Cross-thread cases use std::thread or mivo threads, and
 * mivo_thread_wait_first_block makes sure a reader is already blocked before data is sent.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mivo/core/core.h"
#include "mivo/core/port.h"
#include "test_support/test_support.h"

namespace {

// Runs `body` as a simulated interrupt handler.
template <typename Body> void in_isr(Body body) {
    // Enter and exit must pair, so every primitive call made by the body sees interrupt context
    // and the calls after it see thread context again.
    port_isr_enter("TestIrq");
    body();
    port_isr_exit();
}

TEST(MessageQueue, FullQueueTimeOutsAndFifoOrder) {
    MivoMessageQueue* queue = mivo_message_queue_alloc(2, sizeof(uint32_t));
    uint32_t value = 1;
    EXPECT_EQ(mivo_message_queue_put(queue, &value, 0), MivoStatusOk);
    value = 2;
    EXPECT_EQ(mivo_message_queue_put(queue, &value, 0), MivoStatusOk);
    // A full queue gives ErrorResource at timeout 0 but ErrorTimeout once a wait was allowed, so
    // callers can tell "no room now" from "no room in time".
    EXPECT_EQ(mivo_message_queue_put(queue, &value, 0), MivoStatusErrorResource);
    EXPECT_EQ(mivo_message_queue_put(queue, &value, 10), MivoStatusErrorTimeout);
    // The queue is full here, yet a null item still gives ErrorParameter, so the parameter check
    // comes before the space check.
    EXPECT_EQ(mivo_message_queue_put(queue, nullptr, 0), MivoStatusErrorParameter);
    EXPECT_EQ(mivo_message_queue_get_count(queue), 2u);
    EXPECT_EQ(mivo_message_queue_get_space(queue), 0u);

    uint32_t out = 0;
    // FIFO: the first value put (1) comes out first, then 2.
    EXPECT_EQ(mivo_message_queue_get(queue, &out, 0), MivoStatusOk);
    EXPECT_EQ(out, 1u);
    EXPECT_EQ(mivo_message_queue_get(queue, &out, 0), MivoStatusOk);
    EXPECT_EQ(out, 2u);
    EXPECT_EQ(mivo_message_queue_get(queue, &out, 0), MivoStatusErrorResource);
    // Empty gives the same split: ErrorResource at timeout 0, ErrorTimeout after 5 ms.
    EXPECT_EQ(mivo_message_queue_get(queue, &out, 5), MivoStatusErrorTimeout);
    mivo_message_queue_free(queue);
}

TEST(MessageQueue, BlockedWriterAndReaderWake) {
    // A capacity of 1 makes the producer block on nearly every put, so each of the 100 values
    // needs a wake-up in both directions.
    MivoMessageQueue* queue = mivo_message_queue_alloc(1, sizeof(int));
    std::thread consumer([queue] {
        int got = 0;
        for(int expected = 0; expected < 100; expected++) {
            // ASSERT inside the lambda only returns from the lambda; a failure still lets the main
            // thread reach join.
            ASSERT_EQ(mivo_message_queue_get(queue, &got, MivoWaitForever), MivoStatusOk);
            ASSERT_EQ(got, expected);
        }
    });
    // `i` changes right after each put, so the in-order check in the consumer shows the queue
    // keeps its own copy of each item.
    for(int i = 0; i < 100; i++) ASSERT_EQ(mivo_message_queue_put(queue, &i, MivoWaitForever), MivoStatusOk);
    consumer.join();
    mivo_message_queue_free(queue);
}

TEST(MessageQueue, InterruptRules) {
    MivoMessageQueue* queue = mivo_message_queue_alloc(1, sizeof(int));
    int value = 7;
    in_isr([&] {
        // Inside an interrupt a nonzero timeout is a parameter error rather than a wait; only
        // timeout 0 is accepted.
        EXPECT_EQ(mivo_message_queue_put(queue, &value, 10), MivoStatusErrorParameter);
        EXPECT_EQ(mivo_message_queue_put(queue, nullptr, 0), MivoStatusErrorParameter);
        EXPECT_EQ(mivo_message_queue_put(queue, &value, 0), MivoStatusOk);
        EXPECT_EQ(mivo_message_queue_put(queue, &value, 0), MivoStatusErrorResource);
        // Reset is refused in an interrupt with ErrorISR but works from a thread below, leaving
        // the count at 0.
        EXPECT_EQ(mivo_message_queue_reset(queue), MivoStatusErrorISR);
    });
    EXPECT_EQ(mivo_message_queue_reset(queue), MivoStatusOk);
    EXPECT_EQ(mivo_message_queue_get_count(queue), 0u);
    mivo_message_queue_free(queue);
    // Allocating from an interrupt is fatal, not a returned error.
    EXPECT_EXIT(in_isr([] { mivo_message_queue_alloc(1, 1); }), testing::ExitedWithCode(4), "mivo_check failed");
}

TEST(Semaphore, CountsAndLimits) {
    // mivo_semaphore_alloc takes the maximum count first and the initial count second: (1, 1) is
    // one free token.
    MivoSemaphore* binary_given = mivo_semaphore_alloc(1, 1);
    EXPECT_EQ(mivo_semaphore_acquire(binary_given, 0), MivoStatusOk);
    EXPECT_EQ(mivo_semaphore_acquire(binary_given, 0), MivoStatusErrorResource);
    mivo_semaphore_free(binary_given);

    MivoSemaphore* binary_taken = mivo_semaphore_alloc(1, 0);
    EXPECT_EQ(mivo_semaphore_acquire(binary_taken, 0), MivoStatusErrorResource);
    EXPECT_EQ(mivo_semaphore_acquire(binary_taken, 5), MivoStatusErrorTimeout);
    mivo_semaphore_free(binary_taken);

    MivoSemaphore* counting = mivo_semaphore_alloc(3, 3);
    // Releasing at the maximum (3 of 3) gives ErrorResource and leaves the count at 3 instead of
    // raising it.
    EXPECT_EQ(mivo_semaphore_release(counting), MivoStatusErrorResource);
    EXPECT_EQ(mivo_semaphore_get_count(counting), 3u);
    EXPECT_EQ(mivo_semaphore_get_space(counting), 0u);
    in_isr([&] {
        // The interrupt rule matches the queue: timeout 1 is a parameter error, timeout 0 is
        // accepted.
        EXPECT_EQ(mivo_semaphore_acquire(counting, 1), MivoStatusErrorParameter);
        EXPECT_EQ(mivo_semaphore_acquire(counting, 0), MivoStatusOk);
        EXPECT_EQ(mivo_semaphore_release(counting), MivoStatusOk);
    });
    mivo_semaphore_free(counting);

    // A maximum of 0, or an initial count above the maximum (2 > 1), is fatal.
    EXPECT_EXIT(mivo_semaphore_alloc(0, 0), testing::ExitedWithCode(4), "mivo_check failed");
    EXPECT_EXIT(mivo_semaphore_alloc(1, 2), testing::ExitedWithCode(4), "mivo_check failed");
}

TEST(Mutex, OwnershipRecursionAndTimeOuts) {
    MivoMutex* recursive = mivo_mutex_alloc(MivoMutexTypeRecursive);
    EXPECT_EQ(mivo_mutex_acquire(recursive, 0), MivoStatusOk);
    EXPECT_EQ(mivo_mutex_acquire(recursive, 0), MivoStatusOk);
    // The owner's two acquires both succeed and ownership stays with the current thread.
    EXPECT_EQ(mivo_mutex_get_owner(recursive), mivo_thread_get_current_id());

    std::thread other([recursive] {
        // A non-owner can neither release nor take the recursive mutex; a bounded wait ends in
        // ErrorTimeout.
        EXPECT_EQ(mivo_mutex_release(recursive), MivoStatusErrorResource);
        EXPECT_EQ(mivo_mutex_acquire(recursive, 0), MivoStatusErrorResource);
        EXPECT_EQ(mivo_mutex_acquire(recursive, 5), MivoStatusErrorTimeout);
    });
    other.join();
    // Two releases match the two acquires; only after the second is there no owner, and a third
    // release is an error.
    EXPECT_EQ(mivo_mutex_release(recursive), MivoStatusOk);
    EXPECT_EQ(mivo_mutex_release(recursive), MivoStatusOk);
    EXPECT_EQ(mivo_mutex_get_owner(recursive), nullptr);
    EXPECT_EQ(mivo_mutex_release(recursive), MivoStatusErrorResource);
    mivo_mutex_free(recursive);

    MivoMutex* normal = mivo_mutex_alloc(MivoMutexTypeNormal);
    EXPECT_EQ(mivo_mutex_acquire(normal, 0), MivoStatusOk);
    // A normal mutex is not taken again by its owner.
    EXPECT_EQ(mivo_mutex_acquire(normal, 0), MivoStatusErrorResource);
    in_isr([&] {
        // Mutex calls are refused in an interrupt with ErrorISR, even a release by the owner
        // thread.
        EXPECT_EQ(mivo_mutex_acquire(normal, 0), MivoStatusErrorISR);
        EXPECT_EQ(mivo_mutex_release(normal), MivoStatusErrorISR);
    });
    EXPECT_EQ(mivo_mutex_release(normal), MivoStatusOk);
    mivo_mutex_free(normal);
    // An out-of-range mutex type ends in a "Fatal Error" exit rather than a failed mivo_check.
    EXPECT_EXIT(mivo_mutex_alloc((MivoMutexType)2), testing::ExitedWithCode(4), "Fatal Error");
}

TEST(EventFlag, SetClearWaitAndOptions) {
    MivoEventFlag* flag = mivo_event_flag_alloc();
    // Set returns the flags after setting (0x5), while clear returns them before clearing (still
    // 0x5, leaving 0x4).
    EXPECT_EQ(mivo_event_flag_set(flag, 0x5), 0x5u);
    EXPECT_EQ(mivo_event_flag_clear(flag, 0x1), 0x5u);
    EXPECT_EQ(mivo_event_flag_get(flag), 0x4u);
    // With only 0x4 set, waiting for any of 0x3 fails; error statuses come back cast into the same
    // uint32_t as flag values.
    EXPECT_EQ(mivo_event_flag_wait(flag, 0x3, MivoFlagWaitAny, 0), (uint32_t)MivoStatusErrorResource);
    EXPECT_EQ(mivo_event_flag_wait(flag, 0x3, MivoFlagWaitAny, 5), (uint32_t)MivoStatusErrorTimeout);

    mivo_event_flag_set(flag, 0x3);
    // 0x4 | 0x3 = 0x7; NoClear leaves all bits set, and the wait returns the flags as they stood.
    EXPECT_EQ(mivo_event_flag_wait(flag, 0x3, MivoFlagWaitAll | MivoFlagNoClear, 0), 0x7u);
    EXPECT_EQ(mivo_event_flag_get(flag), 0x7u);
    // Without NoClear the wait returns 0x7 and clears only the waited bits 0x3, leaving 0x4.
    EXPECT_EQ(mivo_event_flag_wait(flag, 0x3, MivoFlagWaitAll, 0), 0x7u);
    EXPECT_EQ(mivo_event_flag_get(flag), 0x4u);

    // From an interrupt this set returns the bits passed (0x10), not the 0x14 the flag then holds.
    in_isr([&] { EXPECT_EQ(mivo_event_flag_set(flag, 0x10), 0x10u); });
    EXPECT_EQ(mivo_event_flag_get(flag), 0x14u);

    // A waiter for all bits wakes only once the last one arrives.
    std::atomic<uint32_t> seen{0};
    // The waiter may start before or after either set; with WaitAll it returns only once both
    // 0x100 and 0x200 are present.
    std::thread waiter([&] { seen = mivo_event_flag_wait(flag, 0x300, MivoFlagWaitAll, 5000); });
    mivo_event_flag_set(flag, 0x100);
    mivo_event_flag_set(flag, 0x200);
    waiter.join();
    // The result also carries the older bits (0x14), so only the waited mask is compared.
    EXPECT_EQ(seen.load() & 0x300, 0x300u);
    mivo_event_flag_free(flag);

    // A bit this high is rejected by a check; the leaked flag does not matter because only the
    // child process runs this.
    EXPECT_EXIT(mivo_event_flag_set(mivo_event_flag_alloc(), 0x1000000), testing::ExitedWithCode(4), "mivo_check");
}

TEST(StreamBuffer, SpaceTriggerLevelAndReset) {
    // Capacity 16 bytes, trigger level 4.
    MivoStreamBuffer* buffer = mivo_stream_buffer_alloc(16, 4);
    EXPECT_EQ(mivo_stream_buffer_spaces_available(buffer), 16u);
    uint8_t data[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    // Send never writes past capacity: of 20 bytes with timeout 0, only 16 go in and 16 is
    // returned.
    EXPECT_EQ(mivo_stream_buffer_send(buffer, data, 20, 0), 16u);
    EXPECT_EQ(mivo_stream_buffer_bytes_available(buffer), 16u);
    uint8_t out[20] = {};
    // Bytes come out in order, so the tenth byte read is 10; reset then drops the 6 left.
    EXPECT_EQ(mivo_stream_buffer_receive(buffer, out, 10, 0), 10u);
    EXPECT_EQ(out[9], 10);
    EXPECT_EQ(mivo_stream_buffer_reset(buffer), MivoStatusOk);
    EXPECT_EQ(mivo_stream_buffer_bytes_available(buffer), 0u);

    // A blocked reader wakes at the trigger level, not at the first byte.
    struct Reader {
        MivoStreamBuffer* buffer;
        size_t received;
    } reader_context{buffer, 0};
    MivoThread* reader = mivo_thread_alloc_ex(
        "Reader", 2048,
        [](void* context) -> int32_t {
            auto* state = (Reader*)context;
            uint8_t bytes[20];
            // The reader asks for 20 bytes but returns with what is there once the trigger level
            // wakes it.
            state->received = mivo_stream_buffer_receive(state->buffer, bytes, sizeof(bytes), 5000);
            return 0;
        },
        &reader_context);
    mivo_thread_start(reader);
    // Sending only after the reader has blocked makes sure it is a blocked reader that the trigger
    // rule wakes.
    ASSERT_TRUE(mivo_thread_wait_first_block(reader, 5000));
    // One byte stays below the trigger of 4; the next 3 bring the total to 4 and wake the reader,
    // which gets 4 bytes.
    mivo_stream_buffer_send(buffer, data, 1, 0);
    mivo_stream_buffer_send(buffer, data, 3, 0);
    mivo_thread_join(reader);
    EXPECT_EQ(reader_context.received, 4u);
    mivo_thread_free(reader);
    mivo_stream_buffer_free(buffer);
}

TEST(Timer, OneShotPeriodicAndFreeFromOwnCallback) {
    struct Context {
        std::atomic<int> calls{0};
        MivoTimer* timer = nullptr;
        MivoSemaphore* done = nullptr;
    };
    Context periodic;
    periodic.done = mivo_semaphore_alloc(1, 0);
    periodic.timer = mivo_timer_alloc(
        [](void* context) {
            auto* c = (Context*)context;
            // The third call frees its own timer; no later call may reach the freed context logic.
            if(++c->calls == 3) {
                // Freeing itself from its own callback must not wait for itself.
                mivo_timer_free(c->timer);
                mivo_semaphore_release(c->done);
            }
        },
        MivoTimerTypePeriodic, &periodic);
    EXPECT_EQ(mivo_timer_start(periodic.timer, 2), MivoStatusOk);
    EXPECT_EQ(mivo_semaphore_acquire(periodic.done, 5000), MivoStatusOk);
    // The count is read after the flush; still 3 shows the self-freed timer fired no more.
    mivo_timer_flush();
    EXPECT_EQ(periodic.calls.load(), 3);
    mivo_semaphore_free(periodic.done);

    Context once;
    once.timer = mivo_timer_alloc([](void* context) { ((Context*)context)->calls++; }, MivoTimerTypeOnce, &once);
    mivo_timer_start(once.timer, 1);
    EXPECT_TRUE(mivo_timer_is_running(once.timer));
    while(mivo_timer_is_running(once.timer)) mivo_delay_ms(1);
    mivo_timer_flush();
    EXPECT_EQ(once.calls.load(), 1);
    // A 10 s start stopped at once never fires, so the count stays 1 through stop and free.
    mivo_timer_start(once.timer, 10000);
    mivo_timer_stop(once.timer);
    EXPECT_FALSE(mivo_timer_is_running(once.timer));
    mivo_timer_free(once.timer);
    EXPECT_EQ(once.calls.load(), 1);
}

TEST(Timer, FreeWaitsForARunningCallback) {
    struct Context {
        MivoSemaphore* entered;
        std::atomic<bool> finished{false};
    } context;
    context.entered = mivo_semaphore_alloc(1, 0);
    MivoTimer* timer = mivo_timer_alloc(
        [](void* c) {
            auto* shared = (Context*)c;
            // The entry signal lets the test call free while this callback is surely running; the
            // 20 ms sleep keeps it running.
            mivo_semaphore_release(shared->entered);
            mivo_delay_ms(20);
            shared->finished = true;
        },
        MivoTimerTypeOnce, &context);
    mivo_timer_start(timer, 1);
    ASSERT_EQ(mivo_semaphore_acquire(context.entered, 5000), MivoStatusOk);
    // Free blocks until the running callback returns, so finished is already true right after it.
    mivo_timer_free(timer);
    EXPECT_TRUE(context.finished.load());
    mivo_semaphore_free(context.entered);
}

TEST(Critical, NestsAndMasksInterruptRules) {
    EXPECT_FALSE(mivo_kernel_is_irq_or_masked());
    MIVO_CRITICAL_ENTER();
    EXPECT_TRUE(mivo_kernel_is_irq_or_masked());
    // The inner pair restores what the inner enter saved, so the outer section stays masked until
    // its own exit.
    __MivoCriticalInfo inner = __mivo_critical_enter();
    __mivo_critical_exit(inner);
    EXPECT_TRUE(mivo_kernel_is_irq_or_masked());
    MIVO_CRITICAL_EXIT();
    EXPECT_FALSE(mivo_kernel_is_irq_or_masked());
}

} // namespace
