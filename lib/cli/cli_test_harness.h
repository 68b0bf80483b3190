// Test helpers: a shell on one side of a pipe, driven from the other side like a
// terminal would; reading a stream up to a marker.
#pragma once

#include <chrono>
#include <string>

#include "cli/cli_shell.h"

namespace cli_test {

// Everything in `buffer` until `needle` appears (inclusive), taken out of it. While
// the needle is missing, `receive_more` appends what arrives (waiting a little);
// empty on time-out or once `receive_more` returns false (the stream ended).
template <typename ReceiveMore>
std::string read_until(std::string& buffer, const std::string& needle, int timeout_ms, ReceiveMore receive_more) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while(true) {
        size_t at = buffer.find(needle);
        if(at != std::string::npos) {
            std::string head = buffer.substr(0, at + needle.size());
            buffer.erase(0, at + needle.size());
            return head;
        }
        if(std::chrono::steady_clock::now() > give_up || !receive_more()) return "";
    }
}

class ShellHarness {
public:
    explicit ShellHarness(CliRegistry* registry, const char* prompt = nullptr, size_t capacity = 1024) {
        pipe_ = pipe_alloc(capacity, 1);
        shell_ = cli_shell_alloc(nullptr, nullptr, pipe_.bobs_side, registry, nullptr);
        if(prompt) cli_shell_set_prompt(shell_, prompt);
        cli_shell_free_pipe_on_exit(shell_);
        cli_shell_start(shell_);
    }
    ~ShellHarness() {
        if(pipe_.alices_side) pipe_free(pipe_.alices_side);
        cli_shell_join(shell_);
        cli_shell_free(shell_);
    }
    CliShell* shell() {
        return shell_;
    }
    void send(const std::string& bytes) {
        pipe_send(pipe_.alices_side, bytes.data(), bytes.size());
    }
    // Everything received until `needle` appears (inclusive); empty on time-out.
    std::string read_until(const std::string& needle, int timeout_ms = 3000) {
        return cli_test::read_until(buffer_, needle, timeout_ms, [this] {
            char chunk[256];
            size_t n = pipe_receive_timeout(pipe_.alices_side, chunk, sizeof(chunk), 20);
            buffer_.append(chunk, n);
            return true;
        });
    }
    // Everything received so far, without waiting for more.
    std::string read_available() {
        char chunk[256];
        size_t n;
        while((n = pipe_receive_timeout(pipe_.alices_side, chunk, sizeof(chunk), 0)) > 0) buffer_.append(chunk, n);
        std::string out;
        out.swap(buffer_);
        return out;
    }
    // Closes our side and waits for the shell to end.
    void hang_up() {
        pipe_free(pipe_.alices_side);
        pipe_.alices_side = nullptr;
        cli_shell_join(shell_);
    }
    bool ended_by_itself() {
        // The shell frees its side on exit; ours then reads as broken.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while(pipe_state(pipe_.alices_side) != PipeStateBroken) {
            if(std::chrono::steady_clock::now() > give_up) return false;
            char chunk[256];
            buffer_.append(chunk, pipe_receive_timeout(pipe_.alices_side, chunk, sizeof(chunk), 20));
        }
        return true;
    }

private:
    PipeSideBundle pipe_;
    CliShell* shell_;
    std::string buffer_;
};

} // namespace cli_test
