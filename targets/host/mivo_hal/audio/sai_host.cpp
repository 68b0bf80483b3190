// Simulated serial audio output. A half is captured when it starts to play and
// counted as sent when it has played, so what a stop cuts off never reaches the
// sink, and a refill that comes too late is heard as the stale samples it left.
// In real time a pacing thread steps the output every half (2048 samples at
// 44.1 kHz are 46.4 ms); in step mode only the test does.
#include "mivo_hal/audio/mivo_hal_sai_host.h"
#include "mivo_hal/mivo_hal_sai.h"

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "mivo/core/log.h"
#include "mivo/core/port.h"
#include "mivo_hal/host_config.h"
#include "mivo_hal/host_control.h"

#define TAG "SaiHost"

namespace {

constexpr const char* kWavName = "speaker.wav";
constexpr uint32_t kWavHeaderSize = 44;

struct Sink {
    std::mutex mutex;
    std::condition_variable changed;
    int16_t* buffer = nullptr;
    size_t depth = 0;
    MivoHalSaiCallback callback = nullptr;
    void* context = nullptr;
    bool running = false;
    uint64_t run_id = 0; // tells the pacing thread a stop or restart happened
    bool step_mode = false;
    bool pacer_started = false;
    size_t position = 0;          // index of the half now playing
    std::vector<int16_t> playing; // its samples, captured when it began
    std::vector<int16_t> sent;    // for tests
    bool amplifier_on = false;
    uint32_t amplifier_power_ups = 0;
    uint64_t samples_sent = 0;
    uint64_t samples_sent_unpowered = 0;
    FILE* wav = nullptr;
    uint32_t wav_samples = 0;
};

// Never destroyed: the pacing thread may still wait on it while the program exits.
Sink& sink = *new Sink;

void put_le(uint8_t* at, uint32_t value, int bytes) {
    for(int i = 0; i < bytes; i++) at[i] = (uint8_t)(value >> (8 * i));
}

void wav_header(uint8_t header[kWavHeaderSize], uint32_t samples) {
    uint32_t data_bytes = samples * 2;
    memcpy(header, "RIFF", 4);
    put_le(header + 4, 36 + data_bytes, 4);
    memcpy(header + 8, "WAVEfmt ", 8);
    put_le(header + 16, 16, 4);
    put_le(header + 20, 1, 2); // PCM
    put_le(header + 22, 1, 2); // mono
    put_le(header + 24, MIVO_HAL_SAI_SAMPLE_RATE_HZ, 4);
    put_le(header + 28, MIVO_HAL_SAI_SAMPLE_RATE_HZ * 2, 4);
    put_le(header + 32, 2, 2);
    put_le(header + 34, 16, 2);
    memcpy(header + 36, "data", 4);
    put_le(header + 40, data_bytes, 4);
}

void wav_open_locked() {
    char path[512];
    if(!host_state_path(path, sizeof(path), kWavName)) return;
    sink.wav = fopen(path, "wb");
    sink.wav_samples = 0;
    if(!sink.wav) {
        MIVO_LOG_W(TAG, "Cannot write %s", path);
        return;
    }
    uint8_t header[kWavHeaderSize];
    wav_header(header, 0);
    fwrite(header, 1, sizeof(header), sink.wav);
    fflush(sink.wav);
}

// Appends and keeps the header's sizes current, so the file is complete at any time.
void wav_append_locked(const std::vector<int16_t>& samples) {
    if(!sink.wav) return;
    fseek(sink.wav, 0, SEEK_END);
    for(int16_t sample : samples) {
        uint8_t bytes[2];
        put_le(bytes, (uint16_t)sample, 2);
        fwrite(bytes, 1, 2, sink.wav);
    }
    sink.wav_samples += (uint32_t)samples.size();
    uint8_t header[kWavHeaderSize];
    wav_header(header, sink.wav_samples);
    fseek(sink.wav, 0, SEEK_SET);
    fwrite(header, 1, sizeof(header), sink.wav);
    fflush(sink.wav);
}

void wav_close_locked() {
    if(sink.wav) fclose(sink.wav);
    sink.wav = nullptr;
}

void capture_locked() {
    size_t half = sink.depth / 2;
    const int16_t* from = sink.buffer + sink.position * half;
    sink.playing.assign(from, from + half);
}

// The half now playing has been sent: count it, capture the next one and name
// the event to raise. False when the output is stopped.
bool step_locked(MivoHalSaiEvent* event) {
    if(!sink.running) return false;
    sink.samples_sent += sink.playing.size();
    if(!sink.amplifier_on) sink.samples_sent_unpowered += sink.playing.size();
    sink.sent.insert(sink.sent.end(), sink.playing.begin(), sink.playing.end());
    wav_append_locked(sink.playing);
    *event = sink.position == 0 ? MivoHalSaiEventHalfTransfer : MivoHalSaiEventTransferComplete;
    sink.position ^= 1;
    capture_locked();
    return true;
}

// Raised under the sink's lock, so once mivo_hal_sai_stop returns no event of the
// stopped run can still arrive. The callback only raises events, never calls back.
bool step() {
    std::lock_guard<std::mutex> lock(sink.mutex);
    MivoHalSaiEvent event = MivoHalSaiEventHalfTransfer;
    if(!step_locked(&event)) return false;
    if(sink.callback) {
        port_isr_enter("SAI_DMA");
        sink.callback(event, sink.context);
        port_isr_exit();
    }
    return true;
}

// One step per half-buffer period, counted from the start so the rate does not drift.
void pace() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(sink.mutex);
    for(;;) {
        sink.changed.wait(lock, [] { return sink.running && !sink.step_mode; });
        uint64_t run = sink.run_id;
        Clock::time_point started = Clock::now();
        uint64_t halves = 0;
        while(sink.running && !sink.step_mode && sink.run_id == run) {
            halves++;
            uint64_t due_ns = halves * (sink.depth / 2) * 1000000000ULL / MIVO_HAL_SAI_SAMPLE_RATE_HZ;
            Clock::time_point due = started + std::chrono::nanoseconds(due_ns);
            if(sink.changed.wait_until(
                   lock, due, [run] { return !sink.running || sink.step_mode || sink.run_id != run; })) {
                break;
            }
            lock.unlock();
            step();
            lock.lock();
        }
    }
}

} // namespace

