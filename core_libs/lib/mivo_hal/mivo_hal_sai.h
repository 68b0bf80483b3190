// Serial audio output and the loudspeaker amplifier: a circular 16-bit mono buffer
// sent at 44.1 kHz, round and round, with an interrupt after each half. One
// implementation per target; one user, the audio service. The callback runs in
// interrupt context and may only raise events.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define MIVO_HAL_SAI_SAMPLE_RATE_HZ 44100U

typedef enum {
    MivoHalSaiEventHalfTransfer = 0,     // the first half was sent; the second plays now
    MivoHalSaiEventTransferComplete = 1, // the second half was sent; the first plays now
} MivoHalSaiEvent;

typedef void (*MivoHalSaiCallback)(MivoHalSaiEvent event, void* context);

#ifdef __cplusplus
extern "C" {
#endif

// The playback buffer, `depth` samples (an even count); it must outlive the output.
void mivo_hal_sai_set_buffer(int16_t* buffer, size_t depth);
void mivo_hal_sai_set_callback(MivoHalSaiCallback callback, void* context);
// Starts sending from the beginning of the buffer; stop drops what was not sent.
void mivo_hal_sai_start(void);
void mivo_hal_sai_stop(void);
void mivo_hal_sai_enable_amplifier(void);
void mivo_hal_sai_disable_amplifier(void);

#ifdef __cplusplus
}
#endif
