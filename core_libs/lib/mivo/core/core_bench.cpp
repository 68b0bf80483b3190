// Costs of the runtime's basic operations on the host.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "mivo/core/core.h"

namespace {

// Reuses one thread object across iterations. Each pass starts the thread and joins it, so
// allocation stays out of the timing, and the body returns 0 at once.
void BM_ThreadStartJoin(benchmark::State& state) {
    MivoThread* thread = mivo_thread_alloc_ex(
        "Bench", 1024, [](void*) -> int32_t { return 0; }, nullptr);
    for(auto _ : state) {
        mivo_thread_start(thread);
        mivo_thread_join(thread);
    }
    mivo_thread_free(thread);
}
// The work happens on another thread, so wall-clock time is the meaningful measure here.
BENCHMARK(BM_ThreadStartJoin)->UseRealTime();

// One message to a second thread and one back.
void BM_MessageQueueRoundTrip(benchmark::State& state) {
    // The two queues each hold one uint32_t. The echo thread is a plain std::thread, so these
    // calls are made from a host thread that is not a mivo thread.
    MivoMessageQueue* ping = mivo_message_queue_alloc(1, sizeof(uint32_t));
    MivoMessageQueue* pong = mivo_message_queue_alloc(1, sizeof(uint32_t));
    std::thread echo([&] {
        uint32_t value;
        for(;;) {
            mivo_message_queue_get(ping, &value, MivoWaitForever);
            mivo_message_queue_put(pong, &value, MivoWaitForever);
            // The sentinel is echoed before the thread returns, so the main thread's last get on
            // pong completes.
            if(value == UINT32_MAX) return;
        }
    });
    uint32_t value = 0;
    for(auto _ : state) {
        mivo_message_queue_put(ping, &value, MivoWaitForever);
        mivo_message_queue_get(pong, &value, MivoWaitForever);
    }
    // Shutdown sends UINT32_MAX and waits for its echo. The queues are freed only after the join,
    // because the echo thread uses them until it returns.
    value = UINT32_MAX;
    mivo_message_queue_put(ping, &value, MivoWaitForever);
    mivo_message_queue_get(pong, &value, MivoWaitForever);
    echo.join();
    mivo_message_queue_free(ping);
    mivo_message_queue_free(pong);
}
BENCHMARK(BM_MessageQueueRoundTrip)->UseRealTime();

void BM_SemaphorePingPong(benchmark::State& state) {
    MivoSemaphore* a = mivo_semaphore_alloc(1, 0);
    MivoSemaphore* b = mivo_semaphore_alloc(1, 0);
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while(mivo_semaphore_acquire(a, MivoWaitForever) == MivoStatusOk && !stop) mivo_semaphore_release(b);
    });
    for(auto _ : state) {
        mivo_semaphore_release(a);
        mivo_semaphore_acquire(b, MivoWaitForever);
    }
    // Stop has to be set before the final release. If the release came first, the thread could
    // release b and block on a again, and the join would never return.
    stop = true;
    mivo_semaphore_release(a);
    other.join();
    mivo_semaphore_free(a);
    mivo_semaphore_free(b);
}
BENCHMARK(BM_SemaphorePingPong)->UseRealTime();

// Throws away log output, so the benchmark measures formatting and dispatch rather than a real
// sink.
void null_sink(const uint8_t*, size_t, void*) {}

void BM_LogLine(benchmark::State& state) {
    mivo_log_add_handler(null_sink, nullptr);
    for(auto _ : state) mivo_log_print_format(MivoLogLevelInfo, "Bench", "value %d text %s", 42, "abc");
    mivo_log_remove_handler(null_sink, nullptr);
}
BENCHMARK(BM_LogLine);

void BM_LogLineFiltered(benchmark::State& state) {
    // The same kind of call at MivoLogLevelTrace, with no handler added. The cost is whatever the
    // log path spends on a line at that level.
    for(auto _ : state) mivo_log_print_format(MivoLogLevelTrace, "Bench", "value %d", 42);
}
BENCHMARK(BM_LogLineFiltered);

