// Matter channel: the co-processor's smart-home stack and the controller beside it.
// Frames are 538 bytes, type @0, payload from @2. Initialization (hardware version
// @2, code text @3, declaration @24 with its u16 length @536) is answered with
// BackendReady, the switch state the start-up mode gives, and the fabric count.
// SwitchState from the firmware is applied and echoed back; Commission gets the
// pairing codes (success 0 when unprovisioned), then CommissionStatus Started and
// Complete (one more fabric) or Failed; Reset forgets the fabrics. Control commands
// toggle or set the switch as a controller would, and inject faults: silence, late
// answers, wrong sizes, bursts of SwitchState.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string.h>
#include <thread>

#include "channel_handler.h"

namespace coproc {

namespace {

// Simulates the co-processor side of the Matter channel. on_frame accepts only full-size frames
// and dispatches on the type byte, updating the switch, start-up mode and fabric state. Every
// answer, including those driven by on_control, is built as a zero-filled 538-byte frame and
// passed to emit_frame, which applies the silence, size and delay faults. Delayed frames are
// queued under late_mutex_ and sent in queue order by the sender_ thread. The destructor stops and
// joins that thread, and frames still queued at that point are dropped.
constexpr uint8_t kChannel = 8;
constexpr size_t kFrameSize = 538;
constexpr size_t kDeclarationMax = 512;
// Frame type codes, read from byte 0 of incoming frames and written to byte 0 of answers; on_frame
// rejects any other value in byte 0.
constexpr uint8_t kInitialization = 0, kBackendReady = 1, kSwitchState = 2, kStartupMode = 3, kReset = 4,
                  kCommission = 5, kPairingCodes = 6, kCommissionStatus = 7, kFabricCount = 8;
// Switch values on the wire; 0 is left unused, so control_switch can treat 0 as "no valid state".
constexpr uint8_t kOff = 1, kOn = 2;
// Values carried in byte 2 of a CommissionStatus answer.
constexpr uint8_t kStarted = 1, kComplete = 2, kFailed = 3;
constexpr const char* kQrCode = "MT:Y.K9042C00KA0648G00";
constexpr const char* kManualCode = "34970112332";

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Writes each byte as two lowercase hexadecimal digits, high nibble first, so {0x0A, 0xFF} becomes
// "0aff"; an empty vector gives an empty string.
std::string to_hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for(uint8_t byte : bytes) text += {digits[byte >> 4], digits[byte & 0xF]};
    return text;
}

class MatterHandler : public ChannelHandler {
public:
    // The sender thread starts running send_late here and sleeps on late_changed_ until a delayed
    // frame is queued or the destructor sets stopping_.
    MatterHandler() : sender_([this] { send_late(); }) {}
    // Setting stopping_ under the mutex before notifying means the sender cannot miss the wake-up
    // between its check and its wait. The join must follow so the thread never touches members
    // after they are destroyed.
    ~MatterHandler() override {
        {
            std::lock_guard<std::mutex> lock(late_mutex_);
            stopping_ = true;
        }
        late_changed_.notify_all();
        sender_.join();
    }

    uint8_t channel() const override {
        return kChannel;
    }

    void on_frame(LinkPort& port, const uint8_t* data, size_t size) override {
        // Incoming frames must be exactly 538 bytes; the frame_size fault changes only what this
        // side sends, not what it accepts. Rejected frames are not counted in received_.
        if(size != kFrameSize) {
            rejected_++;
            return;
        }
        received_++;
        switch(data[0]) {
        case kInitialization:
            initialize(port, data);
            break;
        case kSwitchState:
            // Values other than off and on are ignored, with no answer and no rejected count,
            // although the frame has already been counted as received.
            if(data[2] == kOff || data[2] == kOn) {
                switch_state_ = data[2];
                emit(port, kSwitchState, switch_state_);
            }
            break;
        case kStartupMode:
            // A mode above 3 is ignored; the mode takes effect only at the next Initialization,
            // and no answer is sent.
            if(data[2] <= 3) startup_mode_ = data[2];
            break;
        case kReset:
            resets_++;
            fabrics_ = 0;
            // Reset answers only with a fabric count of zero and leaves the switch and
            // backend_ready_ untouched.
            emit(port, kFabricCount, 0);
            break;
        case kCommission:
            commission(port);
            break;
        default:
            rejected_++;
            break;
        }
    }

