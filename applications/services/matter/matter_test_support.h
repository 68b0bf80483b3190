// Shared by the Matter service's tests: a blocking call on a runtime thread, and
// the reads every test makes of the service.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "matter/matter.h"
#include "mivo/core/core.h"
#include "mivo/core/port.h"

namespace matter_test {

// A blocking call on a runtime thread of its own.
template <typename Result> class Caller {
public:
    explicit Caller(std::function<Result()> call) : call_(std::move(call)) {
        thread_ = mivo_thread_alloc_ex("Caller", 4096, entry, this);
        mivo_thread_start(thread_);
    }
    ~Caller() {
        join();
    }
    Result join() {
        if(thread_) {
            mivo_thread_join(thread_);
            mivo_thread_free(thread_);
            thread_ = nullptr;
        }
        return result_;
    }
    bool done() const {
        return done_.load();
    }
    PortTask* task() {
        return (PortTask*)mivo_thread_get_id(thread_);
    }

private:
    static int32_t entry(void* context) {
        auto* self = (Caller*)context;
        self->result_ = self->call_();
        self->done_.store(true);
        return 0;
    }
    std::function<Result()> call_;
    MivoThread* thread_ = nullptr;
    Result result_{};
    std::atomic<bool> done_{false};
};

// The service's calls block, so tests make them from a runtime thread of their own.
inline MatterStatus call(std::function<MatterStatus()> body) {
    Caller<MatterStatus> caller(std::move(body));
    return caller.join();
}

inline MatterSwitchState switch_cell(Matter* matter) {
    MatterSwitchState state;
    mivo_state_get(matter_get_switch_state(matter), &state);
    return state;
}

inline MatterCommissionedFabrics fabrics(Matter* matter) {
    MatterCommissionedFabrics out = {};
    EXPECT_EQ(call([&] { return matter_get_commissioned_fabrics(matter, &out); }), MatterStatusOk);
    return out;
}

} // namespace matter_test