// The message is published to N subscribers, with N taken from Arg (1, 8 or 64). Each callback
// adds the message value 1 to a shared counter.
void BM_Publish(benchmark::State& state) {
    MivoPubSub* pubsub = mivo_pubsub_alloc();
    std::atomic<uint32_t> sink{0};
    std::vector<MivoPubSubSubscription*> subs;
    for(int64_t i = 0; i < state.range(0); i++) {
        subs.push_back(mivo_pubsub_subscribe(
            pubsub,
            [](const void* message, void* context) {
                ((std::atomic<uint32_t>*)context)->fetch_add(*(const uint32_t*)message, std::memory_order_relaxed);
            },
            &sink));
    }
    uint32_t message = 1;
    for(auto _ : state) mivo_pubsub_publish(pubsub, &message);
    for(auto* sub : subs) mivo_pubsub_unsubscribe(pubsub, sub);
    mivo_pubsub_free(pubsub);
}
BENCHMARK(BM_Publish)->Arg(1)->Arg(8)->Arg(64);

// A message put from another thread until the loop's callback has run.
struct LoopBench {
    // Set by the loop thread itself, because an event loop belongs to the thread that allocates it
    // and check_owner enforces this.
    MivoEventLoop* loop = nullptr;
    MivoMessageQueue* queue = nullptr;
    MivoSemaphore* handled = nullptr;
    // Released only after the subscription is in place. The main thread waits on it before the
    // timed loop, so thread start-up and subscribing stay out of the timing.
    MivoSemaphore* ready = nullptr;
};

int32_t loop_thread(void* context) {
    auto* bench = (LoopBench*)context;
    bench->loop = mivo_event_loop_alloc();
    mivo_event_loop_subscribe_message_queue(
        bench->loop, bench->queue, MivoEventLoopEventIn,
        [](void* object, void* c) {
            auto* loop_bench = (LoopBench*)c;
            uint32_t value;
            // The subscription is level-triggered on input, so the callback runs only while the
            // queue holds data, and a timeout of 0 is enough.
            mivo_message_queue_get((MivoMessageQueue*)object, &value, 0);
            // The sentinel stops the loop, but handled is still released, so the main thread's
            // last acquire returns before it joins.
            if(value == UINT32_MAX) mivo_event_loop_stop(loop_bench->loop);
            mivo_semaphore_release(loop_bench->handled);
        },
        bench);
    mivo_semaphore_release(bench->ready);
    mivo_event_loop_run(bench->loop);
    // The loop must have no subscriptions left when it is freed, so unsubscribing comes first.
    mivo_event_loop_unsubscribe(bench->loop, bench->queue);
    mivo_event_loop_free(bench->loop);
    return 0;
}

void BM_EventLoopDispatch(benchmark::State& state) {
    LoopBench bench;
    bench.queue = mivo_message_queue_alloc(4, sizeof(uint32_t));
    bench.handled = mivo_semaphore_alloc(1, 0);
    bench.ready = mivo_semaphore_alloc(1, 0);
    MivoThread* thread = mivo_thread_alloc_ex("LoopBench", 4096, loop_thread, &bench);
    mivo_thread_start(thread);
    mivo_semaphore_acquire(bench.ready, MivoWaitForever);
    uint32_t value = 1;
    for(auto _ : state) {
        // One iteration is a put from this thread plus the wait until the loop's callback has
        // taken the message.
        mivo_message_queue_put(bench.queue, &value, MivoWaitForever);
        mivo_semaphore_acquire(bench.handled, MivoWaitForever);
    }
    value = UINT32_MAX;
    mivo_message_queue_put(bench.queue, &value, MivoWaitForever);
    mivo_semaphore_acquire(bench.handled, MivoWaitForever);
    mivo_thread_join(thread);
    mivo_thread_free(thread);
    mivo_message_queue_free(bench.queue);
    mivo_semaphore_free(bench.handled);
    mivo_semaphore_free(bench.ready);
}
BENCHMARK(BM_EventLoopDispatch)->UseRealTime();

// A minimal service: the caller posts a request, the service fills in the answer
// and completes it.
struct Request {
    // Copied by value into a queue slot of sizeof(Request). A null answer marks the stop request.
    MivoRequest* request;
    uint32_t* answer;
};

