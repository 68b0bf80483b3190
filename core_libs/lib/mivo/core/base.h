// Types shared by every core runtime module: status codes and time-out conventions.
// Header only; safe from any thread and from simulated interrupts.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef enum {
    MivoStatusOk = 0,
    MivoStatusError = -1,
    MivoStatusErrorTimeout = -2,
    MivoStatusErrorResource = -3,
    MivoStatusErrorParameter = -4,
    MivoStatusErrorNoMemory = -5,
    MivoStatusErrorISR = -6,
} MivoStatus;

// Time-outs are kernel ticks of one millisecond; this one blocks without limit.
#define MivoWaitForever 0xFFFFFFFFU

#define MIVO_COUNT_OF(a) (sizeof(a) / sizeof((a)[0]))