    std::vector<ControlCommand> control_commands() const override {
        return {
            {"matter", {}, "the Matter stack's state and the declaration the firmware sent (hexadecimal)"},
            {"matter_switch", {"state", "burst"},
                "a controller sets the switch: state \"on\", \"off\" or \"toggle\"; burst sends that many "
                "reports, alternating, ending at the state"},
            {"matter_config", {"silent", "delay_ms", "frame_size", "provisioned", "commission", "startup_mode"},
                "faults and set-up: silent (no answers), delay_ms (answers late), frame_size (answers of that "
                "size), provisioned (false: pairing fails), commission (\"complete\" or \"failed\"), startup_mode "
                "(0 off, 1 on, 2 toggle, 3 last)"},
        };
    }

    // Returns false only for command names this handler does not own; every recognised command
    // returns true, and problems are reported as an "error" field in the reply.
    bool on_control(LinkPort& port, const std::string& command, const cJSON* request, cJSON* reply) override {
        if(command == "matter") {
            add_status(reply);
            cJSON_AddStringToObject(reply, "declaration", to_hex(declaration_).c_str());
            return true;
        }
        if(command == "matter_switch") return control_switch(port, request, reply);
        if(command == "matter_config") return control_config(request, reply);
        return false;
    }

    void add_status(cJSON* reply) override {
        cJSON* matter = cJSON_AddObjectToObject(reply, "matter");
        cJSON_AddBoolToObject(matter, "backend_ready", backend_ready_);
        cJSON_AddNumberToObject(matter, "switch", switch_state_);
        cJSON_AddNumberToObject(matter, "startup_mode", startup_mode_);
        cJSON_AddNumberToObject(matter, "fabrics", fabrics_);
        cJSON_AddNumberToObject(matter, "hardware_version", hardware_version_);
        cJSON_AddStringToObject(matter, "hardware_code", hardware_code_.c_str());
        cJSON_AddNumberToObject(matter, "declaration_length", (double)declaration_.size());
        cJSON_AddNumberToObject(matter, "received", (double)received_);
        cJSON_AddNumberToObject(matter, "rejected", (double)rejected_);
        cJSON_AddNumberToObject(matter, "resets", (double)resets_);
        cJSON_AddNumberToObject(matter, "commissions", (double)commissions_);
    }

private:
    void initialize(LinkPort& port, const uint8_t* data) {
        hardware_version_ = data[2];
        // The hardware code is read from bytes 3 to 22 and stops at the first zero byte, so a code
        // of a full 20 characters needs no terminator.
        hardware_code_.assign((const char*)data + 3, strnlen((const char*)data + 3, 20));
        // The length is little-endian: bytes 0x10 0x01 give 272. Capping it at 512 keeps the copy
        // from byte 24 inside the frame, since 24 + 512 = 536 is where the length field starts.
        size_t length = (size_t)data[536] | ((size_t)data[537] << 8);
        if(length > kDeclarationMax) length = kDeclarationMax;
        declaration_.assign(data + 24, data + 24 + length);
        backend_ready_ = true;
        emit(port, kBackendReady, 0);
        // The state the stack applies at its start.
        if(startup_mode_ == 0) switch_state_ = kOff;
        if(startup_mode_ == 1) switch_state_ = kOn;
        // Mode 2 flips the previous state, so On becomes Off; mode 3 matches none of the three
        // tests and keeps the state from before.
        if(startup_mode_ == 2) switch_state_ = switch_state_ == kOn ? kOff : kOn;
        // The answers go out in a fixed order: BackendReady, then the switch state, then the
        // fabric count.
        emit(port, kSwitchState, switch_state_);
        emit(port, kFabricCount, fabrics_);
    }