void BM_ServiceRequestRoundTrip(benchmark::State& state) {
    LoopBench bench;
    bench.queue = mivo_message_queue_alloc(8, sizeof(Request));
    bench.ready = mivo_semaphore_alloc(1, 0);
    MivoThread* thread = mivo_thread_alloc_ex(
        "Service", 4096,
        [](void* context) -> int32_t {
            auto* loop_bench = (LoopBench*)context;
            loop_bench->loop = mivo_event_loop_alloc();
            mivo_event_loop_subscribe_message_queue(
                loop_bench->loop, loop_bench->queue, MivoEventLoopEventIn,
                [](void* object, void* c) {
                    Request request;
                    mivo_message_queue_get((MivoMessageQueue*)object, &request, 0);
                    // A request is answered and completed only when mivo_request_take accepts it.
                    // Otherwise the callback returns without touching it.
                    if(!mivo_request_take(request.request)) return;
                    // The stop request still reaches mivo_request_complete below, so the caller's
                    // wait on it returns.
                    if(request.answer == nullptr) {
                        mivo_event_loop_stop(((LoopBench*)c)->loop);
                    } else {
                        *request.answer = 7;
                    }
                    mivo_request_complete(request.request);
                },
                loop_bench);
            mivo_semaphore_release(loop_bench->ready);
            mivo_event_loop_run(loop_bench->loop);
            mivo_event_loop_unsubscribe(loop_bench->loop, loop_bench->queue);
            mivo_event_loop_free(loop_bench->loop);
            return 0;
        },
        &bench);
    mivo_thread_start(thread);
    mivo_semaphore_acquire(bench.ready, MivoWaitForever);
    uint32_t answer = 0;
    for(auto _ : state) {
        // Each iteration allocates a fresh request naming the service thread. The timed work is
        // one mivo_request_post_and_wait with MivoWaitForever.
        Request request = {mivo_request_alloc(mivo_thread_get_id(thread)), &answer};
        mivo_request_post_and_wait(request.request, bench.queue, &request, MivoWaitForever);
    }
    Request stop = {mivo_request_alloc(mivo_thread_get_id(thread)), nullptr};
    mivo_request_post_and_wait(stop.request, bench.queue, &stop, MivoWaitForever);
    mivo_thread_join(thread);
    mivo_thread_free(thread);
    mivo_message_queue_free(bench.queue);
    mivo_semaphore_free(bench.ready);
}
BENCHMARK(BM_ServiceRequestRoundTrip)->UseRealTime();

// How late a 1 ms periodic event-loop timer fires, on average, in microseconds,
// measured against the phase of its first firing.
void BM_EventLoopTimerLateness(benchmark::State& state) {
    struct Timing {
        MivoEventLoop* loop;
        uint32_t fired;
        uint32_t target;
        std::chrono::steady_clock::time_point start;
        double late_us;
    } timing{nullptr, 0, 0, {}, 0};
    // Each iteration builds a fresh thread, loop and timer, and resets the counters, so only the
    // last iteration's totals reach the counter below.
    for(auto _ : state) {
        timing.fired = 0;
        timing.target = 200;
        timing.late_us = 0;
        MivoThread* thread = mivo_thread_alloc_ex(
            "TimerBench", 4096,
            [](void* context) -> int32_t {
                auto* t = (Timing*)context;
                t->loop = mivo_event_loop_alloc();
                MivoEventLoopTimer* timer = mivo_event_loop_timer_alloc(
                    t->loop,
                    [](void* c) {
                        auto* firing = (Timing*)c;
                        // The first firing sets the phase: the tick's millisecond boundary
                        // is not visible from here.
                        auto now = std::chrono::steady_clock::now();
                        // The first firing defines the phase and adds 0. Example: on the third
                        // firing fired is 3 and expected is start+2 ms, so a firing at start+2.3
                        // ms adds 300 µs.
                        if(firing->fired++ == 0) firing->start = now;
                        auto expected = firing->start + std::chrono::milliseconds(firing->fired - 1);
                        firing->late_us += std::chrono::duration<double, std::micro>(now - expected).count();
                        if(firing->fired == firing->target) mivo_event_loop_stop(firing->loop);
                    },
                    MivoEventLoopTimerTypePeriodic, t);
                // The interval is 1 in tick units, which the comment above takes to be 1 ms.
                mivo_event_loop_timer_start(timer, 1);
                mivo_event_loop_run(t->loop);
                // The timer is freed before the loop. The free only queues a request, and
                // mivo_event_loop_free applies that queue before it checks that the timer list is
                // empty.
                mivo_event_loop_timer_free(timer);
                mivo_event_loop_free(t->loop);
                return 0;
            },
            &timing);
        mivo_thread_start(thread);
        mivo_thread_join(thread);
        mivo_thread_free(thread);
    }
    // The first firing adds nothing, so the sum is divided by the 199 intervals after it. Example:
    // a sum of 9950 µs gives 50 µs.
    state.counters["late_us"] = timing.late_us / (timing.fired - 1);
}
BENCHMARK(BM_EventLoopTimerLateness)->Iterations(3)->UseRealTime();

} // namespace
