// A service under test in its own thread on the manual test clock: start it and
// wait until it is up, move time on only while it sleeps, and join it once the test
// has told it to stop. Driven from the test's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

#include "mivo/core/core.h"
#include "mivo/core/port.h"
#include "test_support/test_support.h"

namespace test {

class ServiceHarness {
public:
    ServiceHarness() = default;
    // Joins a service still running: the test must have told it to stop.
    ~ServiceHarness();
    ServiceHarness(const ServiceHarness&) = delete;
    ServiceHarness& operator=(const ServiceHarness&) = delete;

    // Runs `body` in a new thread with application id `appid` and waits (in real
    // time, bounded) until the body calls ready(). False when it never did, or when
    // an earlier run has not been joined.
    bool start(const char* name, const char* appid, size_t stack_size, std::function<void()> body);
    // Called by the body once the service is set up and about to run its loop.
    void ready() {
        ready_.store(true);
    }
    // Waits until the service sleeps, then moves the test clock on by `ms`. False
    // when it did not go to sleep within a few seconds.
    bool advance(uint32_t ms) {
        return ManualClock::advance_when_blocked(task_, ms);
    }
    // Waits until the service has gone back to sleep.
    bool settle() {
        return advance(0);
    }
    // Waits for the thread to end and frees it.
    void join();

    bool running() const {
        return thread_ != nullptr;
    }
    PortTask* task() const {
        return task_;
    }

private:
    static int32_t entry(void* context);

    ManualClock clock_;
    std::function<void()> body_;
    std::atomic<bool> ready_{false};
    MivoThread* thread_ = nullptr;
    PortTask* task_ = nullptr;
};

} // namespace test
