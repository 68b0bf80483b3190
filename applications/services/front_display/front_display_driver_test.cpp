// The chain's bytes: golden words and register writes, the tables, and the
// simulated chain decoding the encoder's output back to the light it shows.
#include "front_display/front_display_driver.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "mivo_hal/led_matrix/led_chain_sim.h"
#include "mivo_hal/mivo_hal_led_matrix.h"
#include "test_support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Encodes one word into a fresh four-byte vector, so each case compares whole words with
// EXPECT_EQ.
Bytes word(uint16_t data, uint8_t latch) {
    Bytes out(FRONT_DISPLAY_WORD_SIZE);
    front_display_encode_word(out.data(), data, latch);
    return out;
}

// Each case traces through the nibble table, highest clock first: 0x1730 with four latch clocks
// gives nibbles 1, 7, 3, 0 as 0x01, 0x15, 0x05, 0x00, and the latch mask 0xF lands in the last
// byte as 0x55 shifted left, so that byte becomes 0xAA.
TEST(FrontDisplayEncoding, WordsCarryDataOnEvenBitsAndLatchOnOddBitsAtTheEnd) {
    struct Case {
        uint16_t data;
        uint8_t latch;
        Bytes bytes;
    } cases[] = {
        {0x0000, 0, {0x00, 0x00, 0x00, 0x00}},
        {0xFFFF, 0, {0x55, 0x55, 0x55, 0x55}},
        {0x8001, 0, {0x40, 0x00, 0x00, 0x01}},
        {0x1730, 4, {0x01, 0x15, 0x05, 0xAA}},
        {0x0000, LedDriverCmdDataLatch, {0x00, 0x00, 0x00, 0x02}},
        {0xFFFF, LedDriverCmdDataLatch, {0x55, 0x55, 0x55, 0x57}},
        {0x0000, LedDriverCmdVsync, {0x00, 0x00, 0x00, 0x2A}},
        {0x0000, LedDriverCmdEnOp, {0x00, 0xAA, 0xAA, 0xAA}},
        {0x0000, LedDriverCmdPreactive, {0x0A, 0xAA, 0xAA, 0xAA}},
        {0x0001, LedDriverCmdMbist, {0x2A, 0xAA, 0xAA, 0xAB}},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(word(c.data, c.latch), c.bytes) << std::hex << c.data << " latch " << std::dec << (int)c.latch;
    }
}

// A register write is ten words (40 bytes): a Preactive word, then nine data words, and only the
// ninth carries the command's latch clocks, four for Cfg1.
TEST(FrontDisplayEncoding, RegisterWritesMatchGoldenBytes) {
    const Bytes cfg1_word = {0x01, 0x15, 0x05, 0x00};
    Bytes cfg1 = {0x0A, 0xAA, 0xAA, 0xAA};
    for(int i = 0; i < 8; i++) cfg1.insert(cfg1.end(), cfg1_word.begin(), cfg1_word.end());
    cfg1.insert(cfg1.end(), {0x01, 0x15, 0x05, 0xAA});

    // Third value first, three times; the last word carries six latch clocks.
    const Bytes v3 = {0x11, 0x55, 0x55, 0x55}, v2 = {0x15, 0x05, 0x55, 0x55}, v1 = {0x15, 0x55, 0x55, 0x55};
    Bytes cfg2 = {0x0A, 0xAA, 0xAA, 0xAA};
    for(int group = 0; group < 3; group++) {
        for(const Bytes* w : {&v3, &v2, &v1}) cfg2.insert(cfg2.end(), w->begin(), w->end());
    }
    // The last word is the first value, 0x7FFF, with six latch clocks: mask 0x3F puts 0x05 shifted
    // left into byte 38, giving 0x55 | 0x0A = 0x5F, and 0x55 shifted left into byte 39, giving
    // 0x55 | 0xAA = 0xFF.
    cfg2[38] = 0x5F;
    cfg2[39] = 0xFF;

    Bytes sequence(FRONT_DISPLAY_START_SEQUENCE_SIZE);
    front_display_encode_start_sequence(sequence.data());
    EXPECT_EQ(Bytes(sequence.begin(), sequence.begin() + 40), cfg1);
    EXPECT_EQ(Bytes(sequence.begin() + 40, sequence.begin() + 80), cfg2);
    // The sequence ends with EnOp, one word with twelve latch clocks and no data.
    EXPECT_EQ(Bytes(sequence.end() - 4, sequence.end()), Bytes({0x00, 0xAA, 0xAA, 0xAA}));
}

