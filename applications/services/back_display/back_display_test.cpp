// The back display service against the simulated panel controller, on the test
// clock: frame-sync edges are raised by the test, one at a time.
#include <gtest/gtest.h>

#include <vector>

#include "back_display/back_display_internal.h"
#include "mivo_hal/back_panel/back_panel_sim.h"
#include "test_support/log_capture.h"
#include "test_support/service_harness.h"

namespace {

std::vector<uint8_t> pattern_frame(uint8_t seed) {
    std::vector<uint8_t> frame(BACK_DISPLAY_FRAME_SIZE);
    for(size_t i = 0; i < frame.size(); i++) frame[i] = (uint8_t)(i * 37 + seed * 101 + (i / 160) * 13);
    return frame;
}

// What the panel should show for a rendered frame: the upper four bits of each pixel.
std::vector<uint8_t> shown(const std::vector<uint8_t>& frame) {
    std::vector<uint8_t> picture(frame.size());
    for(size_t i = 0; i < frame.size(); i++) picture[i] = frame[i] >> 4;
    return picture;
}

std::vector<uint8_t> panel_picture() {
    std::vector<uint8_t> picture(BACK_PANEL_SIM_WIDTH * BACK_PANEL_SIM_HEIGHT);
    back_panel_sim_get_picture(picture.data());
    return picture;
}

BackPanelSimState panel_state() {
    BackPanelSimState state;
    back_panel_sim_get_state(&state);
    return state;
}

class BackDisplayTest : public testing::Test {
protected:
    void SetUp() override {
        back_panel_sim_reset();
        ASSERT_TRUE(harness.start("BackDisplaySrv", "back_display", 4096, [this] {
            display = back_display_alloc();
            harness.ready();
            back_display_run(display);
            back_display_free(display);
        }));
        ASSERT_TRUE(harness.settle());
    }

    void TearDown() override {
        back_display_stop(display);
        harness.join();
    }

    // One edge of the frame-sync line, handled by the service before returning.
    void frame_sync() {
        back_panel_sim_frame_sync();
        ASSERT_TRUE(harness.settle());
    }

