// What the serial port contract test needs from a backend's test code besides the
// seam itself: the co-processor port wired to a peer that follows a known script.
// Every target that implements mivo_hal_serial.h links serial_contract_test.cpp
// into a test program with these.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "mivo_hal/mivo_hal_serial.h"

typedef struct {
    const uint8_t* data;
    size_t size;
} SerialContractBytes;

// The peer's script from its reset on: it answers each byte of `echo` with the same
// byte, one at a time; then sends `greeting` on its own; then answers `request`
// with `reply`. Together the bytes cover every value from 0x00 to 0xFF.
typedef struct {
    SerialContractBytes echo;
    SerialContractBytes greeting;
    SerialContractBytes request;
    SerialContractBytes reply;
} SerialContractScript;

// The port, initialised, with the peer just reset; the peer drives CTS.
MivoHalSerial* serial_contract_connect(const SerialContractScript** script);
void serial_contract_disconnect(MivoHalSerial* serial);
