// The smart-home coupling: keeps the Matter switch on while a work interval is
// counted, and turns switch changes from a smart-home system into Start, Toggle,
// Skip and Stop. Decisions are made on the timer's thread; the blocking set of the
// switch is done by the setter thread, which takes the newest wanted state.
#include <string.h>

#include "tovi_timer/tovi_timer_couplings.h"

#define TAG "ToviTimer"

namespace {
constexpr uint32_t kSetterStackSize = 2048;
// Echoes still on their way back; more would mean the co-processor stopped echoing.
constexpr size_t kEchoMax = 4;
} // namespace

struct ToviTimerSmartHome {
    ToviTimer* timer;
    Matter* matter;
    MivoPubSubSubscription* event_subscription;
    MivoStateSub* switch_subscription;

    // The hand-off to the setter: guarded by handoff_mutex.
    MivoMutex* handoff_mutex;
    bool has_wanted;
    bool stopping;
    MatterSwitchState wanted;
    // States the setter sent whose echo has not come back, oldest first. An echo
    // of a state the timer has since moved on from is not a smart-home user
    // turning the switch, and must not act on the timer.
    MatterSwitchState echoes[kEchoMax];
    size_t echo_count;
    MivoSemaphore* wake; // released once per hand-off; the setter drains the slot
    MivoThread* setter;

    // A state the setter failed to set (0: none), with atomics: the timer's thread
    // takes it back out of matter_switch_state, so the next matching event retries.
    uint8_t failed;
};