    void commission(LinkPort& port) {
        // Counted even when the device is unprovisioned or pairing then fails.
        commissions_++;
        Bytes codes(kFrameSize, 0);
        codes[0] = kPairingCodes;
        // In the pairing-codes frame, byte 2 is the success flag, the QR text starts at byte 3 and
        // the manual code at byte 259; all other bytes stay zero.
        codes[2] = provisioned_ ? 1 : 0;
        memcpy(codes.data() + 3, kQrCode, strlen(kQrCode));
        memcpy(codes.data() + 259, kManualCode, strlen(kManualCode));
        emit_frame(port, codes);
        // When unprovisioned, only the codes frame goes out: no CommissionStatus is sent and
        // fabrics is unchanged.
        if(!provisioned_) return;
        // A controller pairs at once.
        emit(port, kCommissionStatus, kStarted);
        if(commission_fails_) {
            emit(port, kCommissionStatus, kFailed);
            return;
        }
        // Each successful commission adds one fabric; only Reset brings the count back to zero.
        fabrics_++;
        emit(port, kCommissionStatus, kComplete);
        emit(port, kFabricCount, fabrics_);
    }

    bool control_switch(LinkPort& port, const cJSON* request, cJSON* reply) {
        const cJSON* state = cJSON_GetObjectItemCaseSensitive(request, "state");
        std::string text = cJSON_IsString(state) ? state->valuestring : "";
        uint8_t wanted = 0;
        if(text == "on") wanted = kOn;
        if(text == "off") wanted = kOff;
        // Toggle is resolved against the current state before any report is sent.
        if(text == "toggle") wanted = switch_state_ == kOn ? kOff : kOn;
        if(!wanted) {
            cJSON_AddStringToObject(reply, "error", "\"state\" must be \"on\", \"off\" or \"toggle\"");
            return true;
        }
        long burst = 1;
        // burst is optional and defaults to a single report; when present it goes through json_int
        // with bounds 1 and 64, and a failed check ends the command there.
        if(cJSON_HasObjectItem(request, "burst") && !json_int(request, "burst", 1, 64, &burst, reply)) return true;
        // Switch changes are refused until an Initialization frame has arrived, even when the
        // parameters are valid.
        if(!backend_ready_) {
            cJSON_AddStringToObject(reply, "error", "the firmware has not initialised the backend");
            return true;
        }
        // Alternating reports that end at the wanted state.
        for(long i = burst - 1; i >= 0; i--) {
            // Counting i down to zero makes the last report the wanted state: burst 3 with wanted
            // On sends On, Off, On, and burst 2 with wanted Off sends On, Off.
            uint8_t state_now = (i % 2 == 0) ? wanted : (wanted == kOn ? kOff : kOn);
            emit(port, kSwitchState, state_now);
        }
        // The stored state changes only after every report has been emitted, and it is set even
        // when silent_ suppressed the reports.
        switch_state_ = wanted;
        cJSON_AddNumberToObject(reply, "switch", switch_state_);
        return true;
    }

    bool control_config(const cJSON* request, cJSON* reply) {
        long value = 0;
        const cJSON* silent = cJSON_GetObjectItemCaseSensitive(request, "silent");
        const cJSON* provisioned = cJSON_GetObjectItemCaseSensitive(request, "provisioned");
        const cJSON* outcome = cJSON_GetObjectItemCaseSensitive(request, "commission");
        // The booleans and the commission outcome are checked before anything is changed, so a bad
        // value there leaves every setting as it was.
        if(silent && !cJSON_IsBool(silent)) {
            cJSON_AddStringToObject(reply, "error", "\"silent\" must be true or false");
            return true;
        }
        if(provisioned && !cJSON_IsBool(provisioned)) {
            cJSON_AddStringToObject(reply, "error", "\"provisioned\" must be true or false");
            return true;
        }
        std::string outcome_text = cJSON_IsString(outcome) ? outcome->valuestring : "";
        // A "commission" field that is present but not a string yields an empty outcome_text, so
        // it is rejected too.
        if(outcome && outcome_text != "complete" && outcome_text != "failed") {
            cJSON_AddStringToObject(reply, "error", "\"commission\" must be \"complete\" or \"failed\"");
            return true;
        }
        // Numeric settings are applied one at a time as each passes its check, so a bad
        // startup_mode still leaves a new delay_ms or frame_size in place. silent, provisioned and
        // commission are applied only after all three numbers pass.
        if(cJSON_HasObjectItem(request, "delay_ms")) {
            if(!json_int(request, "delay_ms", 0, 60000, &value, reply)) return true;
            delay_ms_ = (uint32_t)value;
        }
        if(cJSON_HasObjectItem(request, "frame_size")) {
            // The upper bound equals kMaxPayload in wire.h.
            if(!json_int(request, "frame_size", 1, 1019, &value, reply)) return true;
            frame_size_ = (size_t)value;
        }
        if(cJSON_HasObjectItem(request, "startup_mode")) {
            if(!json_int(request, "startup_mode", 0, 3, &value, reply)) return true;
            startup_mode_ = (uint8_t)value;
        }
        if(silent) silent_ = cJSON_IsTrue(silent);
        if(provisioned) provisioned_ = cJSON_IsTrue(provisioned);
        if(outcome) commission_fails_ = outcome_text == "failed";
        // The reply echoes only the three fault settings, not provisioned, the outcome or the
        // start-up mode.
        cJSON_AddBoolToObject(reply, "silent", silent_);
        cJSON_AddNumberToObject(reply, "delay_ms", delay_ms_);
        cJSON_AddNumberToObject(reply, "frame_size", (double)frame_size_);
        return true;
    }

