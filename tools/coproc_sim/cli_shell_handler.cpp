// Shell channel: the co-processor's own small shell. The firmware opens a session
// with Spawn; typed text is echoed and run line by line ("echo", "help", "exit"),
// replies go back as Data messages of at most 63 bytes; "exit" ends the session
// from this side with Disconnect.
#include <string>

#include "channel_handler.h"

namespace coproc {

namespace {

// The shell's messages carry the type in the top two bits of their first byte and the payload
// length in the low six bits, so 63 is both the largest payload and the mask for the length.
constexpr uint8_t kChannel = 4;
constexpr uint8_t kSpawn = 0;
constexpr uint8_t kDisconnect = 1;
constexpr uint8_t kData = 2;
constexpr size_t kPayloadMax = 63;
constexpr size_t kLineMax = 256;
const char kPrompt[] = "sl> ";

class CliShell : public ChannelHandler {
public:
    uint8_t channel() const override {
        return kChannel;
    }

    void on_frame(LinkPort& port, const uint8_t* data, size_t size) override {
        if(size == 0) return;
        // For example, a header of 0x85 gives type 0x85 >> 6 = 2 (Data) and length 0x85 & 63 = 5.
        uint8_t type = data[0] >> 6;
        size_t length = data[0] & kPayloadMax;
        // A message whose length claims more bytes than the frame holds is dropped whole. Size is
        // at least 1 here, so size - 1 cannot wrap.
        if(length > size - 1) return;
        // A Spawn during an active session restarts it: the half-typed line is lost and the
        // session count still rises.
        if(type == kSpawn) {
            active_ = true;
            line_.clear();
            sessions_++;
            say(port, "Co-processor shell\r\n");
            say(port, kPrompt);
        } else if(type == kDisconnect) {
            active_ = false;
        } else if(type == kData && active_) {
            // The loop checks active_ on every key, so keys after an "exit" in the same message
            // are ignored.
            for(size_t i = 0; i < length && active_; i++) key(port, (char)data[1 + i]);
        }
    }

    void add_status(cJSON* reply) override {
        cJSON_AddBoolToObject(reply, "cli_active", active_);
        cJSON_AddNumberToObject(reply, "cli_sessions", (double)sessions_);
    }

private:
    void say(LinkPort& port, const std::string& text) {
        // Splits the text into pieces that each get their own header: 150 bytes go as 63, 63 and
        // 24. Empty text sends nothing.
        for(size_t at = 0; at < text.size(); at += kPayloadMax) {
            size_t piece = text.size() - at < kPayloadMax ? text.size() - at : kPayloadMax;
            uint8_t message[1 + kPayloadMax];
            message[0] = (uint8_t)((kData << 6) | piece);
            text.copy((char*)message + 1, piece, at);
            port.send(kChannel, message, piece + 1);
        }
    }

    void key(LinkPort& port, char c) {
        // CR and LF both run the line, so a CRLF pair runs the line and then runs an empty one,
        // which only prints a new prompt.
        if(c == '\r' || c == '\n') {
            say(port, "\r\n");
            run(port);
            line_.clear();
            if(active_) say(port, kPrompt);
        } else if(c == 0x7F || c == 0x08) {
            if(!line_.empty()) {
                line_.pop_back();
                say(port, "\b \b");
            }
        } else if(c >= 0x20 && c < 0x7F && line_.size() < kLineMax) {
            line_ += c;
            say(port, std::string(1, c));
        }
    }

    void run(LinkPort& port) {
        // The word ends at the first space, and rest is everything after that one space. So "echo
        // hi" gives "echo" and " hi", and a line that starts with a space has an empty word and
        // runs nothing.
        std::string word = line_.substr(0, line_.find(' '));
        std::string rest = line_.size() > word.size() ? line_.substr(word.size() + 1) : "";
        if(word.empty()) return;
        if(word == "echo") {
            say(port, rest + "\r\n");
        } else if(word == "help") {
            say(port, "echo <text>\r\nhelp\r\nexit\r\n");
        } else if(word == "exit") {
            say(port, "bye\r\n");
            // Disconnect is a bare header with length zero.
            uint8_t status = (uint8_t)(kDisconnect << 6);
            port.send(kChannel, &status, 1);
            active_ = false;
        } else {
            say(port, "unknown command: " + word + "\r\n");
        }
    }

    bool active_ = false;
    std::string line_;
    uint64_t sessions_ = 0;
};

} // namespace

std::unique_ptr<ChannelHandler> make_cli_shell_handler() {
    return std::make_unique<CliShell>();
}

} // namespace coproc