namespace {

MatterSwitchState opposite(MatterSwitchState state) {
    return state == MatterSwitchStateOn ? MatterSwitchStateOff : MatterSwitchStateOn;
}

void hand_off(ToviTimerSmartHome* smart_home, MatterSwitchState state) {
    mivo_check(mivo_mutex_acquire(smart_home->handoff_mutex, MivoWaitForever) == MivoStatusOk);
    smart_home->wanted = state;
    smart_home->has_wanted = true;
    mivo_mutex_release(smart_home->handoff_mutex);
    mivo_semaphore_release(smart_home->wake);
}

void expect_echo(ToviTimerSmartHome* smart_home, MatterSwitchState state) {
    mivo_check(mivo_mutex_acquire(smart_home->handoff_mutex, MivoWaitForever) == MivoStatusOk);
    if(smart_home->echo_count == kEchoMax) {
        memmove(smart_home->echoes, smart_home->echoes + 1, (kEchoMax - 1) * sizeof(smart_home->echoes[0]));
        smart_home->echo_count--;
    }
    smart_home->echoes[smart_home->echo_count++] = state;
    mivo_mutex_release(smart_home->handoff_mutex);
}

void forget_echo(ToviTimerSmartHome* smart_home, MatterSwitchState state) {
    mivo_check(mivo_mutex_acquire(smart_home->handoff_mutex, MivoWaitForever) == MivoStatusOk);
    if(smart_home->echo_count > 0 && smart_home->echoes[smart_home->echo_count - 1] == state) {
        smart_home->echo_count--;
    }
    mivo_mutex_release(smart_home->handoff_mutex);
}

// True when `reported` is the echo of a state the setter sent; that one and any
// older ones (the cell keeps only the newest report) are then done with.
bool take_echo(ToviTimerSmartHome* smart_home, MatterSwitchState reported) {
    mivo_check(mivo_mutex_acquire(smart_home->handoff_mutex, MivoWaitForever) == MivoStatusOk);
    bool found = false;
    for(size_t i = 0; i < smart_home->echo_count && !found; i++) {
        if(smart_home->echoes[i] != reported) continue;
        found = true;
        smart_home->echo_count -= i + 1;
        memmove(smart_home->echoes, smart_home->echoes + i + 1, smart_home->echo_count * sizeof(smart_home->echoes[0]));
    }
    mivo_mutex_release(smart_home->handoff_mutex);
    return found;
}

int32_t setter(void* context) {
    auto* smart_home = (ToviTimerSmartHome*)context;
    for(;;) {
        mivo_semaphore_acquire(smart_home->wake, MivoWaitForever);
        mivo_check(mivo_mutex_acquire(smart_home->handoff_mutex, MivoWaitForever) == MivoStatusOk);
        bool stopping = smart_home->stopping;
        bool has_wanted = smart_home->has_wanted;
        MatterSwitchState wanted = smart_home->wanted;
        smart_home->has_wanted = false;
        mivo_mutex_release(smart_home->handoff_mutex);
        if(stopping) return 0;
        if(!has_wanted) continue;
        // Expected before the call: the echo may come back before it returns.
        // Until then a report of this state is taken for the echo, which is
        // harmless: the switch shows what the timer wants.
        expect_echo(smart_home, wanted);
        bool sent = false;
        MatterStatus status = matter_set_switch_state_ex(smart_home->matter, wanted, &sent);
        if(!sent) forget_echo(smart_home, wanted);
        if(status != MatterStatusOk) {
            MIVO_LOG_E(TAG, "Failed to set matter switch state");
            __atomic_store_n(&smart_home->failed, (uint8_t)wanted, __ATOMIC_RELEASE);
        }
    }
}

// A failed set is forgotten: the switch still shows the state before it.
void take_failure(ToviTimerSmartHome* smart_home) {
    uint8_t failed = __atomic_exchange_n(&smart_home->failed, (uint8_t)0, __ATOMIC_ACQ_REL);
    ToviTimer* timer = smart_home->timer;
    if(failed != 0 && timer->matter_switch_state == (MatterSwitchState)failed) {
        timer->matter_switch_state = opposite((MatterSwitchState)failed);
    }
}

void on_timer_event(const void* message, void* context) {
    auto* smart_home = (ToviTimerSmartHome*)context;
    ToviTimer* timer = smart_home->timer;
    take_failure(smart_home);
    if(!timer->app_config.is_smart_home_enabled) return;
    MatterSwitchState result = tovi_timer_smart_home_switch_for_event(timer, (const ToviTimerEvent*)message);
    if(result == MatterSwitchStateUnknown || result == timer->matter_switch_state) return;
    hand_off(smart_home, result);
    // Recorded before the co-processor echoes it, so the echo reads as no change.
    // Until a first report the switch's state is not known, so nothing is.
    if(timer->matter_switch_state != MatterSwitchStateUnknown) timer->matter_switch_state = result;
}

// A run started or resumed from the switch: it follows the switch from now on.
void start_from_switch(ToviTimer* timer) {
    timer->app_config.is_smart_home_enabled = true;
    tovi_timer_start_app(timer, &timer->app_config);
    tovi_timer_run_start(timer);
}

MatterSwitchState on_switch_on(ToviTimer* timer) {
    bool counting = tovi_timer_is_running(timer);
    switch(timer->state) {
    case ToviTimerStateIdle:
        if(tovi_timer_apply_profile_settings(timer, ToviTimerProfileIdTovi)) start_from_switch(timer);
        return MatterSwitchStateUnknown;
    case ToviTimerStateWork:
        if(counting) return MatterSwitchStateOn;
        if(timer->time_elapsed_s > 0) {
            tovi_timer_run_toggle(timer);
        } else {
            start_from_switch(timer);
        }
        return MatterSwitchStateUnknown;
    case ToviTimerStateRest:
        if(counting) {
            tovi_timer_run_skip(timer);
            return MatterSwitchStateUnknown;
        }
        if(timer->time_elapsed_s > 0) {
            tovi_timer_run_toggle(timer);
            tovi_timer_run_skip(timer);
            return MatterSwitchStateUnknown;
        }
        // A rest waiting to start begins, and the switch goes back off.
        start_from_switch(timer);
        return MatterSwitchStateOff;
    }
    return MatterSwitchStateUnknown;
}

void on_switch_report(ToviTimer* timer, MatterSwitchState reported, void* context) {
    auto* smart_home = (ToviTimerSmartHome*)context;
    take_failure(smart_home);
    // Taken first: an echo equal to the recorded state is done with too.
    bool is_echo = take_echo(smart_home, reported);
    if(reported == timer->matter_switch_state) return;
    if(is_echo) {
        // The switch shows what the timer asked for (maybe not its newest wish,
        // which is then on its way).
        if(timer->matter_switch_state == MatterSwitchStateUnknown) timer->matter_switch_state = reported;
        return;
    }
    // The first report after start-up only tells where the switch stands.
    if(timer->matter_switch_state == MatterSwitchStateUnknown) {
        timer->matter_switch_state = reported;
        return;
    }
    MatterSwitchState result = MatterSwitchStateUnknown;
    if(reported == MatterSwitchStateOn) {
        result = on_switch_on(timer);
    } else if(reported == MatterSwitchStateOff) {
        if(timer->state != ToviTimerStateIdle) {
            tovi_timer_run_stop(timer);
            tovi_timer_exit_app(timer);
        }
        result = MatterSwitchStateOff;
    }
    if(result == MatterSwitchStateUnknown) return;
    timer->matter_switch_state = result;
    if(result != reported) hand_off(smart_home, result);
}

// The Matter service's thread, under the cell's lock: only posts.
void on_switch_state(const void* value, void* context) {
    auto* smart_home = (ToviTimerSmartHome*)context;
    uint8_t state = *(const uint8_t*)value;
    if(state <= MatterSwitchStateOn) tovi_timer_handle_matter(smart_home->timer, (MatterSwitchState)state);
}

} // namespace

