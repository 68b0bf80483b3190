// The simulated audio output in step mode: what reaches the sink and when, the WAV
// file and the amplifier's bookkeeping (the events themselves are the seam
// contract's).
#include "mivo_hal/audio/mivo_hal_sai_host.h"
#include "mivo_hal/mivo_hal_sai.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mivo/core/port.h"
#include "mivo_hal/host_config.h"
#include "test_support/temp_dir.h"

namespace {

// One callback as the test saw it; in_isr records whether it ran in simulated interrupt context.
struct SeenEvent {
    MivoHalSaiEvent event;
    bool in_isr;
};

class SaiHostTest : public testing::Test {
protected:
    // Step mode is set before any start, so no pacing thread runs and only the test's steps move
    // the output; the buffer holds 100 to 107, so each sample shows which slot it came from.
    void SetUp() override {
        mivo_hal_sai_test_set_step_mode(true);
        mivo_hal_sai_test_reset();
        for(size_t i = 0; i < kDepth; i++) buffer[i] = (int16_t)(100 + i);
        mivo_hal_sai_set_buffer(buffer, kDepth);
        mivo_hal_sai_set_callback(on_event, this);
    }
    void TearDown() override {
        mivo_hal_sai_test_reset();
        // The callback's context is this fixture, which is destroyed after the test.
        mivo_hal_sai_set_callback(nullptr, nullptr);
    }

    static void on_event(MivoHalSaiEvent event, void* context) {
        static_cast<SaiHostTest*>(context)->events.push_back({event, port_in_isr()});
    }

    // With kDepth 8, half 0 is buffer[0..4) and half 1 is buffer[4..8); read at call time, so
    // later writes show.
    std::vector<int16_t> half(size_t index) const {
        return std::vector<int16_t>(buffer + index * kDepth / 2, buffer + (index + 1) * kDepth / 2);
    }

    static constexpr size_t kDepth = 8;
    int16_t buffer[kDepth];
    std::vector<SeenEvent> events;
};

TEST_F(SaiHostTest, HalvesAreSentInTurnAsTheyWereWhenTheyBeganToPlay) {
    EXPECT_FALSE(mivo_hal_sai_test_step()) << "nothing is sent before the start";
    mivo_hal_sai_start();
    std::vector<int16_t> first = half(0);
    ASSERT_TRUE(mivo_hal_sai_test_step());
    EXPECT_EQ(mivo_hal_sai_test_take_sent(), first);
    // Refilled while the second half plays: heard on the next round.
    for(size_t i = 0; i < kDepth / 2; i++) buffer[i] = (int16_t)-i;
    // Start captured half 0; the first step sent it and captured half 1; this step sends half 1
    // and captures the refilled half 0, which the next step sends as 0, -1, -2, -3.
    ASSERT_TRUE(mivo_hal_sai_test_step());
    EXPECT_EQ(mivo_hal_sai_test_take_sent(), half(1));
    ASSERT_TRUE(mivo_hal_sai_test_step());
    EXPECT_EQ(mivo_hal_sai_test_take_sent(), half(0));
}

TEST_F(SaiHostTest, HalfCapturedAtItsStartIsWhatPlays) {
    mivo_hal_sai_start();
    ASSERT_TRUE(mivo_hal_sai_test_step());
    mivo_hal_sai_test_take_sent();
    // The second half began to play before this late write: it is not heard now.
    std::vector<int16_t> before = half(1);
    buffer[kDepth - 1] = 7;
    ASSERT_TRUE(mivo_hal_sai_test_step());
    EXPECT_EQ(mivo_hal_sai_test_take_sent(), before);
}

TEST_F(SaiHostTest, StopDropsTheHalfStillPlayingAndStartBeginsAtTheFront) {
    mivo_hal_sai_start();
    ASSERT_TRUE(mivo_hal_sai_test_step());
    mivo_hal_sai_stop();
    EXPECT_FALSE(mivo_hal_sai_test_step());
    EXPECT_EQ(mivo_hal_sai_test_take_sent(), half(0));
    // Only the first half, 4 samples, counts; the half the stop cut off is dropped.
    EXPECT_EQ(mivo_hal_sai_host_status().samples_sent, kDepth / 2);

    mivo_hal_sai_start();
    ASSERT_TRUE(mivo_hal_sai_test_step());
    EXPECT_EQ(mivo_hal_sai_test_take_sent(), half(0));
    // A restart begins at half 0, whose end raises the half-transfer event.
    EXPECT_EQ(events.back().event, MivoHalSaiEventHalfTransfer);
}

TEST_F(SaiHostTest, AmplifierPowerUpsAndUnpoweredSamplesAreCounted) {
    mivo_hal_sai_start();
    ASSERT_TRUE(mivo_hal_sai_test_step()); // unpowered
    mivo_hal_sai_enable_amplifier();
    mivo_hal_sai_enable_amplifier(); // already on: not a second power-up
    ASSERT_TRUE(mivo_hal_sai_test_step());
    mivo_hal_sai_disable_amplifier();
    mivo_hal_sai_enable_amplifier();

    // Of 8 samples, the 4 sent before the first enable are unpowered; power-ups are the first
    // enable and the one after the disable.
    MivoHalSaiHostStatus status = mivo_hal_sai_host_status();
    EXPECT_TRUE(status.running);
    EXPECT_TRUE(status.amplifier_on);
    EXPECT_EQ(status.amplifier_power_ups, 2U);
    EXPECT_EQ(status.samples_sent, kDepth);
    EXPECT_EQ(status.samples_sent_unpowered, kDepth / 2);

    cJSON* reply = cJSON_CreateObject();
    ASSERT_TRUE(mivo_hal_sai_control(nullptr, reply, nullptr));
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(reply, "heard")));
    EXPECT_EQ(cJSON_GetObjectItem(reply, "amplifier_power_ups")->valuedouble, 2);
    EXPECT_EQ(cJSON_GetObjectItem(reply, "samples_sent")->valuedouble, (double)kDepth);
    mivo_hal_sai_disable_amplifier();
    cJSON_Delete(reply);
    reply = cJSON_CreateObject();
    ASSERT_TRUE(mivo_hal_sai_control(nullptr, reply, nullptr));
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(reply, "heard")));
    cJSON_Delete(reply);
}

