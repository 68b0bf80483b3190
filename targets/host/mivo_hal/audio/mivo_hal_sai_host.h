// Host side of the serial audio output: a sink that takes the playback buffer one
// half at a time at 44.1 kHz, as the transfer engine would, and raises the half and
// complete events from simulated interrupt context. Each run from start to stop is
// written to "<state>/speaker.wav" (16-bit mono PCM) when there is a state
// directory. Tests switch to step mode, where time stands still and each step sends
// one half. Any thread; guarded by the sink's own lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include <cjson/cJSON.h>

typedef struct {
    bool running;
    bool amplifier_on;
    uint32_t amplifier_power_ups;    // off -> on transitions since the last reset
    uint64_t samples_sent;           // since the last reset
    uint64_t samples_sent_unpowered; // of those, sent while the amplifier was off
} MivoHalSaiHostStatus;

MivoHalSaiHostStatus mivo_hal_sai_host_status(void);

// Test hooks. Reset stops the output, clears the counters and the sent samples and
// leaves step mode as set.
void mivo_hal_sai_test_reset(void);
void mivo_hal_sai_test_set_step_mode(bool step_mode);
// Sends the half now playing and raises its event; false when the output is stopped.
bool mivo_hal_sai_test_step(void);
// The samples sent since the last call (or reset), in order.
std::vector<int16_t> mivo_hal_sai_test_take_sent(void);

// Board control command "speaker": reports the output and the amplifier.
void mivo_hal_sai_register_control(void);
bool mivo_hal_sai_control(const cJSON* request, cJSON* reply, void* context);