MatterSwitchState tovi_timer_smart_home_switch_for_event(const ToviTimer* timer, const ToviTimerEvent* event) {
    bool counting = timer->is_timer_running;
    switch(event->type) {
    case ToviTimerEventTypeStateChanged:
        // A run that ends while paused, or by Stop, stops counting before it says
        // so; the switch must not stay on for an idle timer.
        if(event->state == ToviTimerStateIdle) return MatterSwitchStateOff;
        if(!counting) return MatterSwitchStateUnknown;
        return event->state == ToviTimerStateWork ? MatterSwitchStateOn : MatterSwitchStateOff;
    case ToviTimerEventTypePaused:
        if(timer->state != ToviTimerStateWork) return MatterSwitchStateUnknown;
        return event->is_paused ? MatterSwitchStateOff : MatterSwitchStateOn;
    case ToviTimerEventTypeIntervalEnded:
        return MatterSwitchStateOff;
    default:
        return MatterSwitchStateUnknown;
    }
}

ToviTimerSmartHome* tovi_timer_smart_home_attach(ToviTimer* timer, Matter* matter) {
    mivo_check(timer != nullptr && matter != nullptr);
    auto* smart_home = (ToviTimerSmartHome*)mivo_malloc(sizeof(ToviTimerSmartHome));
    memset(smart_home, 0, sizeof(*smart_home));
    smart_home->timer = timer;
    smart_home->matter = matter;
    smart_home->handoff_mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    smart_home->wake = mivo_semaphore_alloc(1, 0);
    smart_home->setter = mivo_thread_alloc_ex("MatterSwitchSet", kSetterStackSize, setter, smart_home);
    mivo_thread_start(smart_home->setter);
    tovi_timer_set_matter_handler(timer, on_switch_report, smart_home);
    smart_home->event_subscription = mivo_pubsub_subscribe(tovi_timer_get_pubsub(timer), on_timer_event, smart_home);
    // Every report becomes a HandleMatter request, the current one included.
    uint8_t state = MatterSwitchStateUnknown;
    smart_home->switch_subscription =
        mivo_state_get_subscribe(matter_get_switch_state(matter), &state, on_switch_state, smart_home);
    on_switch_state(&state, smart_home);
    return smart_home;
}

void tovi_timer_smart_home_detach(ToviTimerSmartHome* smart_home) {
    mivo_state_unsubscribe(smart_home->switch_subscription);
    mivo_pubsub_unsubscribe(tovi_timer_get_pubsub(smart_home->timer), smart_home->event_subscription);
    tovi_timer_set_matter_handler(smart_home->timer, nullptr, nullptr);
    mivo_check(mivo_mutex_acquire(smart_home->handoff_mutex, MivoWaitForever) == MivoStatusOk);
    smart_home->stopping = true;
    mivo_mutex_release(smart_home->handoff_mutex);
    mivo_semaphore_release(smart_home->wake);
    mivo_thread_join(smart_home->setter);
    mivo_thread_free(smart_home->setter);
    mivo_semaphore_free(smart_home->wake);
    mivo_mutex_free(smart_home->handoff_mutex);
    mivo_free(smart_home);
}
