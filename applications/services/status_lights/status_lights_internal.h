// Inside the status lights service: the object built over a link, so tests can
// play the co-processor and the link status with the link fake.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "intercom/intercom_link.h"
#include "status_lights/status_lights.h"

#define STATUS_LIGHTS_REQUEST_TIMEOUT_MS 5000U
#define STATUS_LIGHTS_SEND_TIMEOUT_MS 5000U
// A request taken by the service ends within its send; past that the service is stuck.
#define STATUS_LIGHTS_ANSWER_TIMEOUT_MS (STATUS_LIGHTS_SEND_TIMEOUT_MS + 1000U)
#define STATUS_LIGHTS_COMMAND_SIZE 6U

// Opens its channel on `link` once the link is up; the link outlives the service.
StatusLights* status_lights_alloc(IntercomLink* link);
// Hears the link status, then runs the loop until status_lights_stop (tests only;
// the device never stops).
void status_lights_run(StatusLights* status_lights);
void status_lights_stop(StatusLights* status_lights); // any thread
void status_lights_free(StatusLights* status_lights);
