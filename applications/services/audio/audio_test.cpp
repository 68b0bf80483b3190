// The audio service over the simulated output in step mode (one step sends one
// half-buffer) with sound files on a test card, on the manual clock.
#include "audio/audio_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_cli.h"
#include "cli/cli_test_harness.h"
#include "mivo_hal/audio/mivo_hal_sai_host.h"
#include "test_support/log_capture.h"
#include "test_support/service_harness.h"
#include "test_support/test_card.h"

namespace {

constexpr size_t kHalf = AUDIO_HALF_SAMPLES;
constexpr const char* kSettingsFile = "/ext/apps_data/audio/audio.json";

std::vector<int16_t> constant(size_t count, int16_t value) {
    return std::vector<int16_t>(count, value);
}

// A recognisable, never-silent pattern, so a shifted or lost sample shows.
std::vector<int16_t> pattern(size_t count) {
    std::vector<int16_t> samples(count);
    // Values run from 1000 to 20999, are never 0, and repeat only every 20000 samples, so a
    // shifted or lost sample differs.
    for(size_t i = 0; i < count; i++) samples[i] = (int16_t)(1000 + (i * 37) % 20000);
    return samples;
}

// Polls every 200 µs of real time and gives up after 5 s; used where the service acts on its own
// thread.
template <typename Predicate> bool poll(Predicate done) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while(!done()) {
        if(std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

class AudioTest : public testing::Test {
protected:
    void SetUp() override {
        // Step mode is set before the reset; each test then decides when every half is sent.
        mivo_hal_sai_test_set_step_mode(true);
        mivo_hal_sai_test_reset();
        // Captures from trace level, so that messages such as "sound finished" can be checked.
        log.emplace(MivoLogLevelTrace);
    }
    void TearDown() override {
        // Stops the loop first, so the service thread runs its teardown (record destroy,
        // audio_free) before the output is reset.
        if(harness.running()) {
            audio_stop_service(audio);
            harness.join();
        }
        mivo_hal_sai_test_reset();
    }

    void start() {
        // The service body runs on the harness thread: allocate, subscribe, create the record,
        // then ready(), so tests call the API only once the record exists. After the loop stops,
        // it tears down in reverse order.
        ASSERT_TRUE(harness.start("AudioSrv", "audio", 4096, [this] {
            audio = audio_alloc();
            subscription = mivo_pubsub_subscribe(audio_get_pubsub(audio), on_event, this);
            mivo_record_create(RECORD_AUDIO, audio);
            harness.ready();
            audio_run(audio);
            mivo_record_destroy(RECORD_AUDIO);
            mivo_pubsub_unsubscribe(audio_get_pubsub(audio), subscription);
            audio_free(audio);
        }));
    }

    static void on_event(const void* message, void* context) {
        if(((const AudioEvent*)message)->type == AudioEventVolumeUpdate) {
            static_cast<AudioTest*>(context)->volume_events++;
        }
    }

    // Writes samples in host byte order; extra_bytes appends 0x7f bytes, for example 1 to give a
    // file of odd length.
    void write_sound(const std::string& path, const std::vector<int16_t>& samples, size_t extra_bytes = 0) {
        std::string bytes((const char*)samples.data(), samples.size() * 2);
        bytes.append(extra_bytes, '\x7f');
        card.write(path, bytes);
    }

    // Holds the output and lets the amplifier's start-up delay pass.
    void enable_and_settle() {
        audio_enable(audio);
        // Advancing the manual clock by the delay fires on_play_holdoff on the service thread.
        ASSERT_TRUE(harness.advance(AUDIO_PLAY_HOLDOFF_MS));
        ASSERT_TRUE(harness.settle());
    }

    // One half sent and its event handled by the service. False once the output stopped.
    bool step() {
        // The counter is read before stepping and awaited after it, so the step's event has been
        // fully handled on return.
        uint32_t handled = audio_buffer_events_handled(audio);
        if(!mivo_hal_sai_test_step()) return false;
        EXPECT_TRUE(poll([&] { return audio_buffer_events_handled(audio) > handled; }));
        return true;
    }

    // Steps until the output stops (bounded); everything sent meanwhile.
    std::vector<int16_t> play_out() {
        // At most 100 steps, ending early once step reports that the output stopped.
        for(int i = 0; i < 100 && step();) i++;
        return mivo_hal_sai_test_take_sent();
    }

    bool running() {
        return mivo_hal_sai_host_status().running;
    }

    test::TestCard card;
    test::ServiceHarness harness;
    std::optional<test::LogCapture> log;
    Audio* audio = nullptr;
    MivoPubSubSubscription* subscription = nullptr;
    std::atomic<int> volume_events{0};
};

TEST_F(AudioTest, EverySampleOfATenThousandByteFileReachesTheSink) {
    // Fault: the output stopped at the event that found the end, cutting the
    // region that had just begun to play (samples 4096-4999 were never heard).
    std::vector<int16_t> samples = pattern(5000);
    write_sound("/ext/s.snd", samples);
    start();
    enable_and_settle();
    ASSERT_TRUE(audio_play_file(audio, "/ext/s.snd"));

    // Halves sent: samples 0-2047, then 2048-4095, then 4096-4999 followed by 1144 zeros.
    std::vector<int16_t> sent = play_out();
    EXPECT_FALSE(running());
    ASSERT_EQ(sent.size(), 3 * kHalf) << "whole buffer, then the half holding the last 904 samples";
    // After the 45-sample fade-in the file comes through untouched, then silence.
    EXPECT_TRUE(std::equal(samples.begin() + 45, samples.end(), sent.begin() + 45));
    EXPECT_TRUE(std::all_of(sent.begin() + 5000, sent.end(), [](int16_t s) { return s == 0; }));
    EXPECT_TRUE(log->contains("sound finished"));
    EXPECT_FALSE(log->contains("underrun"));
}

// The first 45 samples have gain fade/4410 with fade 0, 100, …, 4400; sample 1 is 10000 × 100 /
// 4410 = 226.8, rounded to 227.
TEST_F(AudioTest, SoundFadesInOverItsFirst45Samples) {
    write_sound("/ext/s.snd", constant(3000, 10000));
    start();
    enable_and_settle();
    ASSERT_TRUE(audio_play_file(audio, "/ext/s.snd"));
    std::vector<int16_t> sent = play_out();
    ASSERT_GE(sent.size(), 100U);
    EXPECT_EQ(sent[0], 0);
    EXPECT_EQ(sent[1], 227);   // 10000 * 100 / 4410
    EXPECT_EQ(sent[44], 9977); // 10000 * 4400 / 4410
    EXPECT_EQ(sent[45], 10000);
    EXPECT_TRUE(std::is_sorted(sent.begin(), sent.begin() + 46));
    EXPECT_TRUE(std::all_of(sent.begin() + 45, sent.begin() + 3000, [](int16_t s) { return s == 10000; }));
}

TEST_F(AudioTest, FadeOutIsHeardBeforeTheQueuedSoundStarts) {
    // Fault: the old sound stopped, and the new one started, at the event where
    // the faded region began to play, so the fade was never heard.
    write_sound("/ext/long.snd", constant(20000, 10000));
    write_sound("/ext/next.snd", constant(3000, -5000));
    start();
    enable_and_settle();
    ASSERT_TRUE(audio_play_file(audio, "/ext/long.snd"));
    // One half is sent first, so the fade-out starts from full gain in the middle of the sound.
    ASSERT_TRUE(step());
    ASSERT_TRUE(audio_play_file(audio, "/ext/next.snd")) << "queued behind the fade-out";
    ASSERT_TRUE(running());
    // Ping is refilled before the request. Pong, full since the load, is then refilled with the
    // fade while Ping plays. Ping is silenced as the output drains. The faded Pong plays, and the
    // next sound starts.
    std::vector<int16_t> sent = play_out();

    // Sent: the first half (before the request), two more full halves filled
    // before the fade, the faded half, then the next sound from its beginning.
    ASSERT_GE(sent.size(), 5 * kHalf);
    const int16_t* fade = sent.data() + 3 * kHalf;
    EXPECT_TRUE(std::all_of(sent.begin() + 45, sent.begin() + 3 * kHalf, [](int16_t s) { return s == 10000; }));
    EXPECT_EQ(fade[0], 10000);
    EXPECT_EQ(fade[440], 23); // 10000 * 10 / 4410
    // Stepping down by 10 from 4410, the samples fall strictly over samples 0-441 and are 0 from
    // 441 on.
    for(size_t i = 1; i <= 441; i++) EXPECT_LT(fade[i], fade[i - 1]) << i;
    EXPECT_TRUE(std::all_of(fade + 441, fade + kHalf, [](int16_t s) { return s == 0; }));
    const int16_t* next = sent.data() + 4 * kHalf;
    EXPECT_EQ(next[0], 0) << "the next sound fades in from silence";
    EXPECT_EQ(next[45], -5000);
    // One power-up only: the amplifier stays on across the change from one sound to the next.
    EXPECT_EQ(mivo_hal_sai_host_status().amplifier_power_ups, 1U);
}

TEST_F(AudioTest, VolumeScalesEverySampleAfterTheFadeIn) {
    struct Case {
        float volume;
        int16_t in;
        int16_t out;
    };
    // Halves round away from zero.
    const Case cases[] = {{0.5f, 10000, 5000}, {0.5f, 3, 2}, {0.5f, -3, -2}, {0.0f, 10000, 0}, {0.25f, -32768, -8192}};
    start();
    enable_and_settle();
    for(const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "volume " << c.volume << " sample " << c.in);
        // 1000 samples fit in the first load. After Ping is sent, the read finds nothing and Pong
        // is silenced; the output stops once Pong is sent, giving two halves.
        write_sound("/ext/s.snd", constant(1000, c.in));
        audio_set_volume(audio, c.volume);
        ASSERT_TRUE(audio_play_file(audio, "/ext/s.snd"));
        // Silent or not, the output runs.
        EXPECT_TRUE(running());
        std::vector<int16_t> sent = play_out();
        ASSERT_EQ(sent.size(), 2 * kHalf);
        EXPECT_TRUE(std::all_of(sent.begin() + 45, sent.begin() + 1000, [&](int16_t s) { return s == c.out; }));
    }
}

TEST_F(AudioTest, PlayDuringTheStartUpDelayStartsWhenItEnds) {
    write_sound("/ext/s.snd", constant(3000, 100));
    start();
    // No clock advance, so the start-up delay is still running and the play below only queues,
    // answering true.
    audio_enable(audio);
    EXPECT_TRUE(mivo_hal_sai_host_status().amplifier_on);
    ASSERT_TRUE(audio_play_file(audio, "/ext/s.snd"));
    EXPECT_FALSE(running());
    // At 99 ms the timer has not fired; the final 1 ms fires it.
    ASSERT_TRUE(harness.advance(AUDIO_PLAY_HOLDOFF_MS - 1));
    ASSERT_TRUE(harness.settle());
    EXPECT_FALSE(running());
    ASSERT_TRUE(harness.advance(1));
    EXPECT_TRUE(poll([&] { return running(); }));
}

// Stop during the start-up delay clears the queued path, so nothing starts when the timer fires,
// while the holder keeps the amplifier on.
TEST_F(AudioTest, StopForgetsTheQueuedSound) {
    write_sound("/ext/s.snd", constant(3000, 100));
    start();
    audio_enable(audio);
    ASSERT_TRUE(audio_play_file(audio, "/ext/s.snd"));
    audio_stop(audio);
    ASSERT_TRUE(harness.advance(AUDIO_PLAY_HOLDOFF_MS));
    ASSERT_TRUE(harness.settle());
    audio_get_volume(audio); // the holdoff has been handled once this answers
    EXPECT_FALSE(running());
    EXPECT_TRUE(mivo_hal_sai_host_status().amplifier_on) << "the holder still holds it";
}

TEST_F(AudioTest, AmplifierStaysOnWhileAnyHolderOrSoundRemains) {
    // Fault: a disable powered the amplifier off although another user still held
    // it, so that user's later sounds played unpowered.
    write_sound("/ext/s.snd", constant(3000, 100));
    start();
    enable_and_settle();
    audio_enable(audio); // a second user
    // The missing file makes load_queued_file call amplifier_off_if_unused, which leaves the
    // amplifier on for the two holders.
    EXPECT_FALSE(audio_play_file(audio, "/ext/missing.snd"));
    audio_disable(audio);
    EXPECT_TRUE(mivo_hal_sai_host_status().amplifier_on);

    ASSERT_TRUE(audio_play_file(audio, "/ext/s.snd"));
    ASSERT_TRUE(step());
    // Holders drop to 0, but sai_running keeps the amplifier on until end_sound powers it off
    // after the last half.
    audio_disable(audio); // the last holder lets go while the sound plays
    EXPECT_TRUE(mivo_hal_sai_host_status().amplifier_on);
    play_out();
    MivoHalSaiHostStatus status = mivo_hal_sai_host_status();
    EXPECT_FALSE(status.amplifier_on) << "off once the sound has ended";
    EXPECT_EQ(status.samples_sent_unpowered, 0U);
    EXPECT_EQ(status.amplifier_power_ups, 1U);
}

TEST_F(AudioTest, FilesWithoutSamplesAreRefused) {
    write_sound("/ext/empty.snd", {});
    // The empty and 1-byte files open but hold no whole sample; the third path does not exist.
    write_sound("/ext/odd.snd", {}, 1);
    start();
    enable_and_settle();
    for(const char* path : {"/ext/empty.snd", "/ext/odd.snd", "/ext/missing.snd"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(audio_play_file(audio, path));
        EXPECT_FALSE(running());
    }
    EXPECT_TRUE(log->contains("Failed to open file: /ext/missing.snd"));
    EXPECT_TRUE(log->contains("Failed to load file data: /ext/empty.snd"));
}

TEST_F(AudioTest, VolumeIsRoundedSavedAndAnnouncedOnce) {
    start();
    EXPECT_EQ(audio_get_volume(audio), 1.0f);
    // Reading the volume at start leaves the default written back, before any set.
    EXPECT_EQ(test::compact_json(card.read(kSettingsFile)), R"({"volume":1})") << "the default is written back";
    audio_set_volume(audio, 0.333f);
    EXPECT_EQ(audio_get_volume(audio), 0.33f);
    // One set-volume gives one event; get-volume publishes nothing.
    EXPECT_EQ(volume_events.load(), 1);
    EXPECT_EQ(test::compact_json(card.read(kSettingsFile)), R"({"volume":0.33})");
    audio_set_volume(audio, 0.005f); // a half rounds up
    EXPECT_EQ(audio_get_volume(audio), 0.01f);
}

TEST_F(AudioTest, SavedVolumeIsReadAtStart) {
    struct Case {
        const char* file;
        float volume;
    };
    // Out-of-range values are clamped (7 becomes 1, -1 becomes 0), and unreadable content falls
    // back to the default 1.
    const Case cases[] = {
        {R"({"volume": 0.25})", 0.25f},
        {R"({"volume": 7})", 1.0f},
        {R"({"volume": -1})", 0.0f},
        {"garbage", 1.0f},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.file);
        card.write(kSettingsFile, c.file);
        // Each case needs a fresh service, since the volume is read only in audio_alloc.
        start();
        EXPECT_EQ(audio_get_volume(audio), c.volume);
        audio_stop_service(audio);
        harness.join();
    }
}

TEST_F(AudioTest, PlayWithoutAHolderIsAFatalCheck) {
    write_sound("/ext/s.snd", constant(100, 1));
    // start runs inside the death-test child, so the crash message is matched there.
    EXPECT_DEATH(
        {
            start();
            audio_play_file(audio, "/ext/s.snd");
        },
        "Call audio_enable\\(\\) before audio_play_file\\(\\)");
}

class AudioCliTest : public AudioTest {
protected:
    void SetUp() override {
        AudioTest::SetUp();
        start();
        registry = cli_registry_alloc();
        // Only the audio command is registered, and the first prompt is consumed before each test.
        cli_registry_add_command(registry, "audio", CliCommandFlagDefault, cli_command_audio, nullptr);
        term.emplace(registry);
        term->read_until("\r\n>: ");
    }
    void TearDown() override {
        term.reset();
        cli_registry_free(registry);
        AudioTest::TearDown();
    }
    // Returns the text between the echoed line and the next prompt: it skips past the first CRLF
    // and drops the 5-character "\r\n>: " prompt. Output too short to hold both is reported in its
    // place.
    std::string run(const std::string& line) {
        term->send(line + "\r");
        std::string out = term->read_until("\r\n>: ");
        size_t start = out.find("\r\n");
        if(start == std::string::npos || out.size() < start + 7) return "<no prompt: " + out + ">";
        return out.substr(start + 2, out.size() - start - 2 - 5);
    }

    CliRegistry* registry = nullptr;
    std::optional<cli_test::ShellHarness> term;
};

TEST_F(AudioCliTest, StartPlaysTheFileAndLetsGoOfTheOutput) {
    write_sound("/ext/s.snd", constant(3000, 100));
    // Only the storage check runs here, so the audio record is not opened.
    EXPECT_EQ(run("audio start /ext/missing.snd"), "File /ext/missing.snd does not exist\r\n");
    // Played once the start-up delay has passed; the command has returned by then.
    EXPECT_EQ(run("audio start /ext/s.snd"), "");
    ASSERT_TRUE(harness.advance(AUDIO_PLAY_HOLDOFF_MS));
    ASSERT_TRUE(poll([&] { return running(); }));
    play_out();
    // The command's disable has already run, so the amplifier turns off once the sound ends.
    EXPECT_FALSE(mivo_hal_sai_host_status().amplifier_on) << "the command held the output only while asking";
}

TEST_F(AudioCliTest, StopFadesOutAndOtherWordsPrintTheUsage) {
    write_sound("/ext/s.snd", constant(20000, 100));
    enable_and_settle();
    ASSERT_TRUE(audio_play_file(audio, "/ext/s.snd"));
    // Stop starts a 441-sample fade-out, so the output drains well before the 20000-sample file
    // ends.
    EXPECT_EQ(run("audio stop"), "");
    std::vector<int16_t> sent = play_out();
    EXPECT_LT(sent.size(), 20000U) << "stopped before the end of the file";
    // An unknown word prints the error line and then the usage.
    EXPECT_EQ(run("audio play /ext/s.snd"), "Invalid command play\r\nUsage:\r\naudio start <path>\r\naudio stop\r\n");
    EXPECT_EQ(run("audio"), "Usage:\r\naudio start <path>\r\naudio stop\r\n");
}

} // namespace
