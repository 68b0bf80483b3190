// Helpers shared by the runtime and service tests: run code in a MivoThread, and
// drive the manual test clock only while the thread under test is asleep, so that
// time-based tests are deterministic.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "mivo/core/core.h"
#include "mivo/core/port.h"

namespace test {

// Runs `body` in a new MivoThread named `name` and waits for it to end.
inline int32_t run_in_thread(const char* name, std::function<int32_t()> body) {
    auto* function = new std::function<int32_t()>(std::move(body));
    MivoThread* thread = mivo_thread_alloc_ex(
        name, 4096, [](void* context) { return (*(std::function<int32_t()>*)context)(); }, function);
    mivo_thread_start(thread);
    mivo_thread_join(thread);
    int32_t result = mivo_thread_get_return_code(thread);
    mivo_thread_free(thread);
    delete function;
    return result;
}

// Runs `body` in a new MivoThread with application id `appid` (the storage "/data"
// alias follows it) and waits for it to end.
inline void run_as_app(const char* appid, std::function<void()> body) {
    auto* function = new std::function<void()>(std::move(body));
    MivoThread* thread = mivo_thread_alloc_ex(
        appid, 8192,
        [](void* context) -> int32_t {
            (*(std::function<void()>*)context)();
            return 0;
        },
        function);
    mivo_thread_set_appid(thread, appid);
    mivo_thread_start(thread);
    mivo_thread_join(thread);
    mivo_thread_free(thread);
    delete function;
}

// Starts the thread of a service under test and waits, in real time (the test clock
// may stand still), until the service sets `ready`; returns the thread's task.
inline PortTask* start_when_ready(MivoThread* thread, const std::atomic<bool>& ready) {
    mivo_thread_start(thread);
    while(!ready.load()) usleep(100);
    return (PortTask*)mivo_thread_get_id(thread);
}

// Joins and frees the thread of a service that has been told to stop.
inline void join_and_free(MivoThread*& thread) {
    mivo_thread_join(thread);
    mivo_thread_free(thread);
    thread = nullptr;
}

// Switches to the manual clock for the lifetime of the object.
class ManualClock {
public:
    ManualClock() {
        port_clock_set_manual(true);
    }
    ~ManualClock() {
        port_clock_set_manual(false);
    }
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    // Waits until `task` sleeps, then moves time on. False when the task did not
    // go to sleep within a few seconds (it ended, or is stuck running).
    static bool advance_when_blocked(PortTask* task, uint32_t ms) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while(port_task_get_state(task) != PortTaskStateBlocked) {
            if(std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::yield();
        }
        port_clock_advance(ms);
        return true;
    }
};

} // namespace test
