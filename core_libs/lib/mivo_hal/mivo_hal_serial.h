// Serial ports of the board: byte-exact transfers with RTS/CTS flow control, a
// polled mode for start-up handshakes and a DMA mode for bulk frames.
// One owner thread per port drives it; the receive and transmit-complete callbacks
// run in interrupt context (on the host: a simulated interrupt) and may only post.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef struct MivoHalSerial MivoHalSerial;

typedef enum {
    // The link to the network co-processor (USART1 on the board).
    MivoHalSerialIdCoprocessor = 0,
} MivoHalSerialId;

typedef enum {
    MivoHalSerialRxEventData = 1, // a DMA reception of the requested length completed
} MivoHalSerialRxEvent;

typedef void (*MivoHalSerialRxCallback)(MivoHalSerialRxEvent event, void* context);
typedef void (*MivoHalSerialTxCompleteCallback)(void* context);

// The port of `id`; acquiring a port twice is a programming error.
MivoHalSerial* mivo_hal_serial_acquire(MivoHalSerialId id);
void mivo_hal_serial_release(MivoHalSerial* serial);

void mivo_hal_serial_init(MivoHalSerial* serial, uint32_t baud_rate);
void mivo_hal_serial_enable_flow_control(MivoHalSerial* serial);
// The CTS input level: false (low) while the other side's receiver is ready.
bool mivo_hal_serial_get_cts(MivoHalSerial* serial);

// Polled mode. Transmit returns false when the bytes did not leave within the
// time-out (with flow control on, nothing leaves while CTS is high); the receive
// pair reads one byte at a time so nothing beyond it is taken.
bool mivo_hal_serial_tx(MivoHalSerial* serial, const uint8_t* data, size_t size, uint32_t timeout_ms);
bool mivo_hal_serial_tx_wait_complete(MivoHalSerial* serial, uint32_t timeout_ms);
bool mivo_hal_serial_rx_available(MivoHalSerial* serial);
uint8_t mivo_hal_serial_rx_byte(MivoHalSerial* serial);

void mivo_hal_serial_set_rx_callback(MivoHalSerial* serial, MivoHalSerialRxCallback callback, void* context);
void mivo_hal_serial_set_tx_complete_callback(
    MivoHalSerial* serial, MivoHalSerialTxCompleteCallback callback, void* context);

// DMA mode. A transmission raises the transmit-complete callback once the last
// byte has left; flow control may hold it without limit. A reception raises the
// receive callback once exactly `size` bytes have arrived. One of each at a time;
// the buffers belong to the port until the callback.
void mivo_hal_serial_dma_enable(MivoHalSerial* serial);
void mivo_hal_serial_dma_tx(MivoHalSerial* serial, const uint8_t* data, size_t size);
void mivo_hal_serial_dma_rx(MivoHalSerial* serial, uint8_t* buffer, size_t size);
// Back to polled mode, for a new handshake after the peer was reset: transfers still
// pending are abandoned without their callbacks, and once this returns no callback
// runs any more. Nothing happens when DMA mode is off.
void mivo_hal_serial_dma_disable(MivoHalSerial* serial);
