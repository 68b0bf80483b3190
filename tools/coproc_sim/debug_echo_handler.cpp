// Debug channel: everything the firmware sends comes straight back. Tests use it to
// see whole round trips without any real duty in the way.
#include "channel_handler.h"

namespace coproc {

namespace {

class DebugEcho : public ChannelHandler {
public:
    uint8_t channel() const override {
        return 10;
    }
    void on_frame(LinkPort& port, const uint8_t* data, size_t size) override {
        echoed_ += port.send(10, data, size) ? 1 : 0;
    }
    void add_status(cJSON* reply) override {
        cJSON_AddNumberToObject(reply, "debug_echoed", (double)echoed_);
    }

private:
    uint64_t echoed_ = 0;
};

} // namespace

std::unique_ptr<ChannelHandler> make_debug_echo_handler() {
    return std::make_unique<DebugEcho>();
}

} // namespace coproc
