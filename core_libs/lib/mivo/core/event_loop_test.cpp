/*
 * Tests the event loop by running each scenario on a loop thread of its own. Callbacks record what
 * they see in a shared log, and the test body compares that log with the expected order. C
 * callbacks cannot capture, so the loop pointer and the log are held on the fixture and passed as
 * context. The clock-driven tests move a manual clock only while the loop thread is blocked, which
 * makes fire times exact. The misuse cases expect the process to exit with code 4 and a mivo_check
 * message.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mivo/core/core.h"
#include "mivo/core/port.h"
#include "test_support/test_support.h"

namespace {

// Each test runs its loop in a MivoThread of its own, owned by the test body.
class EventLoopTest : public testing::Test {
public:
    // Appended only from callbacks and code on the loop thread, so entries appear in dispatch
    // order.
    std::vector<std::string> log;
    // Set inside the loop thread so that callbacks can reach the loop through their context and
    // stop it.
    MivoEventLoop* loop = nullptr;

    void note(const std::string& entry) {
        log.push_back(entry);
    }
};

// Matches the context-only signature of timer and pended callbacks, so stopping can be scheduled
// rather than done inline.
void stop_loop(void* context) {
    mivo_event_loop_stop((MivoEventLoop*)context);
}

TEST_F(EventLoopTest, PrefilledQueueIsDispatchedOnTheFirstIteration) {
    test::run_in_thread("Loop", [this]() -> int32_t {
        loop = mivo_event_loop_alloc();
        MivoMessageQueue* queue = mivo_message_queue_alloc(4, sizeof(int));
        int value = 9;
        // The item is put before subscribing, so the queue is already readable when run starts;
        // the loop must find this level without any later notify.
        mivo_message_queue_put(queue, &value, 0);
        mivo_event_loop_subscribe_message_queue(
            loop, queue, MivoEventLoopEventIn,
            [](void* object, void* context) {
                auto* self = (EventLoopTest*)context;
                int got = 0;
                mivo_message_queue_get((MivoMessageQueue*)object, &got, 0);
                self->note("got " + std::to_string(got));
                // Stopping from the callback ends run after this dispatch; the unsubscribe must
                // come before the frees, since freeing a watched queue or a subscribed loop fails
                // a check.
                mivo_event_loop_stop(self->loop);
            },
            this);
        mivo_event_loop_run(loop);
        mivo_event_loop_unsubscribe(loop, queue);
        mivo_message_queue_free(queue);
        mivo_event_loop_free(loop);
        return 0;
    });
    EXPECT_EQ(log, std::vector<std::string>{"got 9"});
}

TEST_F(EventLoopTest, LevelTriggeredReaderIsCalledUntilDrainedInTurnWithOthers) {
    test::run_in_thread("Loop", [this]() -> int32_t {
        loop = mivo_event_loop_alloc();
        MivoMessageQueue* a = mivo_message_queue_alloc(4, sizeof(int));
        MivoMessageQueue* b = mivo_message_queue_alloc(4, sizeof(int));
        // Queue a holds 0,1,2 and b holds 0,1. Each call reads one item, so the expected a0 b0 a1
        // b1 a2 shows that ready objects take turns rather than one being drained first.
        for(int i = 0; i < 3; i++) mivo_message_queue_put(a, &i, 0);
        for(int i = 0; i < 2; i++) mivo_message_queue_put(b, &i, 0);
        struct Ctx {
            EventLoopTest* self;
            const char* name;
        };
        static Ctx ca, cb;
        ca = {this, "a"};
        cb = {this, "b"};
        auto read_one = [](void* object, void* context) {
            auto* c = (Ctx*)context;
            int got = 0;
            mivo_message_queue_get((MivoMessageQueue*)object, &got, 0);
            c->self->note(std::string(c->name) + std::to_string(got));
            // At five entries both queues are empty; the stop is pended so it runs from the loop
            // after this callback returns.
            if(c->self->log.size() == 5) mivo_event_loop_pend_callback(c->self->loop, stop_loop, c->self->loop);
        };
        mivo_event_loop_subscribe_message_queue(loop, a, MivoEventLoopEventIn, read_one, &ca);
        mivo_event_loop_subscribe_message_queue(loop, b, MivoEventLoopEventIn, read_one, &cb);
        mivo_event_loop_run(loop);
        mivo_event_loop_unsubscribe(loop, a);
        mivo_event_loop_unsubscribe(loop, b);
        mivo_message_queue_free(a);
        mivo_message_queue_free(b);
        mivo_event_loop_free(loop);
        return 0;
    });
    EXPECT_EQ(log, (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2"}));
}

TEST_F(EventLoopTest, EdgeTriggeredCoalescesAndOnceRemovesTheSubscription) {
    test::run_in_thread("Loop", [this]() -> int32_t {
        loop = mivo_event_loop_alloc();
        MivoSemaphore* edge = mivo_semaphore_alloc(10, 0);
        MivoSemaphore* once = mivo_semaphore_alloc(10, 0);
        // The callback never acquires the semaphore, so a level subscription would fire on every
        // iteration; the expected single "edge" after five releases shows that edge notifications
        // coalesce.
        mivo_event_loop_subscribe_semaphore(
            loop, edge, (MivoEventLoopEvent)(MivoEventLoopEventIn | MivoEventLoopEventFlagEdge),
            [](void*, void* context) { ((EventLoopTest*)context)->note("edge"); }, this);
        // Once means one dispatch and then removal of the subscription; is_subscribed is checked
        // after run for that.
        mivo_event_loop_subscribe_semaphore(
            loop, once, (MivoEventLoopEvent)(MivoEventLoopEventIn | MivoEventLoopEventFlagOnce),
            [](void*, void* context) { ((EventLoopTest*)context)->note("once"); }, this);
        for(int i = 0; i < 5; i++) mivo_semaphore_release(edge);
        mivo_semaphore_release(once);
        // Nothing else stops this loop, so a 20-tick one-shot timer bounds how long it runs.
        MivoEventLoopTimer* timer = mivo_event_loop_timer_alloc(loop, stop_loop, MivoEventLoopTimerTypeOnce, loop);
        mivo_event_loop_timer_start(timer, 20);
        mivo_event_loop_run(loop);
        bool once_subscribed = mivo_event_loop_is_subscribed(loop, once);
        // Once removed, the object can be subscribed again.
        mivo_event_loop_subscribe_semaphore(
            loop, once, MivoEventLoopEventIn, [](void*, void*) {}, nullptr);
        mivo_event_loop_unsubscribe(loop, once);
        mivo_event_loop_unsubscribe(loop, edge);
        mivo_event_loop_timer_free(timer);
        mivo_semaphore_free(edge);
        mivo_semaphore_free(once);
        mivo_event_loop_free(loop);
        // Returns 1 if the Once subscription survived its dispatch.
        return once_subscribed ? 1 : 0;
    });
    EXPECT_EQ(log, (std::vector<std::string>{"edge", "once"}));
}

TEST_F(EventLoopTest, CallbackThatUnsubscribesItselfIsNotCalledAgain) {
    test::run_in_thread("Loop", [this]() -> int32_t {
        loop = mivo_event_loop_alloc();
        MivoMessageQueue* queue = mivo_message_queue_alloc(4, sizeof(int));
        // Three items keep the queue readable, so a second call would happen if the unsubscribe
        // inside the callback were not honoured.
        for(int i = 0; i < 3; i++) mivo_message_queue_put(queue, &i, 0);
        mivo_event_loop_subscribe_message_queue(
            loop, queue, MivoEventLoopEventIn,
            [](void* object, void* context) {
                auto* self = (EventLoopTest*)context;
                self->note("called");
                // The queue is gone after this; the loop must not ask it for its level.
                mivo_event_loop_unsubscribe(self->loop, object);
                mivo_message_queue_free((MivoMessageQueue*)object);
                mivo_event_loop_pend_callback(self->loop, stop_loop, self->loop);
            },
            this);
        mivo_event_loop_run(loop);
        // The queue needs no unsubscribe or free here, since the callback already did both.
        mivo_event_loop_free(loop);
        return 0;
    });
    EXPECT_EQ(log, std::vector<std::string>{"called"});
}

struct TimerFixture {
    EventLoopTest* self;
    const char* name;
    MivoEventLoopTimer* timer;
};

TEST_F(EventLoopTest, TimersWithTheSameDueTimeFireInStartOrder) {
    test::run_in_thread("Loop", [this]() -> int32_t {
        loop = mivo_event_loop_alloc();
        // Static so that the capture-less pended lambda below can reach the timers.
        static TimerFixture first, second;
        auto fire = [](void* context) {
            auto* f = (TimerFixture*)context;
            f->self->note(f->name);
            // Three entries are "running" plus both timer names, so the stop follows the second
            // timer.
            if(f->self->log.size() == 3) mivo_event_loop_stop(f->self->loop);
        };
        first = {this, "first", mivo_event_loop_timer_alloc(loop, fire, MivoEventLoopTimerTypeOnce, &first)};
        second = {this, "second", mivo_event_loop_timer_alloc(loop, fire, MivoEventLoopTimerTypeOnce, &second)};
        mivo_event_loop_pend_callback(
            loop,
            [](void*) {
                // Both timers start in the same callback with the same interval, so they share a
                // due time; the expected order is the order of starting.
                mivo_event_loop_timer_start(first.timer, 5);
                mivo_event_loop_timer_start(second.timer, 5);
                // A start still in the queue counts as running.
                first.self->note(mivo_event_loop_timer_is_running(first.timer) ? "running" : "idle");
            },
            nullptr);
        mivo_event_loop_run(loop);
        mivo_event_loop_timer_free(first.timer);
        mivo_event_loop_timer_free(second.timer);
        mivo_event_loop_free(loop);
        return 0;
    });
    EXPECT_EQ(log, (std::vector<std::string>{"running", "first", "second"}));
}

// Manual-clock tests: the loop thread sleeps until this thread moves time on.
class EventLoopClockTest : public EventLoopTest {
public:
    test::ManualClock clock;
    std::atomic<PortTask*> loop_task{nullptr};
    std::vector<uint32_t> fired_at;
    // Read on the loop thread before setup, so fired_at holds offsets from the start rather than
    // absolute ticks, which the wrap test moves.
    uint32_t start_tick = 0;

    template <typename Setup> MivoThread* start_loop(Setup setup) {
        // Lets the capture-less thread function call the setup lambda; each Setup type gets its
        // own static.
        static Setup* stored;
        stored = new Setup(setup);
        MivoThread* thread = mivo_thread_alloc_ex(
            "ClockLoop", 4096,
            [](void* context) -> int32_t {
                auto* self = (EventLoopClockTest*)context;
                self->loop = mivo_event_loop_alloc();
                self->start_tick = mivo_get_tick();
                (*stored)(self);
                mivo_event_loop_run(self->loop);
                return 0;
            },
            this);
        mivo_thread_start(thread);
        loop_task = (PortTask*)mivo_thread_get_id(thread);
        return thread;
    }

    // Stops the loop once it sleeps again, and waits for its thread.
    void stop_when_idle(MivoThread* thread) {
        while(port_task_get_state(loop_task) != PortTaskStateBlocked) std::this_thread::yield();
        mivo_event_loop_stop(loop);
        mivo_thread_join(thread);
    }

    void advance(uint32_t ms) {
        // The clock moves only once the loop task is blocked; a false result fails the test at
        // once.
        ASSERT_TRUE(test::ManualClock::advance_when_blocked(loop_task, ms));
    }
};

TEST_F(EventLoopClockTest, PeriodicTimerSkipsMissedPeriodsAndKeepsPhase) {
    static MivoEventLoopTimer* timer;
    MivoThread* thread = start_loop([](EventLoopClockTest* self) {
        timer = mivo_event_loop_timer_alloc(
            self->loop,
            [](void* context) {
                auto* fixture = (EventLoopClockTest*)context;
                fixture->fired_at.push_back(mivo_get_tick() - fixture->start_tick);
            },
            MivoEventLoopTimerTypePeriodic, self);
        mivo_event_loop_timer_start(timer, 100);
    });
    // At 350 the timer first due at 100 fires once; the missed 200 and 300 are skipped, and the
    // next due time is 400, which keeps the phase, not 450.
    advance(350); // the loop was held up for 350 ticks
    advance(49);
    // Reaches 400 only after 49 and then 1, showing that the timer does not fire early at 399.
    advance(1);
    advance(100);
    stop_when_idle(thread);
    EXPECT_EQ(fired_at, (std::vector<uint32_t>{350, 400, 500}));
    mivo_thread_free(thread);
}

TEST_F(EventLoopClockTest, TickCatchesUpOnConsecutiveIterations) {
    MivoThread* thread = start_loop([](EventLoopClockTest* self) {
        mivo_event_loop_tick_set(
            self->loop, 1000,
            [](void* context) {
                auto* fixture = (EventLoopClockTest*)context;
                fixture->fired_at.push_back(mivo_get_tick() - fixture->start_tick);
            },
            self);
    });
    // At 3500 the ticks due at 1000, 2000 and 3000 are each delivered, all at 3500, on successive
    // iterations; the next one is due at 4000.
    advance(3500);
    advance(499);
    advance(1);
    stop_when_idle(thread);
    EXPECT_EQ(fired_at, (std::vector<uint32_t>{3500, 3500, 3500, 4000}));
    mivo_thread_free(thread);
}

TEST_F(EventLoopClockTest, TimersWorkAcrossTheTickWrap) {
    // The offset moves the tick close to its 32-bit limit, so the 100-tick deadline falls past the
    // wrap; firing at exactly 100 shows that the timer still measures its interval across it.
    port_tick_set_offset(0xFFFFFFFFU - 50 - (uint32_t)port_get_tick64());
    static MivoEventLoopTimer* timer;
    MivoThread* thread = start_loop([](EventLoopClockTest* self) {
        timer = mivo_event_loop_timer_alloc(
            self->loop,
            [](void* context) {
                auto* fixture = (EventLoopClockTest*)context;
                fixture->fired_at.push_back(mivo_get_tick() - fixture->start_tick);
            },
            MivoEventLoopTimerTypeOnce, self);
        mivo_event_loop_timer_start(timer, 100);
    });
    advance(99);
    advance(1);
    stop_when_idle(thread);
    // Restores the normal tick so later tests are not affected by the wrap setup.
    port_tick_set_offset(0);
    EXPECT_EQ(fired_at, std::vector<uint32_t>{100});
    mivo_thread_free(thread);
}

TEST_F(EventLoopTest, StopDropsPendingWorkOnlyUntilTheNextRun) {
    test::run_in_thread("Loop", [this]() -> int32_t {
        loop = mivo_event_loop_alloc();
        MivoMessageQueue* queue = mivo_message_queue_alloc(4, sizeof(int));
        mivo_event_loop_subscribe_message_queue(
            loop, queue, MivoEventLoopEventIn,
            [](void* object, void* context) {
                auto* self = (EventLoopTest*)context;
                int got = 0;
                mivo_message_queue_get((MivoMessageQueue*)object, &got, 0);
                self->note("item " + std::to_string(got));
            },
            this);
        mivo_event_loop_set_custom_event_callback(
            loop,
            [](uint32_t bits, void* context) {
                auto* self = (EventLoopTest*)context;
                self->note("custom " + std::to_string(bits));
                mivo_event_loop_stop(self->loop);
            },
            this);
        // Stop arrives together with the queue's and the custom event's wake-ups.
        int value = 1;
        // Joined before run, so the item, both custom bits and the stop are all in place before
        // the loop starts; the first run then returns without dispatching.
        std::thread other([this, queue, &value] {
            mivo_message_queue_put(queue, &value, 0);
            mivo_event_loop_set_custom_event(loop, 1);
            mivo_event_loop_set_custom_event(loop, 4);
            mivo_event_loop_stop(loop);
        });
        other.join();
        mivo_event_loop_run(loop);
        note("stopped");
        // This run dispatches the item and then the merged custom bits 1|4 = 5; the custom
        // callback stops it.
        mivo_event_loop_run(loop);
        mivo_event_loop_unsubscribe(loop, queue);
        mivo_message_queue_free(queue);
        mivo_event_loop_free(loop);
        return 0;
    });
    EXPECT_EQ(log, (std::vector<std::string>{"stopped", "item 1", "custom 5"}));
}

TEST_F(EventLoopTest, ExitSignalStopsTheLoop) {
    MivoThread* thread = mivo_thread_alloc_ex(
        "Loop", 4096,
        [](void* context) -> int32_t {
            auto* self = (EventLoopTest*)context;
            MivoEventLoop* new_loop = mivo_event_loop_alloc();
            self->loop = new_loop;
            mivo_event_loop_run(new_loop);
            mivo_event_loop_free(new_loop);
            return 7;
        },
        this);
    mivo_thread_start(thread);
    // First block means the thread is inside run; the loop then waits for run to install its
    // signal callback before signalling.
    mivo_thread_wait_first_block(thread, 5000);
    while(mivo_thread_get_signal_callback(thread) == nullptr) std::this_thread::yield();
    // The exit signal stops the loop, so run returns, the loop is freed and the thread returns 7.
    EXPECT_TRUE(mivo_thread_signal(thread, MivoThreadSignalExit, nullptr));
    mivo_thread_join(thread);
    EXPECT_EQ(mivo_thread_get_return_code(thread), 7);
    // Freeing the loop removed its signal handler.
    EXPECT_FALSE(mivo_thread_signal(thread, MivoThreadSignalExit, nullptr));
    mivo_thread_free(thread);
}

TEST(EventLoopMisuse, IsCaught) {
    auto expect_check = [](void (*body)()) {
        EXPECT_EXIT(test::run_in_thread("Misuse",
                        [body]() -> int32_t {
                            body();
                            return 0;
                        }),
            testing::ExitedWithCode(4), "mivo_check failed");
    };
    // A periodic timer of interval 0 would be due forever.
    expect_check([] {
        MivoEventLoop* loop = mivo_event_loop_alloc();
        MivoEventLoopTimer* timer = mivo_event_loop_timer_alloc(
            loop, [](void*) {}, MivoEventLoopTimerTypePeriodic, nullptr);
        mivo_event_loop_timer_start(timer, 0);
    });
    // Freeing a loop that still watches an object would leave the object's link dangling.
    expect_check([] {
        MivoEventLoop* loop = mivo_event_loop_alloc();
        MivoSemaphore* semaphore = mivo_semaphore_alloc(1, 0);
        mivo_event_loop_subscribe_semaphore(
            loop, semaphore, MivoEventLoopEventIn, [](void*, void*) {}, nullptr);
        mivo_event_loop_free(loop);
    });
    // A watched primitive cannot be freed.
    expect_check([] {
        MivoEventLoop* loop = mivo_event_loop_alloc();
        MivoSemaphore* semaphore = mivo_semaphore_alloc(1, 0);
        mivo_event_loop_subscribe_semaphore(
            loop, semaphore, MivoEventLoopEventIn, [](void*, void*) {}, nullptr);
        mivo_semaphore_free(semaphore);
    });
    // Subscribing one object twice.
    expect_check([] {
        MivoEventLoop* loop = mivo_event_loop_alloc();
        MivoSemaphore* semaphore = mivo_semaphore_alloc(1, 0);
        mivo_event_loop_subscribe_semaphore(
            loop, semaphore, MivoEventLoopEventIn, [](void*, void*) {}, nullptr);
        // Fails even though this subscription is for Out: an object allows only one subscription
        // at a time, whatever its direction.
        mivo_event_loop_subscribe_semaphore(
            loop, semaphore, MivoEventLoopEventOut, [](void*, void*) {}, nullptr);
    });
}

} // namespace
