// Status lights channel: consumes 6-byte commands, [0, preset 0..4, blue, green,
// red, alpha] or [1, brightness 0..100, ...], and keeps what the lights show.
// Nothing goes back to the firmware.
#include "channel_handler.h"

namespace coproc {

namespace {

// Records the status-light commands the firmware sends on channel 3 and reports them through
// control commands. on_frame checks each frame's size, kind and range, then stores either the
// preset with its four colour bytes or the brightness, and appends the raw bytes to a bounded
// history. on_control and add_status only read that state back. The port is never used, so the
// handler never answers.
class StatusLights : public ChannelHandler {
public:
    uint8_t channel() const override {
        return 3;
    }
    void on_frame(LinkPort& port, const uint8_t* data, size_t size) override {
        (void)port;
        // For example, [0, 4, ...] and [1, 100, ...] pass, while [0, 5, ...], [1, 101, ...] and
        // any frame whose first byte is 2 or more are rejected and leave the state unchanged.
        if(size != 6 || data[0] > 1 || (data[0] == 0 && data[1] > 4) || (data[0] == 1 && data[1] > 100)) {
            rejected_++;
            return;
        }
        commands_++;
        history_.push_back(std::vector<uint8_t>(data, data + size));
        // Keeps the 16 latest accepted commands; the 17th pushes out the oldest.
        if(history_.size() > kHistory) history_.erase(history_.begin());
        if(data[0] == 0) {
            preset_ = data[1];
            blue_ = data[2];
            green_ = data[3];
            red_ = data[4];
            alpha_ = data[5];
        } else {
            // A brightness command leaves the preset and colours as they were; its bytes 2 to 5
            // are kept only in the history.
            brightness_ = data[1];
        }
    }
    std::vector<ControlCommand> control_commands() const override {
        return {
            {"status_lights", {}, "what the status lights show and the latest commands the firmware sent"},
            {"lights", {}, "the same as status_lights"},
        };
    }
    bool on_control(LinkPort& port, const std::string& command, const cJSON* request, cJSON* reply) override {
        (void)port, (void)request;
        // Both names give the same reply.
        if(command != "lights" && command != "status_lights") return false;
        add_status(reply);
        // The latest commands as received, oldest first, in hexadecimal.
        static const char digits[] = "0123456789abcdef";
        cJSON* list = cJSON_AddArrayToObject(reply, "history");
        for(const auto& bytes : history_) {
            std::string text;
            // Two lowercase hex digits per byte, so a frame starting 0x01 0x32 reads "0132".
            for(uint8_t byte : bytes) text += {digits[byte >> 4], digits[byte & 0xF]};
            cJSON_AddItemToArray(list, cJSON_CreateString(text.c_str()));
        }
        return true;
    }
    void add_status(cJSON* reply) override {
        cJSON* lights = cJSON_AddObjectToObject(reply, "lights");
        cJSON_AddNumberToObject(lights, "preset", preset_);
        cJSON_AddNumberToObject(lights, "red", red_);
        cJSON_AddNumberToObject(lights, "green", green_);
        cJSON_AddNumberToObject(lights, "blue", blue_);
        cJSON_AddNumberToObject(lights, "alpha", alpha_);
        cJSON_AddNumberToObject(lights, "brightness", brightness_);
        cJSON_AddNumberToObject(lights, "commands", (double)commands_);
        cJSON_AddNumberToObject(lights, "rejected", (double)rejected_);
    }

private:
    // Brightness starts at 100, the top of its accepted range; everything else starts at zero.
    uint8_t preset_ = 0, blue_ = 0, green_ = 0, red_ = 0, alpha_ = 0, brightness_ = 100;
    uint64_t commands_ = 0;
    uint64_t rejected_ = 0;
    static constexpr size_t kHistory = 16;
    std::vector<std::vector<uint8_t>> history_;
};

} // namespace

std::unique_ptr<ChannelHandler> make_status_lights_handler() {
    return std::make_unique<StatusLights>();
}

} // namespace coproc