// Little-endian read of size bytes at offset at; each char goes through uint8_t so a high byte
// does not sign-extend.
uint32_t le(const std::string& bytes, size_t at, int size) {
    uint32_t value = 0;
    for(int i = 0; i < size; i++) value |= (uint32_t)(uint8_t)bytes[at + i] << (8 * i);
    return value;
}

TEST_F(SaiHostTest, EachRunIsWrittenToTheStateDirectoryAsWav) {
    test::TempDir state("sai_state_");
    host_config.state_dir = state.path().c_str();
    buffer[0] = -2; // sign and byte order show in the file
    mivo_hal_sai_start();
    ASSERT_TRUE(mivo_hal_sai_test_step());
    ASSERT_TRUE(mivo_hal_sai_test_step());
    // Complete while still running: readers may look at any time.
    std::ifstream file(state / "speaker.wav", std::ios::binary);
    std::string wav((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    mivo_hal_sai_stop();
    // Cleared so later tests write no file.
    host_config.state_dir = nullptr;

    // Two steps send all 8 samples: a 44-byte header plus 16 data bytes, so the RIFF size is 36 +
    // 16 = 52.
    ASSERT_EQ(wav.size(), 44 + kDepth * 2);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(le(wav, 4, 4), 36 + kDepth * 2);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le(wav, 20, 2), 1U); // PCM
    EXPECT_EQ(le(wav, 22, 2), 1U); // mono
    EXPECT_EQ(le(wav, 24, 4), 44100U);
    EXPECT_EQ(le(wav, 34, 2), 16U);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(le(wav, 40, 4), kDepth * 2);
    for(size_t i = 0; i < kDepth; i++) {
        // buffer[0] of -2 is stored as bytes 0xFE 0xFF and reads back as -2.
        EXPECT_EQ((int16_t)le(wav, 44 + 2 * i, 2), buffer[i]) << i;
    }
}

} // namespace
