// Inside the audio service: its parts for tests and the benchmark.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "audio/audio.h"

#define AUDIO_BUFFER_SAMPLES 4096U
#define AUDIO_HALF_SAMPLES (AUDIO_BUFFER_SAMPLES / 2)
#define AUDIO_FADE_MAX 4410
#define AUDIO_FADE_IN_STEP 100
#define AUDIO_FADE_OUT_STEP 10
#define AUDIO_PLAY_HOLDOFF_MS 100U
#define AUDIO_SETTINGS_PATH "/data/audio.json"
// A request the service took ends within a few storage operations.
#define AUDIO_REQUEST_TIMEOUT_MS 30000U

typedef enum {
    AudioFadeDirectionIn = 0,
    AudioFadeDirectionOut = 1,
} AudioFadeDirection;

// Opens "storage" and reads the volume; sets up the output on the calling thread,
// which then runs the loop.
Audio* audio_alloc(void);
void audio_run(Audio* audio);
void audio_stop_service(Audio* audio); // any thread; tests only
void audio_free(Audio* audio);

// Buffer events the service has handled so far (any thread may read).
uint32_t audio_buffer_events_handled(Audio* audio);

// Applies volume and fade to `count` samples in place, moving *fade_timer.
void audio_apply_gain(int16_t* samples, size_t count, float volume, int32_t* fade_timer, AudioFadeDirection direction);
