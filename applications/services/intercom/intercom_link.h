// IntercomLink: what a channel user needs of the co-processor link: open its
// channel with a receive callback, send with a time-out, and hear the link status.
// intercom_link_alloc gives the one over the real intercom; tests use
// IntercomLinkFake (intercom/intercom_link_test_fake.h). The user's thread opens and
// subscribes, any thread sends; the receive and status callbacks run on the link's
// threads and must only queue.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "intercom/intercom.h"

// Called with the status at subscription and again at every change.
typedef void (*IntercomLinkStatusCallback)(IntercomStatus status, void* context);

class IntercomLink {
public:
    virtual ~IntercomLink() = default;
    // Opens the user's channel; `callback` (may be null) receives its frames. False
    // when the channel could not be opened. Once per link.
    virtual bool open(IntercomChannelId channel_id, IntercomRxCallback callback, void* context) = 0;
    // Sends on the opened channel within the time-out; returns the bytes submitted
    // (0 before the channel is open).
    virtual size_t send(const uint8_t* data, size_t size, uint32_t timeout_ms) = 0;
    // Once per link.
    virtual void subscribe_status(IntercomLinkStatusCallback callback, void* context) = 0;
};

// The link over the intercom service. The intercom's record is opened at the first
// open or subscription (waiting until it exists), so a service may create its own
// record before the intercom is up.
IntercomLink* intercom_link_alloc(void);
// Ends the status subscription and lets go of the intercom's record. The channel
// stays open: its receive callback's context must outlive the intercom.
void intercom_link_free(IntercomLink* link);
