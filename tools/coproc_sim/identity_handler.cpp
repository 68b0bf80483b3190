// SlInfo channel: the co-processor's identity data. Once the firmware announces the
// channel, the records go out: 259 bytes each, a zero-terminated key and value of
// 129 bytes, then a last-record flag set on the final one. Faults for tests: no
// last flag, an unterminated text, a record after the last one.
#include <string.h>

#include "channel_handler.h"

namespace coproc {

namespace {

constexpr size_t kTextSize = 129;
constexpr size_t kRecordSize = 2 * kTextSize + 1;

class Identity : public ChannelHandler {
public:
    uint8_t channel() const override {
        return 9;
    }
    // Every announcement starts a firmware run (the link reset cleared the old
    // one), which gets the records once.
    void on_announced(LinkPort& port) override {
        const size_t count = sizeof(kRecords) / sizeof(kRecords[0]);
        for(size_t i = 0; i < count; i++) {
            bool last = i + 1 == count && fault_ != "no_last";
            uint8_t record[kRecordSize] = {};
            strncpy((char*)record, kRecords[i][0], kTextSize - 1);
            strncpy((char*)record + kTextSize, kRecords[i][1], kTextSize - 1);
            if(fault_ == "unterminated" && i == 0) memset(record + kTextSize, 'x', kTextSize);
            record[2 * kTextSize] = last;
            sent_ += port.send(9, record, sizeof(record)) ? 1 : 0;
        }
        if(fault_ == "extra") {
            uint8_t record[kRecordSize] = {};
            strcpy((char*)record, "sl_nwp_signature");
            strcpy((char*)record + kTextSize, "false");
            record[2 * kTextSize] = 1;
            sent_ += port.send(9, record, sizeof(record)) ? 1 : 0;
        }
    }
    void on_frame(LinkPort& port, const uint8_t* data, size_t size) override {
        (void)port, (void)data, (void)size;
        unexpected_++;
    }
    std::vector<ControlCommand> control_commands() const override {
        return {{"identity", {"fault"},
            "the identity records; \"fault\" none, no_last, unterminated or extra spoils the next sending"}};
    }
    bool on_control(LinkPort& port, const std::string& command, const cJSON* request, cJSON* reply) override {
        (void)port;
        if(command != "identity") return false;
        const cJSON* fault = cJSON_GetObjectItemCaseSensitive(request, "fault");
        if(fault) {
            std::string wanted = cJSON_IsString(fault) ? fault->valuestring : "";
            if(wanted != "none" && wanted != "no_last" && wanted != "unterminated" && wanted != "extra") {
                cJSON_AddStringToObject(reply, "error", "\"fault\" is none, no_last, unterminated or extra");
                return true;
            }
            fault_ = wanted;
        }
        cJSON* values = cJSON_AddObjectToObject(reply, "identity");
        for(const auto& record : kRecords) cJSON_AddStringToObject(values, record[0], record[1]);
        cJSON_AddStringToObject(reply, "fault", fault_.c_str());
        return true;
    }
    void add_status(cJSON* reply) override {
        cJSON_AddNumberToObject(reply, "identity_records_sent", (double)sent_);
    }

private:
    static constexpr const char* kRecords[][2] = {
        {"sl_nwp_firmware", "1b.2.9.0.5.12.1"},
        {"sl_wifi_mac", "02:5a:45:4e:00:01"},
        {"sl_ble_mac", "02:5a:45:4e:00:02"},
        {"sl_nwp_signature", "true"},
        {"sl_m4_signature", "true"},
        {"sl_nwp_encrypt", "none"},
        {"sl_m4_encrypt", "false"},
    };
    std::string fault_ = "none";
    uint64_t sent_ = 0;
    uint64_t unexpected_ = 0;
};

} // namespace

std::unique_ptr<ChannelHandler> make_identity_handler() {
    return std::make_unique<Identity>();
}

} // namespace coproc
