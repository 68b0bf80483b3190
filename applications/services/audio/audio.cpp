/*
 * Plays raw 16-bit sample files through a ping-pong output buffer, with volume, fade-in, fade-out
 * and an amplifier start-up delay, all on one service thread. Each public call becomes an
 * AudioMessage on a queue, and the event loop hands it to handle_message. Calls that wait carry a
 * MivoRequest and block until the answer is written. The output interrupt only raises a custom
 * event for each half it sends. on_buffer_events then either refills that half through fill_region
 * and audio_apply_gain, or counts down stop_after_events so the last audible half plays before
 * end_sound stops the output and load_queued_file starts any sound waiting. The amplifier is
 * powered from the first enable until no holder, sound or start-up delay remains.
 */
#include "audio/audio_internal.h"

#include <math.h>
#include <string.h>

#include "mivo/core/core.h"
#include "mivo_hal/mivo_hal_sai.h"
#include "storage/json_config.h"
#include "storage/storage.h"

#define TAG "Audio"

namespace {

// At most 8 messages wait; post blocks the sender until a slot frees.
constexpr uint32_t kMessageQueueSize = 8;
constexpr float kVolumeDefault = 1.0f;

typedef enum {
    AudioMessageTypePlayFile = 0,
    AudioMessageTypeStop = 1,
    AudioMessageTypeSetVolume = 2,
    AudioMessageTypeGetVolume = 3,
    AudioMessageTypeEnable = 4,
    AudioMessageTypeDisable = 5,
} AudioMessageType;

// Bit masks: a set of pending buffer events is itself an AudioBufferIndex.
typedef enum {
    AudioBufferIndexPing = 1,
    AudioBufferIndexPong = 2,
    AudioBufferIndexBoth = 3,
} AudioBufferIndex;

// Which union member is used depends on type: file_name for PlayFile, set_volume for SetVolume,
// get_volume for GetVolume, and none for the other types.
typedef struct {
    AudioMessageType type;
    MivoRequest* request; // null for requests that do not wait
    bool* result;         // null when the caller wants none
    union {
        const char* file_name; // lives in the waiting caller's frame
        float set_volume;
        float* get_volume;
    };
} AudioMessage;

} // namespace

// Allocated by audio_alloc on the thread that then runs the loop; every field after the pubsub is
// touched only from that loop's callbacks.
struct Audio {
    MivoThreadId thread_id;
    MivoEventLoop* event_loop;
    MivoMessageQueue* message_queue;
    Storage* storage;
    MivoPubSub* event_pubsub;
    // Everything below belongs to the service thread, except the buffer, which the
    // output reads between start and stop: the service writes only the half that
    // has just been sent.
    File* file;
    int16_t buffer[AUDIO_BUFFER_SAMPLES];
    // Kept between 0.0 and 1.0, by clamping on load and by the check in audio_set_volume.
    float volume;
    bool sai_running;
    // Fade position, from 0 (silent) to AUDIO_FADE_MAX (full gain), carried from one fill to the
    // next.
    int32_t fade_timer;
    AudioFadeDirection fade_direction;
    // Path of the sound to start when the current one ends or the start-up delay fires; empty when
    // none waits.
    MivoString* queued_file;
    // True from the timer start in the first enable until on_play_holdoff runs; play requests
    // during that time only queue.
    bool play_holdoff_running;
    MivoEventLoopTimer* play_holdoff;
    // Outstanding audio_enable calls not yet matched by audio_disable.
    uint32_t enable_holders;
    bool amplifier_on;
    // Buffer events left until the output stops; 0 while the sound goes on. The
    // region holding a sound's last audible samples must play before the stop.
    uint32_t stop_after_events;
    uint32_t buffer_events_handled; // atomic: tests read it from their thread
};

