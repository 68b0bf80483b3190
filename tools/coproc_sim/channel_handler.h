// One duty of the co-processor per channel. Each handler lives in its own file and
// is listed in handlers.cpp; the link calls it on its reader thread (frames,
// announcements) or the control thread (commands), one call at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

namespace coproc {

class LinkPort {
public:
    virtual ~LinkPort() = default;
    // Queues one frame; false (and nothing sent) while the firmware has not
    // announced the channel or the link is not framed.
    virtual bool send(uint8_t channel, const uint8_t* data, size_t size) = 0;
};

class ChannelHandler {
public:
    virtual ~ChannelHandler() = default;
    virtual uint8_t channel() const = 0;
    // The firmware announced the channel (again; announcements are idempotent).
    virtual void on_announced(LinkPort& port) {
        (void)port;
    }
    virtual void on_frame(LinkPort& port, const uint8_t* data, size_t size) = 0;
    // A control command; false when it is not this handler's.
    virtual bool on_control(LinkPort& port, const std::string& command, const cJSON* request, cJSON* reply) {
        (void)port, (void)command, (void)request, (void)reply;
        return false;
    }
    // Adds this channel's state to the "status" reply.
    virtual void add_status(cJSON* reply) {
        (void)reply;
    }
};

// `state_dir` holds what a duty keeps between runs (the key store); empty: nothing kept.
std::vector<std::unique_ptr<ChannelHandler>> make_channel_handlers(const std::string& state_dir = std::string());

// Control helpers shared by the handlers.
bool json_int(const cJSON* request, const char* key, long min, long max, long* value, cJSON* reply);

} // namespace coproc
