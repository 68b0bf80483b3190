// The front display service on the test clock against the simulated chain: what
// the chips show after draws, fades, supply changes and the start frames.
#include "front_display/front_display_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "front_display/front_display_driver.h"
#include "mivo_hal/led_matrix/led_chain_sim.h"
#include "test_support/service_harness.h"

namespace {

using Frame = std::vector<uint8_t>;
using Picture = std::vector<uint16_t>;

bool eventually(const std::function<bool()>& condition) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while(!condition()) {
        if(std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

Picture shown() {
    Picture picture(LED_CHAIN_HEIGHT * LED_CHAIN_WIDTH * 3);
    led_chain_sim_get_picture((uint16_t(*)[LED_CHAIN_WIDTH][3])picture.data());
    return picture;
}

Picture expected(const Frame& frame, uint8_t brightness) {
    uint16_t gamma[256];
    front_display_gamma_fill(gamma, brightness);
    Picture picture(frame.size());
    for(size_t i = 0; i < frame.size(); i++) picture[i] = frame[i] == 0 ? 0 : gamma[frame[i]];
    return picture;
}

Frame solid(uint8_t value) {
    Frame frame(FRONT_DISPLAY_FRAME_SIZE);
    for(size_t i = 0; i < frame.size(); i++) frame[i] = (uint8_t)(value + i % 7);
    return frame;
}

LedChainState chain() {
    LedChainState state;
    led_chain_sim_get_state(&state);
    return state;
}

class FrontDisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        led_chain_sim_reset();
        led_chain_sim_set_auto_refresh(false);
    }

    void TearDown() override {
        if(harness.running()) {
            front_display_stop(display);
            harness.join();
        }
        led_chain_sim_reset();
    }

    void start(bool battery = true) {
        battery_ready = battery;
        ASSERT_TRUE(harness.start("FrontDisplaySrv", "front_display", 4096, [this] {
            FrontDisplayConfig config = {
                [](void* context) { return ((std::atomic<bool>*)context)->load(); }, &battery_ready, 0, 0};
            display = front_display_alloc(&config);
            front_display_start_up(display);
            harness.ready();
            front_display_run(display);
            front_display_free(display);
        }));
    }

    // Ends the start frames as the row scan would.
    void refresh(int count) {
        for(int i = 0; i < count; i++) ASSERT_TRUE(led_chain_sim_refresh());
    }

    // Waits until every Vsync of the start went out and the bus is idle.
    static bool started() {
        return eventually(
            [] { return chain().vsyncs == FRONT_DISPLAY_START_REFRESHES && !led_chain_sim_transfer_pending(); });
    }

    void start_running() {
        start();
        refresh(FRONT_DISPLAY_START_REFRESHES);
        ASSERT_TRUE(started());
    }

    // Draws from a helper thread: the call waits for the service, which may need
    // the clock to move.
    void draw(const Frame& frame) {
        std::thread caller([&] { front_display_draw(display, frame.data()); });
        caller.join();
    }

    bool shows(const Frame& frame, uint8_t brightness) {
        Picture want = expected(frame, brightness);
        return eventually([&] { return shown() == want && !led_chain_sim_transfer_pending(); });
    }

    // One fade tick; waits until its frame is shown.
    void tick_to(const Frame& frame, uint8_t brightness) {
        ASSERT_TRUE(harness.advance(FRONT_DISPLAY_TRANSITION_PERIOD_MS));
        ASSERT_TRUE(shows(frame, brightness)) << (int)brightness;
    }

    test::ServiceHarness harness;
    std::atomic<bool> battery_ready{true};
    FrontDisplay* display = nullptr;
};

TEST_F(FrontDisplayTest, StartFramesStopAfterTenRefreshesWithOneVsyncEach) {
    start();
    ASSERT_TRUE(eventually([] { return chain().frames >= 1; }));
    // A frame drawn while the chain starts waits for the start frames to end.
    Frame frame = solid(99);
    draw(frame);
    for(int i = 0; i < 3; i++) ASSERT_TRUE(harness.advance(FRONT_DISPLAY_START_FRAME_PERIOD_MS));
    ASSERT_TRUE(eventually([] { return chain().frames >= 2; }));
    EXPECT_EQ(chain().black_frames, chain().frames);
    refresh(FRONT_DISPLAY_START_REFRESHES + 5);
    ASSERT_TRUE(started());
    ASSERT_TRUE(shows(frame, 100));
    LedChainState after_start = chain();
    EXPECT_EQ(after_start.vsyncs, (uint32_t)FRONT_DISPLAY_START_REFRESHES);
    EXPECT_EQ(after_start.black_frames + 1, after_start.frames);
    for(int i = 0; i < 5; i++) ASSERT_TRUE(harness.advance(FRONT_DISPLAY_START_FRAME_PERIOD_MS));
    ASSERT_TRUE(harness.settle());
    EXPECT_EQ(chain().transfers, after_start.transfers);
}

TEST_F(FrontDisplayTest, FramesDrawnDuringATransferGiveOneSendOfTheNewest) {
    start_running();
    Frame first = solid(10), second = solid(50), newest = solid(90);
    led_chain_sim_hold_transfers(true);
    draw(first);
    ASSERT_TRUE(eventually([] { return led_chain_sim_transfer_pending(); }));
    uint32_t before = chain().frames;
    draw(second);
    draw(newest);
    led_chain_sim_hold_transfers(false);
    ASSERT_TRUE(shows(newest, 100));
    ASSERT_TRUE(harness.settle());
    EXPECT_EQ(chain().frames, before + 2);
}

TEST_F(FrontDisplayTest, BlankThenUnblankWithin100MsReversesTheFade) {
    start_running();
    Frame frame = solid(200);
    draw(frame);
    ASSERT_TRUE(shows(frame, 100));
    front_display_set_blanked(display, true);
    for(uint8_t b : {92, 84, 76}) tick_to(frame, b);
    front_display_set_blanked(display, false);
    // Back up from 76, not from 0.
    for(uint8_t b : {84, 92, 100}) tick_to(frame, b);
    uint32_t transfers = chain().transfers;
    for(int i = 0; i < 3; i++) ASSERT_TRUE(harness.advance(FRONT_DISPLAY_TRANSITION_PERIOD_MS));
    EXPECT_EQ(chain().transfers, transfers);
}

TEST_F(FrontDisplayTest, UnblankFadeEndsExactlyAtTheRequestedBrightness) {
    // The fault: steps of a twelfth overshoot 25, 43, 85..., and a fade that waits
    // for equality climbs on and resends forever.
    start_running();
    Frame frame = solid(255);
    draw(frame);
    for(uint8_t requested : {25, 43, 85, 7}) {
        SCOPED_TRACE(requested);
        front_display_set_brightness(display, requested);
        ASSERT_TRUE(shows(frame, requested));
        front_display_set_blanked(display, true);
        for(int i = 0; i < 110; i++) ASSERT_TRUE(harness.advance(FRONT_DISPLAY_TRANSITION_PERIOD_MS));
        ASSERT_TRUE(shows(frame, 0));
        front_display_set_blanked(display, false);
        for(int i = 0; i < 110; i++) ASSERT_TRUE(harness.advance(FRONT_DISPLAY_TRANSITION_PERIOD_MS));
        ASSERT_TRUE(shows(frame, requested));
        uint32_t transfers = chain().transfers;
        ASSERT_TRUE(harness.advance(FRONT_DISPLAY_TRANSITION_PERIOD_MS * 4));
        EXPECT_EQ(chain().transfers, transfers);
    }
}

TEST(FrontDisplayFade, EveryFadeEndsExactlyOnItsTarget) {
    for(int requested = 0; requested <= 100; requested++) {
        SCOPED_TRACE(requested);
        for(bool blanking : {false, true}) {
            uint8_t current = blanking ? (uint8_t)requested : 0;
            uint8_t target = blanking ? 0 : (uint8_t)requested;
            bool done = false;
            int ticks = 0;
            while(!done) {
                uint8_t next = front_display_fade_step(current, (uint8_t)requested, blanking, &done);
                ASSERT_TRUE(blanking ? next <= current : next >= current);
                current = next;
                ASSERT_LE(++ticks, 25);
            }
            EXPECT_EQ(current, target);
            // Steps are a twelfth of the request, at least 1: never more than 24 ticks.
            EXPECT_LE(ticks - 1, 24);
        }
    }
    // A fade turned round part-way goes on from where it was; one whose request
    // was lowered below it comes down and stops on the request.
    bool done;
    EXPECT_EQ(front_display_fade_step(76, 100, false, &done), 84);
    uint8_t current = 90;
    for(int ticks = 0; ticks < 20; ticks++) current = front_display_fade_step(current, 43, false, &done);
    EXPECT_EQ(current, 43);
    EXPECT_TRUE(done);
}

TEST_F(FrontDisplayTest, FramesDrawnWhileBlankedAreDroppedAndTheOldPictureFadesBack) {
    start_running();
    Frame before = solid(120), during = solid(30);
    draw(before);
    ASSERT_TRUE(shows(before, 100));
    front_display_set_blanked(display, true);
    for(int i = 0; i < 14; i++) ASSERT_TRUE(harness.advance(FRONT_DISPLAY_TRANSITION_PERIOD_MS));
    draw(during);
    front_display_set_blanked(display, false);
    for(int i = 0; i < 14; i++) ASSERT_TRUE(harness.advance(FRONT_DISPLAY_TRANSITION_PERIOD_MS));
    EXPECT_TRUE(shows(before, 100));
}

TEST_F(FrontDisplayTest, OffKeepsFramesAndOnResendsTheStoredOne) {
    start_running();
    draw(solid(40));
    ASSERT_TRUE(shows(solid(40), 100));
    led_chain_sim_set_supply_dropped(true);
    Frame stored = solid(140);
    ASSERT_TRUE(harness.settle());
    uint32_t transfers = chain().transfers;
    draw(stored);
    ASSERT_TRUE(harness.settle());
    EXPECT_EQ(chain().transfers, transfers);
    led_chain_sim_set_supply_dropped(false);
    ASSERT_TRUE(eventually([] { return chain().scanning && chain().operating; }));
    refresh(FRONT_DISPLAY_START_REFRESHES);
    EXPECT_TRUE(shows(stored, 100));
}

TEST_F(FrontDisplayTest, OffAndOnFromTheApiRestartTheChain) {
    start_running();
    Frame frame = solid(77);
    draw(frame);
    ASSERT_TRUE(shows(frame, 100));
    front_display_power_off(display);
    ASSERT_TRUE(eventually([] { return !chain().scanning; }));
    front_display_power_on(display);
    // The supply reset clears the chips; they come back configured and scanning.
    ASSERT_TRUE(eventually([] { return chain().scanning && chain().operating; }));
    refresh(FRONT_DISPLAY_START_REFRESHES);
    EXPECT_TRUE(shows(frame, 100));
}

TEST_F(FrontDisplayTest, ChainStartsOnlyOnceTheBatteryIsReady) {
    // The fault: marked enabled without running hardware, the first transfer never
    // ended and On was ignored, so the display stayed dark for good.
    start(false);
    Frame frame = solid(60);
    draw(frame);
    ASSERT_TRUE(harness.settle());
    EXPECT_FALSE(chain().operating);
    EXPECT_EQ(chain().transfers, 0U);
    battery_ready = true;
    draw(frame);
    ASSERT_TRUE(eventually([] { return chain().scanning; }));
    refresh(FRONT_DISPLAY_START_REFRESHES);
    EXPECT_TRUE(shows(frame, 100));
}

TEST_F(FrontDisplayTest, TheNewestBrightnessWinsHoweverManyArrive) {
    // The fault: brightness through a queue of eight without waiting lost changes,
    // the newest among them.
    start_running();
    Frame frame = solid(255);
    draw(frame);
    led_chain_sim_hold_transfers(true);
    for(int b = 100; b >= 31; b--) front_display_set_brightness(display, (uint8_t)b);
    led_chain_sim_hold_transfers(false);
    EXPECT_TRUE(shows(frame, 31));
    front_display_set_brightness(display, 250);
    EXPECT_TRUE(shows(frame, 100));
}

} // namespace
