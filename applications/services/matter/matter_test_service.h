// For other modules' tests: the Matter service over a link the test plays (the
// link fake), on a runtime thread of its own, with the frame layout at hand.
#pragma once

#include <unistd.h>

#include <atomic>

#include "matter/matter_internal.h"
#include "mivo/core/core.h"

class MatterTestService {
public:
    // Returns once the service is set up; its record is not created.
    explicit MatterTestService(IntercomLink* link) : link_(link) {
        thread_ = mivo_thread_alloc_ex("MatterSrv", 8192, entry, this);
        mivo_thread_start(thread_);
        while(matter_.load() == nullptr) usleep(100);
    }
    ~MatterTestService() {
        matter_stop(matter_);
        mivo_thread_join(thread_);
        mivo_thread_free(thread_);
    }
    MatterTestService(const MatterTestService&) = delete;
    MatterTestService& operator=(const MatterTestService&) = delete;

    Matter* matter() const {
        return matter_.load();
    }

private:
    static int32_t entry(void* context) {
        auto* self = (MatterTestService*)context;
        MatterConfig config = {};
        config.link = self->link_;
        Matter* matter = matter_alloc(&config);
        self->matter_ = matter;
        matter_run(matter);
        matter_free(matter);
        return 0;
    }

    IntercomLink* link_;
    MivoThread* thread_ = nullptr;
    std::atomic<Matter*> matter_{nullptr};
};
