// For other modules' tests: the status-light service over a link the test plays
// (the link fake), on a runtime thread of its own. Commands on that link are
// [0, preset, blue, green, red, alpha] or [1, brightness, ...].
#pragma once

#include <unistd.h>

#include <atomic>

#include "mivo/core/core.h"
#include "status_lights/status_lights_internal.h"

class StatusLightsTestService {
public:
    // Returns once the service is set up; its record is not created.
    explicit StatusLightsTestService(IntercomLink* link) : link_(link) {
        thread_ = mivo_thread_alloc_ex("StatusLightsSrv", 8192, entry, this);
        mivo_thread_start(thread_);
        while(status_lights_.load() == nullptr) usleep(100);
    }
    ~StatusLightsTestService() {
        status_lights_stop(status_lights_);
        mivo_thread_join(thread_);
        mivo_thread_free(thread_);
    }
    StatusLightsTestService(const StatusLightsTestService&) = delete;
    StatusLightsTestService& operator=(const StatusLightsTestService&) = delete;

    StatusLights* status_lights() const {
        return status_lights_.load();
    }

private:
    static int32_t entry(void* context) {
        auto* self = (StatusLightsTestService*)context;
        StatusLights* status_lights = status_lights_alloc(self->link_);
        self->status_lights_ = status_lights;
        status_lights_run(status_lights);
        status_lights_free(status_lights);
        return 0;
    }

    IntercomLink* link_;
    MivoThread* thread_ = nullptr;
    std::atomic<StatusLights*> status_lights_{nullptr};
};
