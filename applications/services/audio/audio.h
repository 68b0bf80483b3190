// Audio service: plays ".snd" files (raw signed 16-bit little-endian mono samples
// at 44.1 kHz) through the loudspeaker, one at a time, and keeps the output volume
// in "/data/audio.json". Thread "AudioSrv" owns all state; any other thread may
// call, never an interrupt. Play, get-volume, enable and disable wait for the
// service; stop and set-volume return at once.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "mivo/core/pubsub.h"

#define RECORD_AUDIO "audio"

typedef struct Audio Audio;

typedef enum {
    AudioEventVolumeUpdate = 0,
} AudioEventType;

typedef struct {
    AudioEventType type;
} AudioEvent;

#ifdef __cplusplus
extern "C" {
#endif

// True when the file started, or when it waits behind a sound fading out or the
// amplifier's start-up delay; false when it cannot be opened or holds no sample.
// The caller must hold the output enabled (fatal check otherwise).
bool audio_play_file(Audio* audio, const char* file_name);
// Fades out the sound playing and forgets any queued one.
void audio_stop(Audio* audio);
// 0.0 to 1.0 (fatal check otherwise), kept to two decimals.
void audio_set_volume(Audio* audio, float volume);
float audio_get_volume(Audio* audio);
// The amplifier is powered from the first enable until no holder remains and
// nothing plays. Each enable is matched by one disable.
void audio_enable(Audio* audio);
void audio_disable(Audio* audio);
// Carries AudioEvent, published on the service thread after each volume change.
MivoPubSub* audio_get_pubsub(Audio* audio);

// Service entry (thread "AudioSrv"); never returns.
int32_t audio_srv(void* p);

#ifdef __cplusplus
}
#endif