// The gain for each sample is fade / AUDIO_FADE_MAX times the volume capped at 1, rounded to
// nearest. Fading in from 0, fade goes 0, 100, …, 4400, then 4500, which is clamped to 4410, so
// sample 45 onwards is at full level. Fading out from 4410 in steps of 10 reaches 0 at sample 441
// and silences everything after it.
void audio_apply_gain(int16_t* samples, size_t count, float volume, int32_t* fade_timer, AudioFadeDirection direction) {
    float level = volume < 1.0f ? volume : 1.0f;
    int32_t fade = *fade_timer;
    for(size_t i = 0; i < count; i++) {
        float gain = ((float)fade / (float)AUDIO_FADE_MAX) * level;
        samples[i] = (int16_t)roundf((float)samples[i] * gain);
        fade += direction == AudioFadeDirectionIn ? AUDIO_FADE_IN_STEP : -AUDIO_FADE_OUT_STEP;
        // Any value above AUDIO_FADE_MAX - 1 snaps to AUDIO_FADE_MAX, so a fade-in lands exactly
        // on full gain even when the last step overshoots.
        if(fade > AUDIO_FADE_MAX - 1) fade = AUDIO_FADE_MAX;
        if(fade < 0) fade = 0;
    }
    *fade_timer = fade;
}

