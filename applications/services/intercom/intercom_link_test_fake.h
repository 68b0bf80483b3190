// IntercomLinkFake: the link as tests play it. Records what was sent, lets the test
// deliver received frames (on a thread of their own, as the receive thread does),
// report link status and loss, make sends short or hold a sender inside its send.
// reset() returns it to a fresh link between tests.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "intercom/intercom_link.h"

class IntercomLinkFake final : public IntercomLink {
public:
    using Bytes = std::vector<uint8_t>;

    bool open(IntercomChannelId channel_id, IntercomRxCallback callback, void* context) override {
        std::lock_guard<std::mutex> lock(mutex_);
        opens_++;
        channel_id_ = channel_id;
        rx_ = callback;
        rx_context_ = context;
        channel_open_ = open_result_;
        return open_result_;
    }

    size_t send(const uint8_t* data, size_t size, uint32_t timeout_ms) override {
        std::function<void(const Bytes&)> peer;
        Bytes frame(data, data + size);
        size_t taken;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            in_send_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !held_; });
            in_send_ = false;
            if(!channel_open_) return 0;
            sent_.push_back(frame);
            timeouts_.push_back(timeout_ms);
            taken = accept_ < size ? accept_ : size;
            peer = peer_;
        }
        if(peer) peer(frame);
        return taken;
    }

    void subscribe_status(IntercomLinkStatusCallback callback, void* context) override {
        IntercomStatus status;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            status_callback_ = callback;
            status_context_ = context;
            status = status_;
        }
        callback(status, context);
    }

    // Test side.

    // Back to a fresh link: nothing sent, nobody subscribed, sends let through.
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.clear();
        timeouts_.clear();
        opens_ = 0;
        channel_id_ = IntercomChannelIdMax;
        rx_ = nullptr;
        rx_context_ = nullptr;
        status_callback_ = nullptr;
        status_context_ = nullptr;
        status_ = IntercomStatusUnknown;
        open_result_ = true;
        channel_open_ = false;
        accept_ = SIZE_MAX;
        held_ = false;
        peer_ = nullptr;
        changed_.notify_all();
    }

    // Delivers one frame to the opened channel's callback on a receive thread.
    void receive(const Bytes& frame) {
        IntercomRxCallback callback;
        void* context;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            callback = rx_;
            context = rx_context_;
        }
        ASSERT_NE(callback, nullptr) << "no channel with a receive callback is open";
        std::thread rx([&] { callback(frame.data(), frame.size(), context); });
        rx.join();
    }

    // Reports a new link status to the subscriber, as the link's state does.
    void set_status(IntercomStatus status) {
        IntercomLinkStatusCallback callback;
        void* context;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            status_ = status;
            callback = status_callback_;
            context = status_context_;
        }
        if(callback) callback(status, context);
    }
    void lose(IntercomStatus error = IntercomStatusErrorTimeout) {
        set_status(error);
    }

    // Runs on the sender's thread after each recorded send; may call receive().
    void set_peer(std::function<void(const Bytes&)> peer) {
        std::lock_guard<std::mutex> lock(mutex_);
        peer_ = std::move(peer);
    }
    void set_open_result(bool result) {
        std::lock_guard<std::mutex> lock(mutex_);
        open_result_ = result;
    }
    // Bytes each send takes at most; fewer than asked reads as a time-out.
    void set_accept(size_t bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        accept_ = bytes;
    }
    // While held, a sender waits inside send.
    void hold_sends(bool held) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = held;
        changed_.notify_all();
    }
    void wait_in_send() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return in_send_; });
    }

    std::vector<Bytes> sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    std::vector<Bytes> take_sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Bytes> out;
        out.swap(sent_);
        return out;
    }
    std::vector<uint32_t> send_timeouts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return timeouts_;
    }
    int opens() {
        std::lock_guard<std::mutex> lock(mutex_);
        return opens_;
    }
    IntercomChannelId channel_id() {
        std::lock_guard<std::mutex> lock(mutex_);
        return channel_id_;
    }

private:
    std::mutex mutex_; // guards everything below
    std::condition_variable changed_;
    std::vector<Bytes> sent_;
    std::vector<uint32_t> timeouts_;
    int opens_ = 0;
    IntercomChannelId channel_id_ = IntercomChannelIdMax;
    IntercomRxCallback rx_ = nullptr;
    void* rx_context_ = nullptr;
    IntercomLinkStatusCallback status_callback_ = nullptr;
    void* status_context_ = nullptr;
    IntercomStatus status_ = IntercomStatusUnknown;
    bool open_result_ = true;
    bool channel_open_ = false;
    size_t accept_ = SIZE_MAX;
    bool held_ = false;
    bool in_send_ = false;
    std::function<void(const Bytes&)> peer_;
};
