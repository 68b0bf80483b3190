/*
 * Implements IntercomLink over the intercom service's record. ChannelLink opens that record on its
 * first open or status subscription. It keeps the one channel it opened in an atomic, so any
 * sender's thread can read it, and it forwards changes of the intercom's status cell to the user's
 * callback. intercom_link_alloc builds the object with placement new in mivo_malloc memory, so
 * intercom_link_free runs the destructor by hand before mivo_free. The destructor ends the
 * subscription and closes the record only if they were taken.
 */
#include "intercom/intercom_link.h"

#include <atomic>
#include <new>

#include "mivo/core/core.h"

namespace {

class ChannelLink final : public IntercomLink {
public:
    ~ChannelLink() override {
        if(status_subscription_) mivo_state_unsubscribe(status_subscription_);
        if(intercom_) mivo_record_close(RECORD_INTERCOM);
    }

    bool open(IntercomChannelId channel_id, IntercomRxCallback callback, void* context) override {
        mivo_check(channel_.load() == nullptr);
        channel_ = intercom_channel_open(intercom(), channel_id, callback, context);
        return channel_.load() != nullptr;
    }

    size_t send(const uint8_t* data, size_t size, uint32_t timeout_ms) override {
        IntercomChannel* channel = channel_.load();
        return channel ? intercom_tx(channel, data, size, timeout_ms) : 0;
    }

    void subscribe_status(IntercomLinkStatusCallback callback, void* context) override {
        mivo_check(status_callback_ == nullptr && callback != nullptr);
        status_callback_ = callback;
        status_context_ = context;
        uint8_t status = IntercomStatusUnknown;
        // mivo_state_get_subscribe fills status as it subscribes, and the next line hands it to
        // the subscriber at once. Later changes arrive through status_changed on the state's
        // thread, which is why the callback fields are set first.
        status_subscription_ = mivo_state_get_subscribe(intercom_get_state(intercom()), &status, status_changed, this);
        callback((IntercomStatus)status, context);
    }

private:
    Intercom* intercom() {
        if(intercom_ == nullptr) intercom_ = (Intercom*)mivo_record_open(RECORD_INTERCOM);
        return intercom_;
    }

    static void status_changed(const void* value, void* context) {
        auto* self = (ChannelLink*)context;
        self->status_callback_((IntercomStatus) * (const uint8_t*)value, self->status_context_);
    }

    Intercom* intercom_ = nullptr; // the user's thread
    // Opened by the user's thread, read by every sender.
    std::atomic<IntercomChannel*> channel_{nullptr};
    // Set once before the subscription exists, so the state's thread sees them.
    IntercomLinkStatusCallback status_callback_ = nullptr;
    void* status_context_ = nullptr;
    MivoStateSub* status_subscription_ = nullptr; // the user's thread
};

} // namespace

IntercomLink* intercom_link_alloc(void) {
    return new(mivo_malloc(sizeof(ChannelLink))) ChannelLink();
}

void intercom_link_free(IntercomLink* link) {
    auto* channel_link = static_cast<ChannelLink*>(link);
    channel_link->~ChannelLink();
    mivo_free(channel_link);
}