void mivo_hal_sai_set_buffer(int16_t* buffer, size_t depth) {
    std::lock_guard<std::mutex> lock(sink.mutex);
    sink.buffer = buffer;
    sink.depth = depth;
}

void mivo_hal_sai_set_callback(MivoHalSaiCallback callback, void* context) {
    mivo_hal_sai_register_control();
    std::lock_guard<std::mutex> lock(sink.mutex);
    sink.callback = callback;
    sink.context = context;
}

void mivo_hal_sai_start(void) {
    std::lock_guard<std::mutex> lock(sink.mutex);
    if(!sink.buffer || sink.depth < 2) {
        MIVO_LOG_E(TAG, "Start without a buffer");
        return;
    }
    if(sink.running) wav_close_locked();
    sink.running = true;
    sink.run_id++;
    sink.position = 0;
    capture_locked();
    wav_open_locked();
    if(!sink.step_mode && !sink.pacer_started) {
        sink.pacer_started = true;
        std::thread(pace).detach();
    }
    sink.changed.notify_all();
}

void mivo_hal_sai_stop(void) {
    std::lock_guard<std::mutex> lock(sink.mutex);
    sink.running = false;
    sink.playing.clear();
    wav_close_locked();
    sink.changed.notify_all();
}

void mivo_hal_sai_enable_amplifier(void) {
    std::lock_guard<std::mutex> lock(sink.mutex);
    if(!sink.amplifier_on) sink.amplifier_power_ups++;
    sink.amplifier_on = true;
}

void mivo_hal_sai_disable_amplifier(void) {
    std::lock_guard<std::mutex> lock(sink.mutex);
    sink.amplifier_on = false;
}

MivoHalSaiHostStatus mivo_hal_sai_host_status(void) {
    std::lock_guard<std::mutex> lock(sink.mutex);
    return {sink.running, sink.amplifier_on, sink.amplifier_power_ups, sink.samples_sent, sink.samples_sent_unpowered};
}

void mivo_hal_sai_test_reset(void) {
    std::lock_guard<std::mutex> lock(sink.mutex);
    sink.running = false;
    sink.run_id++;
    sink.playing.clear();
    sink.sent.clear();
    wav_close_locked();
    sink.amplifier_on = false;
    sink.amplifier_power_ups = 0;
    sink.samples_sent = 0;
    sink.samples_sent_unpowered = 0;
    sink.changed.notify_all();
}

void mivo_hal_sai_test_set_step_mode(bool step_mode) {
    std::lock_guard<std::mutex> lock(sink.mutex);
    sink.step_mode = step_mode;
    sink.changed.notify_all();
}

bool mivo_hal_sai_test_step(void) {
    return step();
}

std::vector<int16_t> mivo_hal_sai_test_take_sent(void) {
    std::lock_guard<std::mutex> lock(sink.mutex);
    std::vector<int16_t> sent;
    sent.swap(sink.sent);
    return sent;
}

bool mivo_hal_sai_control(const cJSON*, cJSON* reply, void*) {
    MivoHalSaiHostStatus status = mivo_hal_sai_host_status();
    cJSON_AddBoolToObject(reply, "playing", status.running);
    cJSON_AddBoolToObject(reply, "amplifier", status.amplifier_on);
    cJSON_AddBoolToObject(reply, "heard", status.running && status.amplifier_on);
    cJSON_AddNumberToObject(reply, "amplifier_power_ups", status.amplifier_power_ups);
    cJSON_AddNumberToObject(reply, "samples_sent", (double)status.samples_sent);
    cJSON_AddNumberToObject(reply, "samples_sent_unpowered", (double)status.samples_sent_unpowered);
    cJSON_AddStringToObject(reply, "wav", kWavName);
    return true;
}

void mivo_hal_sai_register_control(void) {
    static std::once_flag once;
    std::call_once(once, [] {
        host_control_register("speaker", "",
            "the loudspeaker: whether the audio output runs and the amplifier is powered, samples sent; each run "
            "is written to speaker.wav in the state directory",
            mivo_hal_sai_control, nullptr);
    });
}
