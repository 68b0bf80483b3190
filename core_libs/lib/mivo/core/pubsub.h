// MivoPubSub: a channel whose publisher calls every subscriber synchronously, newest
// subscription first. Callbacks run in the publisher's thread under the channel's
// lock: they copy what they need and return, and never touch the same channel.
#pragma once

typedef struct MivoPubSub MivoPubSub;
typedef struct MivoPubSubSubscription MivoPubSubSubscription;
typedef void (*MivoPubSubCallback)(const void* message, void* context);

MivoPubSub* mivo_pubsub_alloc(void);
// Pubsubs live as long as their owner; this exists for tests and for owners that
// end (applications). No subscription may remain.
void mivo_pubsub_free(MivoPubSub* pubsub);
MivoPubSubSubscription* mivo_pubsub_subscribe(MivoPubSub* pubsub, MivoPubSubCallback callback, void* context);
void mivo_pubsub_unsubscribe(MivoPubSub* pubsub, MivoPubSubSubscription* subscription);
void mivo_pubsub_publish(MivoPubSub* pubsub, void* message);
