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

// A control command: its name, the fields it takes besides "cmd", and one line for
// "help". The link refuses fields a command does not list before the command runs.
struct ControlCommand {
    const char* name;
    std::vector<const char*> fields;
    const char* help;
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
    // The control commands this handler answers in on_control.
    virtual std::vector<ControlCommand> control_commands() const {
        return {};
    }
    // A control command, already checked against control_commands(); false when it
    // is not this handler's.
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

// Control helpers shared by the handlers. A number must be whole and within
// [min, max]; anything else adds an "error" to `reply` and returns false.
bool json_int(const cJSON* request, const char* key, long min, long max, long* value, cJSON* reply);

} // namespace coproc
