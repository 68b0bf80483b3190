// Time accounting of the focus timer: catching up the longest run the timer accepts
// (a device switched off for its whole length), and one second's tick with
// subscribers attached.
#include <benchmark/benchmark.h>

#include <string.h>

#include "tovi_timer/tovi_timer_internal.h"

namespace {

constexpr uint32_t kIntervalMaxMs = 28'800'000;
constexpr uint32_t kCyclesMax = 35;

struct Sink {
    ToviTimerEvent last;
    uint64_t count;
};

void copy_event(const void* message, void* context) {
    auto* sink = (Sink*)context;
    memcpy(&sink->last, message, sizeof(ToviTimerEvent));
    sink->count++;
}

// Work at index 0 with its whole length left, counting, anchored at `anchor_ms`.
void begin_longest_run(ToviTimer* timer, int64_t anchor_ms) {
    timer->timer_config.mode = ToviTimerModeInterval;
    timer->timer_config.interval = {kIntervalMaxMs, kIntervalMaxMs, kCyclesMax, true};
    timer->state = ToviTimerStateWork;
    timer->current_interval_index = 0;
    timer->time_elapsed_s = 0;
    timer->time_remaining_s = kIntervalMaxMs / 1000;
    timer->is_timer_running = true;
    timer->prev_tick_timestamp_ms = anchor_ms;
}

void BM_CatchUpLongestRun(benchmark::State& state) {
    mivo_log_set_level(MivoLogLevelWarn); // the engine, not the log sink
    ToviTimer* timer = tovi_timer_alloc();
    // 69 intervals; each counts its length and one more second for the change.
    const uint64_t intervals = 2 * kCyclesMax - 1;
    const uint64_t seconds = intervals * (kIntervalMaxMs / 1000 + 1);
    const int64_t anchor = 1'700'000'000'000;
    for(auto _ : state) {
        begin_longest_run(timer, anchor);
        tovi_timer_update(timer, anchor + (int64_t)seconds * 1000);
        if(timer->state != ToviTimerStateIdle || timer->current_interval_index != intervals) {
            state.SkipWithError("run did not end where expected");
            break;
        }
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * seconds));
    state.counters["intervals"] = (double)intervals;
    tovi_timer_free(timer);
    mivo_log_set_level(MivoLogLevelDefault);
}
BENCHMARK(BM_CatchUpLongestRun)->Unit(benchmark::kMillisecond);

void BM_TickWithSubscribers(benchmark::State& state) {
    ToviTimer* timer = tovi_timer_alloc();
    const int subscribers = (int)state.range(0);
    Sink sinks[8] = {};
    MivoPubSubSubscription* subscriptions[8] = {};
    for(int i = 0; i < subscribers; i++) {
        subscriptions[i] = mivo_pubsub_subscribe(timer->event_pubsub, copy_event, &sinks[i]);
    }
    timer->timer_config.mode = ToviTimerModeSimple;
    timer->timer_config.simple.total_time_ms = 86'400'000;
    timer->state = ToviTimerStateWork;
    timer->time_remaining_s = 86400;
    timer->is_timer_running = true;
    int64_t now = 1'700'000'000'000;
    timer->prev_tick_timestamp_ms = now;
    for(auto _ : state) {
        now += 1000;
        tovi_timer_update(timer, now);
        if(timer->time_remaining_s == 0) timer->time_remaining_s = 86400;
    }
    for(int i = 0; i < subscribers; i++) {
        if(sinks[i].count != (uint64_t)state.iterations()) state.SkipWithError("a tick was not delivered");
        mivo_pubsub_unsubscribe(timer->event_pubsub, subscriptions[i]);
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    tovi_timer_free(timer);
}
BENCHMARK(BM_TickWithSubscribers)->Arg(0)->Arg(2)->Arg(8);

} // namespace
