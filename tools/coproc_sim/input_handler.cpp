// Input channel: the back-panel keys, the mode switch and the encoder. Each event
// is 4 bytes: device (0 button, 1 switch, 2 encoder), unused, then button and
// action, switch position, or a signed 16-bit step. The switch position goes out
// as soon as the firmware announces the channel, since it assumes a default after
// a short wait otherwise.
#include <string.h>

#include "channel_handler.h"

namespace coproc {

namespace {

// Serves channel 0 in one direction only: events go out, built from control commands, and any
// frame the firmware sends here is only counted as unexpected. position_ is kept so the switch
// position can be sent again on each announcement.
class Input : public ChannelHandler {
public:
    uint8_t channel() const override {
        return 0;
    }
    // Sends the stored position, not a default, so after a new announcement the firmware gets the
    // last position set through control.
    void on_announced(LinkPort& port) override {
        send_switch(port);
    }
    void on_frame(LinkPort& port, const uint8_t* data, size_t size) override {
        (void)port, (void)data, (void)size;
        unexpected_++;
    }
    std::vector<ControlCommand> control_commands() const override {
        return {
            {"key", {"key", "action", "type"},
                "a back-panel key: \"key\" ok, back or start; \"action\" (or \"type\") press, release or click "
                "(default)"},
            {"switch", {"position"}, "the mode switch: \"position\" tovi, status, off, apps, settings or 0 to 4"},
            {"encoder", {"step"}, "turns the encoder by \"step\" (-32768 to 32767, negative: counter-clockwise)"},
        };
    }
    // Returns false for commands it does not own, so they are left to other handlers. Once a
    // command is its own, it returns true with either "error" or "sent" in the reply.
    bool on_control(LinkPort& port, const std::string& command, const cJSON* request, cJSON* reply) override {
        long value = 0;
        if(command == "switch") {
            // By number or by name.
            static const char* const positions[] = {"tovi", "status", "off", "apps", "settings"};
            const cJSON* named = cJSON_GetObjectItemCaseSensitive(request, "position");
            // -1 means no name matched. A non-string position skips the loop and goes to the
            // number check, so "apps" and 3 both give 3.
            value = -1;
            for(long i = 0; i < 5 && cJSON_IsString(named); i++) {
                if(strcmp(named->valuestring, positions[i]) == 0) value = i;
            }
            // On a bad position position_ keeps its old value, and json_int has already written
            // the error.
            if(value < 0 && !json_int(request, "position", 0, 4, &value, reply)) return true;
            position_ = (uint8_t)value;
            cJSON_AddBoolToObject(reply, "sent", send_switch(port));
            return true;
        }
        if(command == "encoder") {
            if(!json_int(request, "step", -32768, 32767, &value, reply)) return true;
            // Casting through int16_t gives two's complement, sent low byte first: step -1 becomes
            // 0xFFFF, sent as FF FF; step 300 is 0x012C, sent as 2C 01.
            uint16_t step = (uint16_t)(int16_t)value;
            uint8_t event[4] = {2, 0, (uint8_t)(step & 0xFF), (uint8_t)(step >> 8)};
            cJSON_AddBoolToObject(reply, "sent", port.send(0, event, sizeof(event)));
            return true;
        }
        if(command == "key") {
            static const char* const keys[] = {"ok", "back", "start"};
            const cJSON* key = cJSON_GetObjectItemCaseSensitive(request, "key");
            const cJSON* action = cJSON_GetObjectItemCaseSensitive(request, "action");
            // "type" is only read when "action" is absent, so "action" wins when both are given.
            if(!action) action = cJSON_GetObjectItemCaseSensitive(request, "type");
            int index = -1;
            for(int i = 0; i < 3 && cJSON_IsString(key); i++) {
                if(strcmp(key->valuestring, keys[i]) == 0) index = i;
            }
            // No action means click. A non-string action becomes empty and is refused below.
            std::string what = !action ? "click" : cJSON_IsString(action) ? action->valuestring : "";
            if(index < 0 || (what != "press" && what != "release" && what != "click")) {
                cJSON_AddStringToObject(
                    reply, "error", "\"key\" is ok, back or start; \"action\" press, release or click");
                return true;
            }
            bool sent = true;
            // Action byte 0 is press and 1 is release; click sends both, press first. sent stays
            // true only if every event sent went through.
            if(what != "release") sent = send_key(port, (uint8_t)index, 0) && sent;
            if(what != "press") sent = send_key(port, (uint8_t)index, 1) && sent;
            cJSON_AddBoolToObject(reply, "sent", sent);
            return true;
        }
        return false;
    }
    void add_status(cJSON* reply) override {
        cJSON_AddNumberToObject(reply, "switch_position", position_);
        cJSON_AddNumberToObject(reply, "input_unexpected_frames", (double)unexpected_);
    }

private:
    bool send_switch(LinkPort& port) {
        uint8_t event[4] = {1, 0, position_, 0};
        return port.send(0, event, sizeof(event));
    }
    bool send_key(LinkPort& port, uint8_t key, uint8_t action) {
        uint8_t event[4] = {0, 0, key, action};
        return port.send(0, event, sizeof(event));
    }

    uint8_t position_ = 0;
    uint64_t unexpected_ = 0;
};

} // namespace

std::unique_ptr<ChannelHandler> make_input_handler() {
    return std::make_unique<Input>();
}

} // namespace coproc