    void emit(LinkPort& port, uint8_t type, uint8_t value) {
        // In a value frame, the type is at byte 0, the value at byte 2, and byte 1 and everything
        // after byte 2 stay zero.
        Bytes frame(kFrameSize, 0);
        frame[0] = type;
        frame[2] = value;
        emit_frame(port, frame);
    }

    // Every answer goes through here, so the faults apply to all of them.
    void emit_frame(LinkPort& port, Bytes frame) {
        // Silence drops the frame entirely, so nothing is queued either.
        if(silent_) return;
        // Resizing pads with zeros or cuts off the tail: with frame_size 2, byte 2 is dropped, so
        // a value frame arrives without its value.
        frame.resize(frame_size_, 0);
        if(delay_ms_ == 0) {
            port.send(kChannel, frame.data(), frame.size());
            return;
        }
        {
            std::lock_guard<std::mutex> lock(late_mutex_);
            // The due time is fixed when the frame is queued; changing delay_ms later does not
            // move frames already waiting.
            late_.push_back({Clock::now() + std::chrono::milliseconds(delay_ms_), &port, std::move(frame)});
        }
        late_changed_.notify_all();
    }

    // Sends the late answers when they are due, in order.
    void send_late() {
        std::unique_lock<std::mutex> lock(late_mutex_);
        for(;;) {
            if(stopping_) return;
            if(late_.empty()) {
                // Both waits can also wake early, so continue goes back to re-check stopping_ and
                // the front of the queue.
                late_changed_.wait(lock);
                continue;
            }
            // Only the front is examined, so a frame queued with a short delay behind one with a
            // long delay waits until the earlier one is sent.
            if(Clock::now() < late_.front().due) {
                late_changed_.wait_until(lock, late_.front().due);
                continue;
            }
            Late late = std::move(late_.front());
            late_.pop_front();
            // The lock is released during the send so emit_frame can keep queuing and the
            // destructor can set stopping_ in the meantime.
            lock.unlock();
            late.port->send(kChannel, late.frame.data(), late.frame.size());
            lock.lock();
        }
    }

    // Set-up and state; the link calls one handler function at a time.
    bool backend_ready_ = false;
    // Always kOff or kOn, never 0.
    uint8_t switch_state_ = kOff;
    // Read only by initialize.
    uint8_t startup_mode_ = 0;
    uint32_t fabrics_ = 0;
    uint8_t hardware_version_ = 0;
    std::string hardware_code_;
    Bytes declaration_;
    bool provisioned_ = true;
    bool commission_fails_ = false;
    bool silent_ = false;
    uint32_t delay_ms_ = 0;
    size_t frame_size_ = kFrameSize;
    uint64_t received_ = 0, rejected_ = 0, resets_ = 0, commissions_ = 0;

    struct Late {
        Clock::time_point due;
        // Kept from emit_frame so the sender thread can use the port later, outside the handler
        // call.
        LinkPort* port;
        Bytes frame;
    };
    std::mutex late_mutex_; // guards late_ and stopping_
    std::condition_variable late_changed_;
    std::deque<Late> late_;
    bool stopping_ = false;
    std::thread sender_; // last: starts once everything above exists
};

} // namespace

// Each call builds an independent handler with its own sender thread.
std::unique_ptr<ChannelHandler> make_matter_handler() {
    return std::make_unique<MatterHandler>();
}

} // namespace coproc
