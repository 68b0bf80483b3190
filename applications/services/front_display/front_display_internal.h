// Inside the front display service: the object with its platform hooks injected,
// so tests can run it on the test clock against the simulated chain.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "front_display/front_display.h"

#define FRONT_DISPLAY_TRANSITION_PERIOD_MS 16
#define FRONT_DISPLAY_FADE_STEPS 12
#define FRONT_DISPLAY_QUEUE_SIZE 8

typedef struct {
    // Whether the battery can carry the matrix; the hardware starts only then.
    bool (*battery_ready)(void* context);
    void* battery_context;
    uint32_t supply_settle_ms;   // after each switch of the supply
    uint32_t hardware_settle_ms; // after starting the chain
} FrontDisplayConfig;

// Runs on the thread that will run the service.
FrontDisplay* front_display_alloc(const FrontDisplayConfig* config);
// Switches the supply on and starts the hardware when it can run.
void front_display_start_up(FrontDisplay* display);
// Runs the loop until front_display_stop (tests only; the device never stops).
void front_display_run(FrontDisplay* display);
void front_display_stop(FrontDisplay* display); // any thread
void front_display_free(FrontDisplay* display);

// One tick of a fade: the brightness after `current` moves towards 0 (blanking) or
// towards the requested brightness `requested`, in steps of a twelfth of it and
// never past the end; *done is set, and `current` returned, once it is there.
uint8_t front_display_fade_step(uint8_t current, uint8_t requested, bool blanking, bool* done);
