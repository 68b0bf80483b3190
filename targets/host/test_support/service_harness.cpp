// The service harness over the runtime's threads and the manual clock.
#include "test_support/service_harness.h"

#include <chrono>
#include <thread>

namespace test {

ServiceHarness::~ServiceHarness() {
    if(thread_) join();
}

int32_t ServiceHarness::entry(void* context) {
    static_cast<ServiceHarness*>(context)->body_();
    return 0;
}

bool ServiceHarness::start(const char* name, const char* appid, size_t stack_size, std::function<void()> body) {
    if(thread_) return false; // the previous run was never joined
    body_ = std::move(body);
    ready_.store(false);
    thread_ = mivo_thread_alloc_ex(name, stack_size, entry, this);
    mivo_thread_set_appid(thread_, appid);
    mivo_thread_start(thread_);
    task_ = (PortTask*)mivo_thread_get_id(thread_);
    // Real time: the test clock stands still while the service sets itself up.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while(!ready_.load()) {
        if(std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

void ServiceHarness::join() {
    join_and_free(thread_);
    task_ = nullptr;
}

} // namespace test
