/*
 * Tests the input service by running it on its own InputSrv thread under a manual test clock,
 * feeding it co-processor messages or direct key calls. The fixture subscribes on the service
 * thread and records each event with its key, type, sequence and test time. The test thread then
 * takes the recorded events. settle waits until the service has handled everything raised and
 * blocks again. advance moves the clock in 10 ms steps so that timers fire at their exact times.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "input/input_internal.h"
#include "test_support/test_support.h"

namespace {

struct Seen {
    InputKey key;
    InputType type;
    uint32_t sequence;
    uint32_t at_ms; // since the fixture started the clock
};

class InputTest : public testing::Test {
protected:
    void SetUp() override {
        // Taken before the service thread starts, so at_ms counts from here.
        start_tick = mivo_get_tick();
        thread = mivo_thread_alloc_ex("InputSrv", 4096, service_entry, this);
        mivo_thread_start(thread);
        while(!ready.load()) usleep(100); // real time: the test clock stands still
        task = (PortTask*)mivo_thread_get_id(thread);
        settle();
    }

    void TearDown() override {
        input_stop(input);
        mivo_thread_join(thread);
        mivo_thread_free(thread);
    }

    // Allocates, subscribes and runs on the service thread itself. Once TearDown stops the loop,
    // it unsubscribes and frees on that same thread.
    static int32_t service_entry(void* context) {
        auto* self = (InputTest*)context;
        self->input = input_alloc();
        MivoPubSubSubscription* subscription =
            mivo_pubsub_subscribe(input_get_event_pubsub(self->input), on_event, self);
        self->ready.store(true);
        input_run(self->input);
        mivo_pubsub_unsubscribe(input_get_event_pubsub(self->input), subscription);
        input_free(self->input);
        return 0;
    }

    // Runs on the input thread with the test clock, while take runs on the test thread; the mutex
    // keeps the two apart.
    static void on_event(const void* message, void* context) {
        auto* self = (InputTest*)context;
        const InputEvent* event = (const InputEvent*)message;
        EXPECT_EQ(event->sequence_source, 0);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->events.push_back(
            {(InputKey)event->key, (InputType)event->type, event->sequence_number, mivo_get_tick() - self->start_tick});
    }

    // Returns once the service has handled everything raised so far and sleeps.
    void settle() {
        ASSERT_TRUE(test::ManualClock::advance_when_blocked(task, 0));
    }

    // Moves test time on in small steps, letting the service run its timers.
    void advance(uint32_t ms) {
        // Steps of 10 ms round up: advance(5) moves the clock 10 ms, and advance(0) only settles.
        for(uint32_t done = 0; done < ms; done += 10) {
            ASSERT_TRUE(test::ManualClock::advance_when_blocked(task, 10));
        }
        settle();
    }

    void rx(std::vector<uint8_t> message, bool accepted = true) {
        EXPECT_EQ(input_on_intercom_rx(input, message.data(), message.size()), accepted);
        settle();
    }

    std::vector<Seen> take() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Seen> out;
        out.swap(events);
        return out;
    }

    static std::vector<InputType> types(const std::vector<Seen>& seen) {
        std::vector<InputType> out;
        for(const Seen& event : seen) out.push_back(event.type);
        return out;
    }

    uint8_t switch_position() {
        uint8_t position = 0xFF;
        mivo_state_get(input_get_switch_pos(input), &position);
        return position;
    }

    test::ManualClock clock;
    uint32_t start_tick = 0;
    MivoThread* thread = nullptr;
    PortTask* task = nullptr;
    Input* input = nullptr;
    std::atomic<bool> ready{false};
    std::mutex mutex;
    std::vector<Seen> events;
};

// Button 0 is InputKeyOk; a last byte of 0 presses it and 1 releases it.
const std::vector<uint8_t> kOkDown = {0, 0, 0, 0};
const std::vector<uint8_t> kOkUp = {0, 0, 0, 1};

TEST_F(InputTest, HeldOneSecondGivesLongAndRepeatsButNoShort) {
    rx(kOkDown);
    advance(1000);
    rx(kOkUp);
    std::vector<Seen> seen = take();
    std::vector<std::pair<InputType, uint32_t>> timeline;
    for(const Seen& event : seen) {
        EXPECT_EQ(event.key, InputKeyOk);
        EXPECT_EQ(event.sequence, 1U);
        timeline.push_back({event.type, event.at_ms});
    }
    // Long comes at the second 150 ms period and Repeat at every period after it. There is no
    // Short because the count was reached. The tick due at 1050 ms never comes, because the
    // release at 1000 stops the timer.
    std::vector<std::pair<InputType, uint32_t>> expected = {{InputTypePress, 0}, {InputTypeLong, 300},
        {InputTypeRepeat, 450}, {InputTypeRepeat, 600}, {InputTypeRepeat, 750}, {InputTypeRepeat, 900},
        {InputTypeRelease, 1000}};
    EXPECT_EQ(timeline, expected);
}

TEST_F(InputTest, ShortOrLongDependsOnTheHoldTime) {
    struct Case {
        uint32_t hold_ms;
        std::vector<InputType> expected;
    };
    // 290 ms is still one period, so Short; 300 reaches the long count; 440 stays Long alone; 450
    // adds the first Repeat. The release resets the counter, so each case starts fresh on the same
    // fixture.
    const Case cases[] = {
        {0, {InputTypePress, InputTypeShort, InputTypeRelease}},
        {200, {InputTypePress, InputTypeShort, InputTypeRelease}},
        {290, {InputTypePress, InputTypeShort, InputTypeRelease}},
        {300, {InputTypePress, InputTypeLong, InputTypeRelease}},
        {440, {InputTypePress, InputTypeLong, InputTypeRelease}},
        {450, {InputTypePress, InputTypeLong, InputTypeRepeat, InputTypeRelease}},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.hold_ms);
        rx(kOkDown);
        advance(c.hold_ms);
        rx(kOkUp);
        EXPECT_EQ(types(take()), c.expected);
    }
}

TEST_F(InputTest, SequenceNumbersCountPressesAcrossKeys) {
    rx(kOkDown);
    rx({0, 0, 1, 0}); // Back down while Ok is held
    rx(kOkUp);
    rx({0, 0, 1, 1});
    rx({2, 0, 1, 0}); // encoder: a press of its own
    for(const Seen& event : take()) {
        // Ok's press is #1 and Back's is #2, even though Ok's Short and Release come after Back's
        // press. The encoder toggle (step 1, so InputKeyUp) is #3.
        uint32_t expected = event.key == InputKeyOk ? 1 : event.key == InputKeyBack ? 2 : 3;
        EXPECT_EQ(event.sequence, expected) << input_get_key_name(event.key) << " " << input_get_type_name(event.type);
    }
}

TEST_F(InputTest, EncoderStepsBecomeOneUpOrDownToggle) {
    const std::pair<int16_t, InputKey> cases[] = {{-1, InputKeyDown}, {0, InputKeyDown}, {5, InputKeyUp},
        {1, InputKeyUp}, {-32768, InputKeyDown}, {32767, InputKeyUp}};
    for(const auto& [step, key] : cases) {
        SCOPED_TRACE(step);
        // Splits the step into the little-endian bytes the handler expects; -32768 becomes 0x00
        // then 0x80.
        uint16_t raw = (uint16_t)step;
        rx({2, 0, (uint8_t)(raw & 0xFF), (uint8_t)(raw >> 8)});
        std::vector<Seen> seen = take();
        ASSERT_EQ(types(seen), (std::vector<InputType>{InputTypePress, InputTypeShort, InputTypeRelease}));
        for(const Seen& event : seen) EXPECT_EQ(event.key, key);
    }
}

TEST_F(InputTest, SwitchPositionDefaultsToToviOnlyWhenNoneArrives) {
    EXPECT_EQ(switch_position(), InputSwitchPositionMAX);
    // 1490 ms after allocation the default has not fired; the next 10 ms step reaches
    // INPUT_SWITCH_DEFAULT_MS.
    advance(INPUT_SWITCH_DEFAULT_MS - 10);
    EXPECT_EQ(switch_position(), InputSwitchPositionMAX);
    advance(10);
    EXPECT_EQ(switch_position(), InputSwitchPositionTovi);
    EXPECT_TRUE(take().empty()); // the default is no key event

    rx({1, 0, 4, 0});
    EXPECT_EQ(switch_position(), InputSwitchPositionSettings);
}

TEST_F(InputTest, EarlySwitchPositionIsKeptPastTheDefaultTime) {
    rx({1, 0, 3, 0});
    std::vector<Seen> seen = take();
    EXPECT_EQ(types(seen), (std::vector<InputType>{InputTypePress, InputTypeShort, InputTypeRelease}));
    for(const Seen& event : seen) EXPECT_EQ(event.key, InputKeyApps);
    EXPECT_EQ(switch_position(), InputSwitchPositionApps);
    // The startup timer fires during this advance but sees a known position and leaves it.
    advance(INPUT_SWITCH_DEFAULT_MS + 100);
    EXPECT_EQ(switch_position(), InputSwitchPositionApps);
}

TEST_F(InputTest, EveryPositionMapsToItsKey) {
    for(uint8_t position = 0; position < InputSwitchPositionMAX; position++) {
        rx({1, 0, position, 0});
        EXPECT_EQ(switch_position(), position);
        std::vector<Seen> seen = take();
        ASSERT_FALSE(seen.empty());
        // The first event is the Press of InputKeyTovi plus the position.
        EXPECT_EQ(seen[0].key, InputKeyTovi + position);
    }
}

// A malformed message once crashed the device (length) or pressed other keys
// (button 3 became the Tovi switch key, 12 and up set other keys' release bits).
TEST_F(InputTest, MalformedMessagesAreRefusedWithoutEffect) {
    rx({1, 0, 2, 0}); // a known position, to see that nothing moves it
    take();
    // Each of these must return false: wrong lengths (including empty and over a thousand bytes),
    // button indices from 3, positions from 5, and sources from 3.
    const std::vector<std::vector<uint8_t>> bad = {
        {},
        {0, 0, 0},
        {0, 0, 0, 0, 0},
        std::vector<uint8_t>(1019, 0),
        {0, 0, 3, 0}, // no fourth button
        {0, 0, 8, 0},
        {0, 0, 255, 1},
        {1, 0, 5, 0}, // no sixth position
        {1, 0, 255, 0},
        {3, 0, 0, 0}, // unknown source
        {255, 0, 1, 0},
    };
    for(const auto& message : bad) rx(message, false);
    EXPECT_TRUE(take().empty());
    // Position 2, set before the bad messages, is still there.
    EXPECT_EQ(switch_position(), InputSwitchPositionOff);
}

TEST_F(InputTest, DirectCallsShareTheTimingPath) {
    input_key_press(input, InputKeyStart);
    settle();
    // 310 ms passes the 300 ms long count, so the release that follows gives no Short.
    advance(310);
    input_key_release(input, InputKeyStart);
    settle();
    input_key_toggle(input, InputKeyCustom);
    settle();
    std::vector<Seen> seen = take();
    ASSERT_EQ(seen.size(), 6U);
    EXPECT_EQ(types(seen), (std::vector<InputType>{InputTypePress, InputTypeLong, InputTypeRelease, InputTypePress,
                               InputTypeShort, InputTypeRelease}));
    EXPECT_EQ(seen[3].key, InputKeyCustom);
    EXPECT_EQ(switch_position(), InputSwitchPositionStatus); // Custom is the key of that position
}

// Every key and type must map to its name and back. Asking for the name of InputKeyMAX must end
// the process with exit code 4 and the check message.
TEST(InputNames, NamesRoundTripAndUnknownIsFatal) {
    for(uint32_t key = 0; key < InputKeyMAX; key++) {
        InputKey back = InputKeyMAX;
        ASSERT_TRUE(input_get_key_from_name(input_get_key_name((InputKey)key), &back));
        EXPECT_EQ(back, key);
    }
    for(uint32_t type = 0; type < InputTypeMAX; type++) {
        InputType back = InputTypeMAX;
        ASSERT_TRUE(input_get_type_from_name(input_get_type_name((InputType)type), &back));
        EXPECT_EQ(back, type);
    }
    EXPECT_STREQ(input_get_key_name(InputKeyOk), "InputKeyOk");
    EXPECT_STREQ(input_get_type_name(InputTypeRepeat), "InputTypeRepeat");
    InputKey key;
    EXPECT_FALSE(input_get_key_from_name("InputKeyMAX", &key));
    EXPECT_EXIT(input_get_key_name(InputKeyMAX), testing::ExitedWithCode(4), "mivo_check failed");
}

} // namespace