namespace {

// Ping and Both start at the buffer's beginning; only Pong starts at the second half.
int16_t* region_start(Audio* audio, AudioBufferIndex index) {
    return index == AudioBufferIndexPong ? audio->buffer + AUDIO_HALF_SAMPLES : audio->buffer;
}

// Both covers the whole buffer: at load time, and when both halves were sent before one event was
// handled.
size_t region_samples(AudioBufferIndex index) {
    return index == AudioBufferIndexBoth ? AUDIO_BUFFER_SAMPLES : AUDIO_HALF_SAMPLES;
}

void fill_silence(Audio* audio, AudioBufferIndex index) {
    memset(region_start(audio, index), 0, region_samples(index) * sizeof(int16_t));
}

// Reads the next samples of the file into the region and completes it with
// silence. False when the file holds no further whole sample. The samples are
// little-endian on the card and in memory alike.
bool fill_region(Audio* audio, AudioBufferIndex index) {
    int16_t* start = region_start(audio, index);
    size_t capacity = region_samples(index);
    size_t bytes = storage_file_read(audio->file, start, capacity * sizeof(int16_t));
    // Division drops a trailing odd byte, so a 1-byte file yields 0 samples and counts as empty.
    size_t count = bytes / sizeof(int16_t);
    if(count == 0) return false;
    audio_apply_gain(start, count, audio->volume, &audio->fade_timer, audio->fade_direction);
    // Zeroes the tail after a short read, so samples from the previous pass are not played again.
    memset(start + count, 0, (capacity - count) * sizeof(int16_t));
    return true;
}

void amplifier_on(Audio* audio) {
    if(audio->amplifier_on) return;
    mivo_hal_sai_enable_amplifier();
    audio->amplifier_on = true;
}

// The amplifier stays powered while anyone holds the output, a sound plays or
// the start-up delay runs.
void amplifier_off_if_unused(Audio* audio) {
    // Holders are checked first, so a disable while a sound plays leaves the amplifier on. The
    // sound's end calls this again through load_queued_file.
    if(audio->enable_holders > 0 || audio->sai_running || audio->play_holdoff_running) return;
    if(!audio->amplifier_on) return;
    mivo_hal_sai_disable_amplifier();
    audio->amplifier_on = false;
}

void output_stop(Audio* audio) {
    if(!audio->sai_running) return;
    MIVO_LOG_T(TAG, "sai stop");
    mivo_hal_sai_stop();
    audio->sai_running = false;
}

// Starts the queued path from its beginning with a fresh fade-in, and returns whether the output
// started. Both halves are filled before mivo_hal_sai_start, so the output never begins on
// unfilled samples. The queued path is cleared on every outcome, so a file that failed is not
// retried.
bool load_queued_file(Audio* audio) {
    MIVO_LOG_D(TAG, "loading queued file");
    output_stop(audio);
    audio->fade_timer = 0;
    audio->fade_direction = AudioFadeDirectionIn;
    audio->stop_after_events = 0;
    bool started = false;
    if(!mivo_string_empty(audio->queued_file)) {
        const char* path = mivo_string_get_cstr(audio->queued_file);
        if(storage_file_is_open(audio->file)) storage_file_close(audio->file);
        if(!storage_file_open(audio->file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
            MIVO_LOG_E(TAG, "Failed to open file: %s", path);
        } else if(!fill_region(audio, AudioBufferIndexBoth)) {
            MIVO_LOG_E(TAG, "Failed to load file data: %s", path);
            storage_file_close(audio->file);
        } else {
            MIVO_LOG_T(TAG, "sai start");
            mivo_hal_sai_start();
            audio->sai_running = true;
            started = true;
        }
    }
    mivo_string_reset(audio->queued_file);
    if(!started) amplifier_off_if_unused(audio);
    return started;
}

// Called once the last audible half has been sent: it stops the output, closes the file, and moves
// on to any queued sound.
void end_sound(Audio* audio) {
    output_stop(audio);
    if(storage_file_is_open(audio->file)) storage_file_close(audio->file);
    load_queued_file(audio);
}

// Each set bit is one half sent, so Both counts as 2 events.
int events_in(uint32_t pending) {
    return __builtin_popcount(pending);
}

// Runs on the service thread with the set of halves sent since the last call. Worked example, a
// 5000-sample file: the load fills samples 0-4095. After Ping is sent, it gets samples 4096-4999.
// After Pong is sent, the read finds nothing, so Pong is silenced and stop_after_events becomes 1.
// After Ping, which holds the last 904 samples, is sent, 1 <= 1 and end_sound runs.
void on_buffer_events(uint32_t events, void* context) {
    Audio* audio = (Audio*)context;
    // Only bits 1 and 2 are acted on; any other custom event bit is dropped here.
    AudioBufferIndex pending = (AudioBufferIndex)(events & AudioBufferIndexBoth);
    if(pending == 0) return;
    if(!audio->sai_running) {
        // Sent just before a stop this thread made; nothing plays any more.
    } else if(audio->stop_after_events > 0) {
        uint32_t count = (uint32_t)events_in(pending);
        if(audio->stop_after_events <= count) {
            MIVO_LOG_D(TAG, "sound finished");
            end_sound(audio);
        } else {
            // Still waiting for the last audible region to play.
            audio->stop_after_events -= count;
            // The drained half is silenced, so it holds no old samples if it is sent again before
            // the stop.
            fill_silence(audio, pending);
        }
    } else {
        if(pending == AudioBufferIndexBoth) MIVO_LOG_W(TAG, "Possible SAI underrun");
        if(!fill_region(audio, pending)) {
            // The file ended: its last samples play now, in the other region.
            fill_silence(audio, pending);
            audio->stop_after_events = 1;
        } else if(audio->fade_direction == AudioFadeDirectionOut && audio->fade_timer == 0) {
            // The faded region plays after the one playing now; stop once it has.
            MIVO_LOG_D(TAG, "fade out finished");
            // One event is for the half playing now, the second for the faded half that follows
            // it.
            audio->stop_after_events = 2;
        }
    }
    // The release pairs with the acquire load in audio_buffer_events_handled, so a reader that
    // sees the new count also sees this event's changes.
    __atomic_fetch_add(&audio->buffer_events_handled, 1, __ATOMIC_RELEASE);
}

// Interrupt context: only raises the event on the service's loop.
void on_sai_event(MivoHalSaiEvent event, void* context) {
    Audio* audio = (Audio*)context;
    // Event n becomes bit 1 << n; on_buffer_events reads the accumulated bits as an
    // AudioBufferIndex mask.
    mivo_event_loop_set_custom_event(audio->event_loop, 1U << (uint32_t)event);
}

// Runs once the start-up delay has passed. A sound queued during it starts now; otherwise
// load_queued_file may power the amplifier off.
void on_play_holdoff(void* context) {
    Audio* audio = (Audio*)context;
    MIVO_LOG_T(TAG, "holdoff fired");
    audio->play_holdoff_running = false;
    load_queued_file(audio);
}

void save_volume(float volume) {
    // A failed write is only logged, and the value in memory stays in use.
    if(json_config_write_single_number(AUDIO_SETTINGS_PATH, "volume", volume) != JsonConfigStatusOk) {
        MIVO_LOG_E(TAG, "Failed to save the volume");
    }
}

float load_volume() {
    float volume = kVolumeDefault;
    json_config_read_single_number(AUDIO_SETTINGS_PATH, "volume", &volume, &kVolumeDefault);
    // The file is outside input: keep what it says within range instead of trusting it.
    if(!(volume >= 0.0f)) volume = 0.0f;
    if(volume > 1.0f) volume = 1.0f;
    return volume;
}

// Handles one request on the service thread and returns the answer that waiting callers receive.
// Play never cuts a sound: while one runs, it records the path and starts the fade-out, and the
// new sound starts from end_sound.
bool handle_message(Audio* audio, const AudioMessage* message) {
    switch(message->type) {
    case AudioMessageTypePlayFile:
        // Recorded before the holder check; a later play replaces an earlier queued path.
        mivo_string_set_str(audio->queued_file, message->file_name);
        if(audio->enable_holders == 0) mivo_crash("Call audio_enable() before audio_play_file()");
        if(audio->sai_running) {
            audio->fade_direction = AudioFadeDirectionOut;
            return true;
        }
        if(audio->play_holdoff_running) return true;
        return load_queued_file(audio);
    case AudioMessageTypeStop:
        // With the queue cleared, end_sound after the fade finds nothing to start.
        if(audio->sai_running) audio->fade_direction = AudioFadeDirectionOut;
        mivo_string_reset(audio->queued_file);
        return true;
    case AudioMessageTypeSetVolume:
        // The value is already rounded by audio_set_volume. It applies from the next filled half;
        // samples already in the buffer keep their gain.
        audio->volume = message->set_volume;
        save_volume(audio->volume);
        {
            AudioEvent event = {AudioEventVolumeUpdate};
            mivo_pubsub_publish(audio->event_pubsub, &event);
        }
        return true;
    case AudioMessageTypeGetVolume:
        mivo_check(message->get_volume != nullptr);
        *message->get_volume = audio->volume;
        return true;
    case AudioMessageTypeEnable:
        audio->enable_holders++;
        // Only a power-up starts the delay. An enable while the amplifier is already on, for
        // example during a sound, just adds a holder.
        if(!audio->amplifier_on) {
            amplifier_on(audio);
            mivo_event_loop_timer_start(audio->play_holdoff, AUDIO_PLAY_HOLDOFF_MS);
            audio->play_holdoff_running = true;
        }
        return true;
    case AudioMessageTypeDisable:
        // An unmatched disable leaves the count at 0 instead of wrapping it.
        if(audio->enable_holders == 0) {
            MIVO_LOG_E(TAG, "Disable without an enable");
            return false;
        }
        audio->enable_holders--;
        amplifier_off_if_unused(audio);
        return true;
    }
    mivo_crash("Invalid message type");
}

void on_message(void* object, void* context) {
    Audio* audio = (Audio*)context;
    AudioMessage message;
    // Wait 0: the loop calls this when the queue has data.
    if(mivo_message_queue_get((MivoMessageQueue*)object, &message, 0) != MivoStatusOk) return;
    // A waiting caller that gave up owns its answer storage again.
    if(message.request && !mivo_request_take(message.request)) return;
    bool result = handle_message(audio, &message);
    // Both pointers are null for stop and set-volume, which post without waiting.
    if(message.result) *message.result = result;
    if(message.request) mivo_request_complete(message.request);
}

void post(Audio* audio, const AudioMessage* message) {
    mivo_check(mivo_message_queue_put(audio->message_queue, message, MivoWaitForever) == MivoStatusOk);
}

// The message is a copy: the answer's address must not outlive this frame.
bool post_and_wait(Audio* audio, AudioMessage message) {
    bool result = false;
    message.result = &result;
    message.request = mivo_request_alloc(audio->thread_id);
    if(mivo_request_post_and_wait(message.request, audio->message_queue, &message, AUDIO_REQUEST_TIMEOUT_MS) !=
        MivoStatusOk) {
        MIVO_LOG_E(TAG, "Request %d got no answer", (int)message.type);
        return false;
    }
    return result;
}

} // namespace

Audio* audio_alloc(void) {
    Audio* audio = (Audio*)mivo_malloc(sizeof(Audio));
    // Zeroing leaves every flag false and every count 0, and starts fade_timer at 0, before the
    // fields below are set.
    memset(audio, 0, sizeof(Audio));
    audio->thread_id = mivo_thread_get_current_id();
    audio->event_loop = mivo_event_loop_alloc();
    audio->message_queue = mivo_message_queue_alloc(kMessageQueueSize, sizeof(AudioMessage));
    audio->storage = (Storage*)mivo_record_open(RECORD_STORAGE);
    audio->file = storage_file_alloc(audio->storage);
    // Read only here; later changes come only through set-volume.
    audio->volume = load_volume();
    mivo_event_loop_subscribe_message_queue(
        audio->event_loop, audio->message_queue, MivoEventLoopEventIn, on_message, audio);
    mivo_event_loop_set_custom_event_callback(audio->event_loop, on_buffer_events, audio);
    // The output reads straight from this buffer; from now on, only the half just sent may be
    // rewritten.
    mivo_hal_sai_set_buffer(audio->buffer, AUDIO_BUFFER_SAMPLES);
    mivo_hal_sai_set_callback(on_sai_event, audio);
    audio->event_pubsub = mivo_pubsub_alloc();
    audio->queued_file = mivo_string_alloc();
    audio->play_holdoff =
        mivo_event_loop_timer_alloc(audio->event_loop, on_play_holdoff, MivoEventLoopTimerTypeOnce, audio);
    audio->fade_direction = AudioFadeDirectionIn;
    return audio;
}

void audio_run(Audio* audio) {
    mivo_event_loop_run(audio->event_loop);
}

void audio_stop_service(Audio* audio) {
    mivo_event_loop_stop(audio->event_loop);
}

// The output and its callback are shut down before the buffer and loop they use are freed. The
// queue is unsubscribed before it is drained, so on_message cannot take the same messages.
void audio_free(Audio* audio) {
    output_stop(audio);
    if(audio->amplifier_on) mivo_hal_sai_disable_amplifier();
    mivo_hal_sai_set_callback(nullptr, nullptr);
    if(storage_file_is_open(audio->file)) storage_file_close(audio->file);
    storage_file_free(audio->file);
    mivo_record_close(RECORD_STORAGE);
    mivo_event_loop_timer_free(audio->play_holdoff);
    mivo_event_loop_unsubscribe(audio->event_loop, audio->message_queue);
    // Requests still queued: let their callers go.
    AudioMessage message;
    while(mivo_message_queue_get(audio->message_queue, &message, 0) == MivoStatusOk) {
        // Completing without handling releases waiting callers with their result still false.
        if(message.request && mivo_request_take(message.request)) mivo_request_complete(message.request);
    }
    mivo_message_queue_free(audio->message_queue);
    mivo_event_loop_free(audio->event_loop);
    mivo_pubsub_free(audio->event_pubsub);
    mivo_string_free(audio->queued_file);
    mivo_free(audio);
}

uint32_t audio_buffer_events_handled(Audio* audio) {
    return __atomic_load_n(&audio->buffer_events_handled, __ATOMIC_ACQUIRE);
}

bool audio_play_file(Audio* audio, const char* file_name) {
    mivo_check(audio != nullptr && file_name != nullptr);
    AudioMessage message = {};
    message.type = AudioMessageTypePlayFile;
    message.file_name = file_name;
    return post_and_wait(audio, message);
}

void audio_stop(Audio* audio) {
    mivo_check(audio != nullptr);
    AudioMessage message = {};
    message.type = AudioMessageTypeStop;
    post(audio, &message);
}

void audio_set_volume(Audio* audio, float volume) {
    mivo_check(audio != nullptr);
    mivo_check(volume >= 0.0f && volume <= 1.0f);
    AudioMessage message = {};
    message.type = AudioMessageTypeSetVolume;
    // Two decimals: 0.333 gives 33.3, rounded to 33, which is 0.33.
    message.set_volume = roundf(volume * 100.0f) / 100.0f;
    post(audio, &message);
}

float audio_get_volume(Audio* audio) {
    mivo_check(audio != nullptr);
    float volume = 0.0f;
    AudioMessage message = {};
    message.type = AudioMessageTypeGetVolume;
    message.get_volume = &volume;
    // On a timeout, the 0.0 set above is returned.
    post_and_wait(audio, message);
    return volume;
}

void audio_enable(Audio* audio) {
    mivo_check(audio != nullptr);
    AudioMessage message = {};
    message.type = AudioMessageTypeEnable;
    post_and_wait(audio, message);
}

void audio_disable(Audio* audio) {
    mivo_check(audio != nullptr);
    AudioMessage message = {};
    message.type = AudioMessageTypeDisable;
    post_and_wait(audio, message);
}

MivoPubSub* audio_get_pubsub(Audio* audio) {
    mivo_check(audio != nullptr);
    return audio->event_pubsub;
}

int32_t audio_srv(void* p) {
    (void)p;
    Audio* audio = audio_alloc();
    // The record is created only after allocation, so openers never see a half-built service;
    // audio_run returns only when the loop stops.
    mivo_record_create(RECORD_AUDIO, audio);
    audio_run(audio);
    return 0;
}