// Lights three channels in the first transfer of three slots and leaves the rest black, so every
// other transfer must hold only its data latch.
TEST(FrontDisplayEncoding, KnownFrameMatchesGoldenBytes) {
    uint16_t gamma[256], index[FRONT_DISPLAY_SLOTS];
    front_display_gamma_fill(gamma, 100);
    front_display_index_fill(index);
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE, 0);
    // Slot 2 comes out as x = 0 + 48 - 24 * 2 = 0 in the index table, so the first transfer reads
    // the right, middle and left thirds in that order.
    frame[(15 * 72 + 48) * 3 + 0] = 255; // slot 0: bottom row, first column of the right third, blue
    frame[(15 * 72 + 0) * 3 + 2] = 255;  // slot 2: bottom row, first column, red
    frame[(15 * 72 + 24) * 3 + 1] = 128; // slot 1: middle third, green
    Bytes out(FRONT_DISPLAY_SPI_BUF_SIZE);
    front_display_encode_frame(out.data(), gamma, index, frame.data());

    // 128 -> 9146 = 0x23BA at full brightness.
    const Bytes transfer0 = {0x55, 0x55, 0x55, 0x55, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x05, 0x45, 0x44, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x55, 0x55, 0x55, 0x57};
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 36), transfer0);
    for(size_t transfer = 1; transfer < FRONT_DISPLAY_TRANSFERS; transfer++) {
        Bytes expected(36, 0);
        expected[35] = 0x02; // black: only the data latch
        ASSERT_EQ(Bytes(out.begin() + transfer * 36, out.begin() + transfer * 36 + 36), expected) << transfer;
    }
}

// The last entry equals the scale, since 255 / 255 raised to any power is 1: at 43 percent, 43 *
// 65535 / 100 truncates to 28180.
TEST(FrontDisplayTables, GammaAtKnownBrightnessValues) {
    struct Case {
        uint8_t brightness;
        uint16_t at_128, at_200, at_255;
    } cases[] = {
        {0, 0, 0, 0}, {1, 91, 327, 655}, {43, 3932, 14076, 28180}, {100, 9146, 32735, 65535},
        {250, 9146, 32735, 65535}, // above 100 counts as 100
    };
    for(const Case& c : cases) {
        uint16_t gamma[256];
        front_display_gamma_fill(gamma, c.brightness);
        EXPECT_EQ(gamma[0], 0);
        EXPECT_EQ(gamma[128], c.at_128) << (int)c.brightness;
        EXPECT_EQ(gamma[200], c.at_200) << (int)c.brightness;
        EXPECT_EQ(gamma[255], c.at_255) << (int)c.brightness;
        // The table must never fall as the channel value rises, or a brighter input would show
        // darker.
        for(int i = 1; i < 256; i++) ASSERT_LE(gamma[i - 1], gamma[i]) << i;
    }
}

// Distinct offsets that are multiples of three and below the frame size, 1152 of them, cover each
// of the 72 x 16 pixels exactly once.
TEST(FrontDisplayTables, IndexTableVisitsEveryPixelOnce) {
    uint16_t index[FRONT_DISPLAY_SLOTS];
    front_display_index_fill(index);
    std::set<uint16_t> seen;
    for(uint16_t offset : index) {
        ASSERT_EQ(offset % 3, 0);
        ASSERT_LT(offset, FRONT_DISPLAY_FRAME_SIZE);
        seen.insert(offset);
    }
    EXPECT_EQ(seen.size(), (size_t)FRONT_DISPLAY_SLOTS);
    // Rows 15 down to 8 first, each group of three slots right third first.
    EXPECT_EQ(index[0], (15 * 72 + 48) * 3);
    EXPECT_EQ(index[1], (15 * 72 + 24) * 3);
    EXPECT_EQ(index[3], (14 * 72 + 48) * 3);
    EXPECT_EQ(index[24], (0 * 72 + 48) * 3);
    // Slot 1151 has r = 383 % 16 = 15, so y = 7, and x = 23 + 48 - 24 * 2 = 23.
    EXPECT_EQ(index[1151], (7 * 72 + 23) * 3);
}

