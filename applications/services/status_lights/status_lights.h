// Status lights: sends light presets and the brightness to the co-processor, which
// drives the lights. Thread "StatusLightsSrv" does the sending, one request at a
// time; any other thread may call, and calls block until the command went out or
// failed, or the service stayed silent past a bound (Timeout).
#pragma once

#include <stdint.h>

#define RECORD_STATUS_LIGHTS "status_lights"

typedef struct StatusLights StatusLights;

typedef enum {
    StatusLightsPresetOff = 0,
    StatusLightsPresetStaticColor = 1,
    StatusLightsPresetFade = 2,
    StatusLightsPresetRainbowGradient = 3,
    StatusLightsPresetBlink = 4,
} StatusLightsPreset;

typedef struct {
    uint8_t b;
    uint8_t g;
    uint8_t r;
    uint8_t a;
} Color;

typedef enum {
    StatusLightsStatusOk = 0,
    StatusLightsStatusTimeout = 1,
    StatusLightsStatusError = 2,
} StatusLightsStatus;

typedef struct {
    uint8_t val; // percent, 0..100
} StatusLightsBrightness;

// A preset above Blink is a programming error (fatal check).
StatusLightsStatus status_lights_run_preset(StatusLights* status_lights, StatusLightsPreset preset, Color color);
// Never waits: the preset is sent as soon as the service can (once the link is
// up); one given this way and not sent yet is replaced, so the newest wins. For
// callers that must not be held by a silent co-processor.
void status_lights_run_preset_latest(StatusLights* status_lights, StatusLightsPreset preset, Color color);
// Values above 100 are sent, and kept, as 100.
StatusLightsStatus status_lights_set_brightness(StatusLights* status_lights, uint8_t brightness);
StatusLightsStatus status_lights_get_brightness(StatusLights* status_lights, StatusLightsBrightness* brightness);

// Service entry; never returns.
int32_t status_lights_srv(void* p);
