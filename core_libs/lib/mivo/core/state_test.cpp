/*
 * Checks the MivoState contract. A new subscriber first sees the current value, and every set
 * notifies even when the value is unchanged. get_subscribe copies the value without calling the
 * callback. An in-place acquire/release notifies all subscribers, and unsubscribing stops
 * notifications. Misuse exits with code 4.
 */
#include <gtest/gtest.h>

#include <vector>

#include "mivo/core/core.h"

namespace {

struct Seen {
    std::vector<int> values;
};

// Records each notified value, read as an int.
void remember(const void* value, void* context) {
    ((Seen*)context)->values.push_back(*(const int*)value);
}

TEST(State, SubscribersSeeTheCurrentValueThenEveryChange) {
    MivoState* state = mivo_state_alloc(sizeof(int));
    for(int value : {1, 2, 3}) mivo_state_set(state, &value);

    Seen late;
    MivoStateSub* sub = mivo_state_subscribe(state, remember, &late);
    EXPECT_EQ(late.values, std::vector<int>{3});
    int value = 3;
    mivo_state_set(state, &value); // no change detection: same value notifies again
    mivo_state_set(state, &value);
    // One 3 comes from subscribe itself and the other two come from the two sets.
    EXPECT_EQ(late.values, (std::vector<int>{3, 3, 3}));

    Seen quiet;
    int current = 0;
    MivoStateSub* quiet_sub = mivo_state_get_subscribe(state, &current, remember, &quiet);
    EXPECT_EQ(current, 3);
    EXPECT_TRUE(quiet.values.empty());

    int* in_place = (int*)mivo_state_acquire(state);
    *in_place = 9;
    mivo_state_release(state);
    EXPECT_EQ(late.values.back(), 9);
    // quiet sees only the change made after it subscribed.
    EXPECT_EQ(quiet.values, std::vector<int>{9});

    mivo_state_unsubscribe(sub);
    mivo_state_unsubscribe(quiet_sub);
    value = 10;
    mivo_state_set(state, &value);
    EXPECT_EQ(late.values.back(), 9);
    mivo_state_get(state, &current);
    EXPECT_EQ(current, 10);
}

TEST(State, MisuseEndsInACrash) {
    MivoState* state = mivo_state_alloc(sizeof(int));
    // A release with no acquire fails the check.
    EXPECT_EXIT(mivo_state_release(state), testing::ExitedWithCode(4), "mivo_check failed");
    EXPECT_EXIT(mivo_state_alloc(0), testing::ExitedWithCode(4), "mivo_check failed");
    // A callback that sets its own state waits for itself until the lock time-out.
    EXPECT_EXIT(
        {
            mivo_state_set_lock_timeout(50);
            mivo_state_subscribe(
                state,
                [](const void*, void* context) {
                    int value = 1;
                    // subscribe calls this at once while it holds the lock, so the set waits 50 ms
                    // and then fails its lock check.
                    mivo_state_set((MivoState*)context, &value);
                },
                state);
        },
        testing::ExitedWithCode(4), "mivo_check failed");
}

} // namespace
