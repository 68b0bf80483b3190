/*
 * Tests the record registry and the pubsub channel. For records, it checks that an open before
 * create blocks and counts as a holder, that destroy fails until every open is closed, and that a
 * name can be created again after destroy. It also checks that null data still works as a barrier
 * and that misuse exits fatally. For pubsub, it checks newest-first call order, removal by
 * unsubscribe, and a fatal second unsubscribe. It also checks that no callback runs after
 * unsubscribe returns while another thread keeps publishing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mivo/core/core.h"
#include "test_support/test_support.h"

namespace {

TEST(Record, OpenBeforeCreateWaitsAndHolds) {
    int data = 5;
    std::atomic<void*> opened{nullptr};
    MivoThread* opener = mivo_thread_alloc_ex(
        "Opener", 2048,
        [](void* context) -> int32_t {
            *(std::atomic<void*>*)context = mivo_record_open("rec_wait");
            return 0;
        },
        &opened);
    mivo_thread_start(opener);
    // Once the opener has blocked, its entry is inserted and counted as a holder without being
    // created.
    ASSERT_TRUE(mivo_thread_wait_first_block(opener, 5000));
    EXPECT_FALSE(mivo_record_exists("rec_wait"));
    // A waiting opener already counts as a holder.
    EXPECT_FALSE(mivo_record_destroy("rec_wait"));
    mivo_record_create("rec_wait", &data);
    mivo_thread_join(opener);
    mivo_thread_free(opener);
    // Open returns the exact pointer given to create.
    EXPECT_EQ(opened.load(), &data);
    // The opener thread has ended, but its open is still counted until a close.
    EXPECT_FALSE(mivo_record_destroy("rec_wait"));
    mivo_record_close("rec_wait");
    EXPECT_TRUE(mivo_record_destroy("rec_wait"));
    EXPECT_FALSE(mivo_record_exists("rec_wait"));
    // The name can be created again after a destroy.
    mivo_record_create("rec_wait", &data);
    EXPECT_TRUE(mivo_record_exists("rec_wait"));
    EXPECT_TRUE(mivo_record_destroy("rec_wait"));
}

TEST(Record, NullDataIsABarrier) {
    mivo_record_create("rec_barrier", nullptr);
    EXPECT_TRUE(mivo_record_exists("rec_barrier"));
    // The created bit is set, so open returns the null data at once; it still counts as a holder
    // and needs the close before destroy.
    EXPECT_EQ(mivo_record_open("rec_barrier"), nullptr);
    mivo_record_close("rec_barrier");
    // The created bit catches a second create even when the data is null.
    EXPECT_EXIT(mivo_record_create("rec_barrier", nullptr), testing::ExitedWithCode(4), "mivo_check failed");
    EXPECT_TRUE(mivo_record_destroy("rec_barrier"));
}

TEST(Record, MisuseIsCaught) {
    // Close and destroy of a name never seen fail the entry check; a null name fails the name
    // check.
    EXPECT_EXIT(mivo_record_close("rec_never"), testing::ExitedWithCode(4), "mivo_check failed");
    EXPECT_EXIT(mivo_record_destroy("rec_never"), testing::ExitedWithCode(4), "mivo_check failed");
    EXPECT_EXIT(mivo_record_open(nullptr), testing::ExitedWithCode(4), "mivo_check failed");
}

TEST(PubSub, NewestSubscriberIsCalledFirst) {
    MivoPubSub* pubsub = mivo_pubsub_alloc();
    std::vector<std::string> order;
    struct Sub {
        std::vector<std::string>* order;
        const char* name;
    } x{&order, "X"}, y{&order, "Y"}, z{&order, "Z"};
    auto callback = [](const void*, void* context) {
        auto* sub = (Sub*)context;
        sub->order->push_back(sub->name);
    };
    MivoPubSubSubscription* sx = mivo_pubsub_subscribe(pubsub, callback, &x);
    MivoPubSubSubscription* sy = mivo_pubsub_subscribe(pubsub, callback, &y);
    // Subscribed as X, Y, Z, so publishing calls them as Z, Y, X.
    MivoPubSubSubscription* sz = mivo_pubsub_subscribe(pubsub, callback, &z);
    mivo_pubsub_publish(pubsub, nullptr);
    EXPECT_EQ(order, (std::vector<std::string>{"Z", "Y", "X"}));
    order.clear();
    mivo_pubsub_unsubscribe(pubsub, sy);
    mivo_pubsub_publish(pubsub, nullptr);
    EXPECT_EQ(order, (std::vector<std::string>{"Z", "X"}));
    mivo_pubsub_unsubscribe(pubsub, sz);
    mivo_pubsub_unsubscribe(pubsub, sx);
    // sx is already freed; unsubscribe only compares the pointer, finds no match and fails its
    // check.
    EXPECT_EXIT(mivo_pubsub_unsubscribe(pubsub, sx), testing::ExitedWithCode(4), "mivo_check failed");
    mivo_pubsub_free(pubsub);
}

TEST(PubSub, NoCallAfterUnsubscribeReturns) {
    MivoPubSub* pubsub = mivo_pubsub_alloc();
    std::atomic<bool> unsubscribed{false};
    std::atomic<int> late_calls{0};
    struct Context {
        std::atomic<bool>* unsubscribed;
        std::atomic<int>* late_calls;
    } context{&unsubscribed, &late_calls};
    MivoPubSubSubscription* subscription = mivo_pubsub_subscribe(
        pubsub,
        [](const void*, void* c) {
            auto* shared = (Context*)c;
            if(*shared->unsubscribed) (*shared->late_calls)++;
        },
        &context);
    std::atomic<bool> stop{false};
    std::thread publisher([&] {
        while(!stop) mivo_pubsub_publish(pubsub, nullptr);
    });
    // Lets the publisher run some rounds while the subscription is still in place.
    mivo_delay_ms(5);
    mivo_pubsub_unsubscribe(pubsub, subscription);
    // Set only after unsubscribe returns; a callback that sees it would be a late call, which the
    // channel lock rules out.
    unsubscribed = true;
    mivo_delay_ms(5);
    stop = true;
    publisher.join();
    EXPECT_EQ(late_calls.load(), 0);
    mivo_pubsub_free(pubsub);
}

} // namespace
