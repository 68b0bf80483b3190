// The simulated back panel controller, written apart from the back display service:
// its command parsing, memory walk and what the board socket reports.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <string>
#include <vector>

#include "mivo_hal/back_panel/back_panel_sim.h"
#include "mivo_hal/mivo_hal_back_panel.h"

namespace {

// Takes a copy of the picture as shown, so the tests can compare it whole.
std::vector<uint8_t> picture() {
    std::vector<uint8_t> p(BACK_PANEL_SIM_WIDTH * BACK_PANEL_SIM_HEIGHT);
    back_panel_sim_get_picture(p.data());
    return p;
}

// The command and data helpers go through the host bus binding rather than straight into the
// model, so the binding is exercised too.
void command(std::vector<uint8_t> bytes) {
    back_panel_write_command(bytes.data(), bytes.size());
}

void data(std::vector<uint8_t> bytes) {
    back_panel_write_data(bytes.data(), bytes.size());
}

// Each test starts from a freshly reset model with the supply on and the display on (0xAF);
// without 0xAF every picture would be all zeros.
class BackPanelSimTest : public testing::Test {
protected:
    void SetUp() override {
        back_panel_sim_reset();
        back_panel_set_supply(true);
        command({0xAF});
    }
};

// Byte columns 3..4 are pixels 6..9. The bytes 0x21 and 0x43 fill row 5, and 0x65 and 0x87 fill
// row 6. Then 0xA9 wraps back to column 3 of row 5, giving pixels 6 and 7 the values 9 and 10,
// while 0x43 still shows as 3 and 4.
TEST_F(BackPanelSimTest, DataFillsTheWindowLowNibbleFirst) {
    // A 2-byte by 2-row window at column byte 3, row 5: four pixels per row.
    command({0x21, 3, 4, 0x22, 5, 6});
    data({0x21, 0x43, 0x65, 0x87, 0xA9}); // the fifth byte wraps to the window start
    std::vector<uint8_t> p = picture();
    auto at = [&](int x, int y) { return p[y * BACK_PANEL_SIM_WIDTH + x]; };
    EXPECT_EQ(at(6, 5), 9);  // overwritten by the wrap: low nibble of 0xA9
    EXPECT_EQ(at(7, 5), 10); // high nibble of 0xA9
    EXPECT_EQ(at(8, 5), 3);
    EXPECT_EQ(at(9, 5), 4);
    EXPECT_EQ(at(6, 6), 5);
    EXPECT_EQ(at(7, 6), 6);
    EXPECT_EQ(at(8, 6), 7);
    EXPECT_EQ(at(9, 6), 8);
    EXPECT_EQ(at(5, 5), 0);
    EXPECT_EQ(at(10, 5), 0);
}

// Each case resets the model and powers it, then sends its transfers in order. The last two cases
// show that a pending argument swallows 0xAE as a contrast of 0xAE, while an unknown 0x00 is
// counted and the 0xAE after it still turns the display off.
TEST_F(BackPanelSimTest, CommandsMayBeSplitAcrossTransfers) {
    struct Case {
        std::vector<std::vector<uint8_t>> transfers;
        uint8_t contrast;
        bool display_on;
        uint32_t unknown;
    } cases[] = {
        {{{0x81, 40}}, 40, true, 0},
        {{{0x81}, {41}}, 41, true, 0},
        {{{0xAE, 0x81}, {42, 0xAF}}, 42, true, 0},
        {{{0xA8, 0x4F, 0xAE}}, 0x7F, false, 0}, // multiplex argument not taken as a command
        {{{0x81, 0xAE}}, 0xAE, true, 0},        // an argument byte is never a command
        {{{0x00, 0xAE}}, 0x7F, false, 1},
    };
    for(const Case& c : cases) {
        back_panel_sim_reset();
        back_panel_set_supply(true);
        command({0xAF});
        for(const auto& transfer : c.transfers) command(transfer);
        BackPanelSimState state;
        back_panel_sim_get_state(&state);
        EXPECT_EQ(state.contrast, c.contrast);
        EXPECT_EQ(state.display_on, c.display_on);
        EXPECT_EQ(state.unknown_commands, c.unknown);
    }
}

TEST_F(BackPanelSimTest, RowsPastTheGlassAreNotShown) {
    // The window covers only rows 80..159, and 80 × 80 bytes fill it exactly once, so none of the
    // visible rows is touched.
    command({0x21, 0, 79, 0x22, 80, 159});
    data(std::vector<uint8_t>(80 * 80, 0xFF));
    EXPECT_EQ(picture(), std::vector<uint8_t>(BACK_PANEL_SIM_WIDTH * BACK_PANEL_SIM_HEIGHT, 0));
}

// Data sent while unpowered is dropped, and power-on then wipes the earlier 0x77 fill, so the
// picture stays black even after the display is turned back on.
TEST_F(BackPanelSimTest, WithoutSupplyTheBusIsIgnoredAndMemoryLost) {
    command({0x21, 0, 79, 0x22, 0, 79});
    data(std::vector<uint8_t>(80 * 80, 0x77));
    back_panel_set_supply(false);
    data(std::vector<uint8_t>(80 * 80, 0x11));
    EXPECT_EQ(picture(), std::vector<uint8_t>(BACK_PANEL_SIM_WIDTH * BACK_PANEL_SIM_HEIGHT, 0));
    back_panel_set_supply(true);
    command({0xAF});
    EXPECT_EQ(picture(), std::vector<uint8_t>(BACK_PANEL_SIM_WIDTH * BACK_PANEL_SIM_HEIGHT, 0));
}

// The counter is global because the lambda must capture nothing to convert to the plain function
// pointer the callback type needs.
int g_edges = 0;

TEST_F(BackPanelSimTest, FrameSyncRaisesTheInterruptOnlyWhilePowered) {
    g_edges = 0;
    back_panel_set_frame_sync_callback([](void*) { g_edges++; }, nullptr);
    back_panel_sim_frame_sync();
    back_panel_sim_frame_sync();
    back_panel_set_supply(false);
    back_panel_sim_frame_sync();
    // The callback is cleared here so that later edges, in this test binary, do not touch a
    // counter that no longer matters.
    back_panel_set_frame_sync_callback(nullptr, nullptr);
    EXPECT_EQ(g_edges, 2);
}

TEST_F(BackPanelSimTest, ControlReportsValuesPngContrastAndSleep) {
    // The window is a single byte at (0,0) with contrast 17, so 0xF3 shows as pixels 3 and 15. The
    // pixel after them is 0, which gives the "3f0" prefix.
    command({0x21, 0, 0, 0x22, 0, 0, 0x81, 17});
    data({0xF3});
    struct Case {
        const char* request;
        bool ok;
    } cases[] = {
        {R"({"cmd":"back_display"})", true},
        {R"({"cmd":"back_display","format":"png"})", true},
        {R"({"cmd":"back_display","format":"bmp"})", false},
    };
    for(const Case& c : cases) {
        cJSON* request = cJSON_Parse(c.request);
        cJSON* reply = cJSON_CreateObject();
        EXPECT_EQ(back_panel_sim_control(request, reply, nullptr), c.ok) << c.request;
        if(c.ok) {
            EXPECT_EQ(cJSON_GetObjectItem(reply, "contrast")->valueint, 17);
            EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(reply, "asleep")));
            const cJSON* values = cJSON_GetObjectItem(reply, "values");
            const cJSON* png = cJSON_GetObjectItem(reply, "png");
            if(values != nullptr) {
                std::string text = values->valuestring;
                ASSERT_EQ(text.size(), 160u * 80u);
                EXPECT_EQ(text.substr(0, 3), "3f0");
            } else {
                ASSERT_TRUE(cJSON_IsString(png));
                EXPECT_EQ(std::string(png->valuestring).substr(0, 8), "iVBORw0K"); // the PNG signature
            }
        }
        cJSON_Delete(request);
        cJSON_Delete(reply);
    }
    // With the display off, the same request must report asleep and a picture made entirely of
    // zeros.
    command({0xAE});
    cJSON* request = cJSON_Parse(R"({"cmd":"back_display"})");
    cJSON* reply = cJSON_CreateObject();
    ASSERT_TRUE(back_panel_sim_control(request, reply, nullptr));
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(reply, "asleep")));
    EXPECT_EQ(std::string(cJSON_GetObjectItem(reply, "values")->valuestring), std::string(160 * 80, '0'));
    cJSON_Delete(request);
    cJSON_Delete(reply);
}

} // namespace
