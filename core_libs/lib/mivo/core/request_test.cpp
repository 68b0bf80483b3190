/*
 * Exercises the request handshake between a caller and a service joined by a one-slot message
 * queue. The caller allocates a request, posts a Message holding it and a pointer to its answer
 * slot, and waits with a bound. The service pops the Message and calls mivo_request_take; only
 * when that returns true does it write the answer and call mivo_request_complete. The tests cover
 * a normal answer, a silent service, a full queue, a service that keeps working past the bound, a
 * stress run across threads, and a request allocated with the current thread's id.
 */
#include "mivo/core/request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mivo/core/core.h"
#include "test_support/test_support.h"

namespace {

// The queue copies this by value. answer points into the caller's storage, so the service may
// write through it only after a successful take.
struct Message {
    MivoRequest* request;
    int* answer;
};

// The bound each Caller passes to post_and_wait; the clock tests advance by exactly this amount to
// use it up.
constexpr uint32_t kTimeoutMs = 100;

// A caller in its own MivoThread, so the test can play the service and move the
// test clock while the caller sleeps.
struct Caller {
    MivoMessageQueue* queue;
    int answer = 0;
    // Atomic because the test thread reads it while the caller thread may still be setting it.
    std::atomic<bool> finished{false};
    MivoStatus status = MivoStatusError;
    MivoThread* thread = nullptr;

    explicit Caller(MivoMessageQueue* service_queue) : queue(service_queue) {
        thread = mivo_thread_alloc_ex(
            "Caller", 4096,
            [](void* context) {
                auto* caller = (Caller*)context;
                Message message = {mivo_request_alloc(nullptr), &caller->answer};
                // Blocks the caller thread until the service completes the request or kTimeoutMs
                // passes; the outcome lands in status.
                caller->status = mivo_request_post_and_wait(message.request, caller->queue, &message, kTimeoutMs);
                caller->finished = true;
                return 0;
            },
            this);
        mivo_thread_start(thread);
    }
    ~Caller() {
        if(thread) test::join_and_free(thread);
    }
    PortTask* task() {
        // advance_when_blocked needs the caller's task, which is reached through its thread id.
        return (PortTask*)mivo_thread_get_id(thread);
    }
};

class RequestTest : public testing::Test {
protected:
    // With only one slot, a single queued Message makes the queue full.
    MivoMessageQueue* queue = mivo_message_queue_alloc(1, sizeof(Message));
    ~RequestTest() override {
        mivo_message_queue_free(queue);
    }
    Message next() {
        Message message = {};
        // Waits up to 5000 ms; on failure the test is marked failed and a zeroed Message is
        // returned.
        EXPECT_EQ(mivo_message_queue_get(queue, &message, 5000), MivoStatusOk);
        return message;
    }
};

TEST_F(RequestTest, ServiceAnswerReachesTheCaller) {
    Caller caller(queue);
    Message message = next();
    ASSERT_TRUE(mivo_request_take(message.request));
    *message.answer = 42;
    mivo_request_complete(message.request);
    test::join_and_free(caller.thread);
    EXPECT_EQ(caller.status, MivoStatusOk);
    EXPECT_EQ(caller.answer, 42);
}

// Fault: a caller that gave up left its request queued, and the service wrote the
// answer through a pointer into the caller's finished frame.
TEST_F(RequestTest, SilentServiceGivesATimeoutAndALateTakeIsRefused) {
    test::ManualClock clock;
    Caller caller(queue);
    // Moves the clock by the whole bound once the caller sleeps, so its wait expires with no reply
    // from the service.
    ASSERT_TRUE(test::ManualClock::advance_when_blocked(caller.task(), kTimeoutMs));
    test::join_and_free(caller.thread);
    EXPECT_EQ(caller.status, MivoStatusErrorTimeout);
    Message message = next();
    // The message is still queued after the time-out, but take refuses it, so the service must not
    // write through answer.
    EXPECT_FALSE(mivo_request_take(message.request));
}

TEST_F(RequestTest, FullQueueGivesATimeoutAndNothingIsDelivered) {
    test::ManualClock clock;
    // Fills the only slot with a put time-out of 0. answer stays null because this request is
    // completed without an answer being written.
    Message blocker = {mivo_request_alloc(nullptr), nullptr};
    ASSERT_EQ(mivo_message_queue_put(queue, &blocker, 0), MivoStatusOk);
    Caller caller(queue);
    ASSERT_TRUE(test::ManualClock::advance_when_blocked(caller.task(), kTimeoutMs));
    test::join_and_free(caller.thread);
    EXPECT_EQ(caller.status, MivoStatusErrorTimeout);
    // The count is still one: the caller's Message never entered the queue.
    EXPECT_EQ(mivo_message_queue_get_count(queue), 1U);
    ASSERT_TRUE(mivo_request_take(next().request));
    mivo_request_complete(blocker.request);
    EXPECT_EQ(mivo_request_wait(blocker.request, 0), MivoStatusOk);
}

// Fault: the caller left while the service was still writing its answer.
TEST_F(RequestTest, CallerStaysWhileTheServiceWorksOnItsRequest) {
    test::ManualClock clock;
    Caller caller(queue);
    Message message = next();
    ASSERT_TRUE(mivo_request_take(message.request));
    // Twice past the bound: the caller must still be asleep, waiting for the answer.
    ASSERT_TRUE(test::ManualClock::advance_when_blocked(caller.task(), kTimeoutMs));
    ASSERT_TRUE(test::ManualClock::advance_when_blocked(caller.task(), kTimeoutMs));
    // The caller is still waiting after twice the bound, because the service has taken its
    // request.
    EXPECT_FALSE(caller.finished.load());
    *message.answer = 7;
    mivo_request_complete(message.request);
    test::join_and_free(caller.thread);
    EXPECT_EQ(caller.status, MivoStatusOk);
    EXPECT_EQ(caller.answer, 7);
}

TEST_F(RequestTest, ManyRequestsAcrossThreadsAllComplete) {
    constexpr int kCount = 200;
    std::thread service([&] {
        for(int i = 0; i < kCount; i++) {
            Message message = next();
            if(mivo_request_take(message.request)) {
                *message.answer = i;
                mivo_request_complete(message.request);
            }
        }
    });
    int answered = 0;
    for(int i = 0; i < kCount; i++) {
        int answer = -1;
        Message message = {mivo_request_alloc(nullptr), &answer};
        ASSERT_EQ(mivo_request_post_and_wait(message.request, queue, &message, 5000), MivoStatusOk);
        // Requests run one at a time, so the i-th Message the service pops belongs to the i-th
        // request, and a correct answer equals i.
        if(answer == i) answered++;
    }
    service.join();
    EXPECT_EQ(answered, kCount);
}

using RequestDeathTest = testing::Test;

TEST_F(RequestDeathTest, RequestFromTheServiceThreadIsACheckFailure) {
    // The threadsafe style re-runs the test binary to execute the death statement, which is the
    // gtest choice when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(mivo_request_alloc(mivo_thread_get_current_id()), "mivo_check failed");
}

} // namespace
