// Inside the status lights service: the object built over a stand-in for the link,
// so tests can play the co-processor and the link status.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "intercom/intercom.h"
#include "status_lights/status_lights.h"

#define STATUS_LIGHTS_REQUEST_TIMEOUT_MS 5000U
#define STATUS_LIGHTS_SEND_TIMEOUT_MS 5000U
// A request taken by the service ends within its send; past that the service is stuck.
#define STATUS_LIGHTS_ANSWER_TIMEOUT_MS (STATUS_LIGHTS_SEND_TIMEOUT_MS + 1000U)
#define STATUS_LIGHTS_COMMAND_SIZE 6U

typedef struct {
    // Opens the channel; false when it could not be opened.
    bool (*open)(void* context);
    // Sends one command within the time-out; returns the bytes submitted.
    size_t (*send)(const uint8_t* data, size_t size, uint32_t timeout_ms, void* context);
    void* context;
} StatusLightsLink;

StatusLights* status_lights_alloc(StatusLightsLink link);
// Runs the loop until status_lights_stop (tests only; the device never stops).
void status_lights_run(StatusLights* status_lights);
void status_lights_stop(StatusLights* status_lights); // any thread
void status_lights_free(StatusLights* status_lights);

// The link status changed; any thread, never blocks.
void status_lights_on_link_status(StatusLights* status_lights, IntercomStatus status);