    test::ServiceHarness harness;
    BackDisplaySrv* display = nullptr;
};

TEST(BackDisplayPack, FirstPixelGoesToTheLowNibble) {
    struct Case {
        uint8_t first, second, packed;
    } cases[] = {
        {0xF0, 0x00, 0x0F},
        {0x00, 0xF0, 0xF0},
        {0x1F, 0x2E, 0x21}, // lower bits are dropped, not rounded
        {0xAB, 0xCD, 0xCA},
        {0xFF, 0xFF, 0xFF},
    };
    for(const Case& c : cases) {
        std::vector<uint8_t> frame(BACK_DISPLAY_FRAME_SIZE, 0);
        frame[BACK_DISPLAY_FRAME_SIZE - 2] = c.first;
        frame[BACK_DISPLAY_FRAME_SIZE - 1] = c.second;
        std::vector<uint8_t> packed(BACK_DISPLAY_PACKED_SIZE, 0x5A);
        back_display_pack(frame.data(), packed.data());
        EXPECT_EQ(packed[BACK_DISPLAY_PACKED_SIZE - 1], c.packed) << std::hex << +c.first << " " << +c.second;
        EXPECT_EQ(packed[0], 0);
    }
}

TEST_F(BackDisplayTest, StartsThePanelBlackAwakeWithTheDefaultContrast) {
    BackPanelSimState state = panel_state();
    EXPECT_TRUE(state.powered);
    EXPECT_TRUE(state.display_on);
    EXPECT_EQ(state.contrast, BACK_DISPLAY_CONTRAST_DEFAULT);
    EXPECT_EQ(state.unknown_commands, 0u);
    EXPECT_EQ(panel_picture(), std::vector<uint8_t>(BACK_DISPLAY_FRAME_SIZE, 0));
    EXPECT_EQ(back_display_get_width(display), 160);
    EXPECT_EQ(back_display_get_height(display), 80);
}

TEST_F(BackDisplayTest, AFrameReachesThePanelOnlyAtAFrameSyncEdge) {
    uint32_t writes_before = panel_state().data_writes;
    std::vector<uint8_t> frame = pattern_frame(1);
    back_display_draw(display, frame.data());
    ASSERT_TRUE(harness.settle());
    EXPECT_EQ(panel_state().data_writes, writes_before);
    EXPECT_EQ(panel_picture(), std::vector<uint8_t>(BACK_DISPLAY_FRAME_SIZE, 0));

    frame_sync();
    EXPECT_EQ(panel_state().data_writes, writes_before + 1);
    EXPECT_EQ(panel_picture(), shown(frame));

    // Nothing new drawn: further edges send nothing.
    frame_sync();
    frame_sync();
    EXPECT_EQ(panel_state().data_writes, writes_before + 1);
}

TEST_F(BackDisplayTest, SeveralDrawsBetweenTwoEdgesSendOnlyTheNewest) {
    // Regression: a swap event raised while the loop was already swapping for the
    // same frame swapped back and sent an older frame. Drawing all at once races
    // the loop that way now and then, so that pass runs many rounds; the
    // one-by-one pass covers the plain case.
    uint32_t writes_before = panel_state().data_writes;
    uint32_t edges = 0;
    for(bool settle_between : {true, false}) {
        for(int round = 0; round < (settle_between ? 1 : 200); round++) {
            std::vector<uint8_t> newest;
            for(uint8_t seed = 0; seed < 4; seed++) {
                newest = pattern_frame((uint8_t)(round * 4 + seed + (settle_between ? 200 : 0)));
                back_display_draw(display, newest.data());
                if(settle_between) {
                    ASSERT_TRUE(harness.settle());
                }
            }
            frame_sync();
            edges++;
            ASSERT_EQ(panel_picture(), shown(newest)) << "settle_between " << settle_between << " round " << round;
        }
    }
    EXPECT_EQ(panel_state().data_writes, writes_before + edges);
}

TEST_F(BackDisplayTest, ContrastIsSent) {
    for(uint8_t contrast : {4, 71, 255, 0}) {
        back_display_set_contrast(display, contrast);
        ASSERT_TRUE(harness.settle());
        EXPECT_EQ(panel_state().contrast, contrast);
    }
}

TEST_F(BackDisplayTest, SleepHoldersAreCounted) {
    struct Step {
        bool sleep;
        uint32_t holders;
        bool display_on;
    } steps[] = {
        {true, 1, false},
        {true, 2, false},
        {false, 1, false}, // one holder left: still asleep
        {false, 0, true},
        {true, 1, false},
        {false, 0, true},
    };
    for(const Step& step : steps) {
        back_display_sleep_mode(display, step.sleep);
        ASSERT_TRUE(harness.settle());
        EXPECT_EQ(back_display_get_sleep_holders(display), step.holders);
        EXPECT_EQ(panel_state().display_on, step.display_on);
    }
}

TEST_F(BackDisplayTest, WakeWithoutHolderIsLoggedAndLeavesTheCountAtZero) {
    // Regression: the count wrapped below zero and the panel slept for good.
    test::LogCapture log;
    back_display_sleep_mode(display, false);
    ASSERT_TRUE(harness.settle());
    EXPECT_EQ(back_display_get_sleep_holders(display), 0u);
    EXPECT_TRUE(panel_state().display_on);
    EXPECT_TRUE(log.contains("without a sleep holder"));

    back_display_sleep_mode(display, true);
    back_display_sleep_mode(display, false);
    ASSERT_TRUE(harness.settle());
    EXPECT_TRUE(panel_state().display_on);
}

TEST_F(BackDisplayTest, FramesDrawnWhileAsleepAreShownOnWaking) {
    back_display_sleep_mode(display, true);
    std::vector<uint8_t> frame = pattern_frame(7);
    back_display_draw(display, frame.data());
    ASSERT_TRUE(harness.settle());
    frame_sync();
    EXPECT_EQ(panel_picture(), std::vector<uint8_t>(BACK_DISPLAY_FRAME_SIZE, 0)); // asleep shows black
    back_display_sleep_mode(display, false);
    ASSERT_TRUE(harness.settle());
    EXPECT_EQ(panel_picture(), shown(frame));
}

} // namespace