TEST(FrontDisplayChain, DecoderRefusesALatchThatFallsInsideAWord) {
    Bytes bytes = word(0x1234, 0);
    // Sets an odd bit in the second byte, so the latch rises partway through the word instead of
    // only in its last clocks.
    bytes[1] |= 0x80; // latch high on clock 4 only
    LedChainWord decoded[1];
    EXPECT_FALSE(led_chain_decode(bytes.data(), bytes.size(), decoded));
    // Three bytes are less than one whole word, which the decoder is also expected to refuse.
    EXPECT_FALSE(led_chain_decode(bytes.data(), 3, decoded));
    Bytes good = word(0xBEEF, LedDriverCmdWriteCfg3);
    ASSERT_TRUE(led_chain_decode(good.data(), good.size(), decoded));
    EXPECT_EQ(decoded[0].data, 0xBEEF);
    EXPECT_EQ(decoded[0].latch_clocks, LedDriverCmdWriteCfg3);
}

// Sends bytes to the simulated chain and waits for the transfer's end.
void send_and_wait(const Bytes& bytes) {
    // Static so the captureless lambda, passed as a plain function pointer, can reach it.
    static std::atomic<int> done;
    done = 0;
    ASSERT_TRUE(mivo_hal_led_matrix_transfer(
        bytes.data(), bytes.size(), [](void*) { done++; }, nullptr));
    // A lost completion then fails the test after five seconds instead of hanging it; the ASSERT
    // returns only from this helper.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while(done == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up);
        std::this_thread::yield();
    }
}

class FrontDisplayChainTest : public ::testing::Test {
protected:
    // Each test starts from a reset simulated chain with the supply on, the bus started and the
    // start sequence already taken, the same order the driver's bring-up uses.
    void SetUp() override {
        led_chain_sim_reset();
        mivo_hal_led_matrix_supply_set(true);
        mivo_hal_led_matrix_bus_start();
        Bytes start(FRONT_DISPLAY_START_SEQUENCE_SIZE);
        front_display_encode_start_sequence(start.data());
        send_and_wait(start);
    }
    // Stops the bus before dropping the supply, the reverse of SetUp.
    void TearDown() override {
        mivo_hal_led_matrix_bus_stop();
        mivo_hal_led_matrix_supply_set(false);
    }
};

TEST_F(FrontDisplayChainTest, StartSequenceSetsEveryChipsRegisters) {
    LedChainState state;
    led_chain_sim_get_state(&state);
    EXPECT_TRUE(state.operating);
    EXPECT_EQ(state.bad_words, 0U);
    const uint16_t cfg2[3] = {0x7FFF, 0x73FF, 0x5FFF};
    for(int chip = 0; chip < LED_CHAIN_CHIPS; chip++) {
        EXPECT_EQ(state.cfg[0][chip], 0x1730) << chip;
        // The three Cfg2 values repeat every three chips, following the three-value groups of each
        // register write.
        EXPECT_EQ(state.cfg[1][chip], cfg2[chip % 3]) << chip;
        EXPECT_EQ(state.cfg[2][chip], 0x41F7) << chip;
        EXPECT_EQ(state.cfg[3][chip], 0x4001) << chip;
    }
}

TEST_F(FrontDisplayChainTest, ChainShowsGammaOfTheFrameAtEveryBrightness) {
    // A fixed seed keeps the random frame the same on every run; frame[0] and frame[5] force the
    // zero and full-scale channel values.
    std::mt19937 random(17);
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE);
    for(uint8_t& byte : frame) byte = (uint8_t)random();
    frame[0] = 0;
    frame[5] = 255;
    uint16_t index[FRONT_DISPLAY_SLOTS];
    front_display_index_fill(index);
    for(uint8_t brightness : {0, 1, 43, 100}) {
        SCOPED_TRACE(brightness);
        uint16_t gamma[256];
        front_display_gamma_fill(gamma, brightness);
        Bytes out(FRONT_DISPLAY_SPI_BUF_SIZE);
        front_display_encode_frame(out.data(), gamma, index, frame.data());
        send_and_wait(out);
        static uint16_t picture[LED_CHAIN_HEIGHT][LED_CHAIN_WIDTH][3];
        led_chain_sim_get_picture(picture);
        for(int y = 0; y < 16; y++) {
            for(int x = 0; x < 72; x++) {
                for(int c = 0; c < 3; c++) {
                    uint8_t value = frame[(y * 72 + x) * 3 + c];
                    // A channel value of 0 must show 0 light at every brightness, and any other
                    // value must show exactly its gamma entry.
                    ASSERT_EQ(picture[y][x][c], value == 0 ? 0 : gamma[value]) << x << "," << y << "," << c;
                }
            }
        }
    }
    LedChainState state;
    led_chain_sim_get_state(&state);
    // Four frames, one per brightness, with no bad words decoded along the way.
    EXPECT_EQ(state.frames, 4U);
    EXPECT_EQ(state.bad_words, 0U);
}

} // namespace
