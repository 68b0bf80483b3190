// The timer's couplings to the world outside the front display: the smart-home
// switch of the Matter service and the status lights. Both run on the timer's
// service thread, follow its event channel and never wait there: what they want
// of the switch or the lights is handed on, the newest value winning.
#pragma once

#include "matter/matter.h"
#include "status_lights/status_lights.h"
#include "tovi_timer/tovi_timer_internal.h"

typedef struct ToviTimerSmartHome ToviTimerSmartHome;
typedef struct ToviTimerStatusLight ToviTimerStatusLight;

// What `event` asks of the switch in the run as it is now: On, Off, or Unknown
// for nothing. Whether the run lets events touch the switch is the caller's check.
MatterSwitchState tovi_timer_smart_home_switch_for_event(const ToviTimer* timer, const ToviTimerEvent* event);
// What `event` asks of the status lights; false for nothing.
bool tovi_timer_status_light_for_event(
    const ToviTimer* timer, const ToviTimerEvent* event, StatusLightsPreset* preset, Color* color);

// On the timer's thread, before the stored run is restored. The switch's setter
// runs on a thread of its own, so a silent co-processor holds only that thread.
ToviTimerSmartHome* tovi_timer_smart_home_attach(ToviTimer* timer, Matter* matter);
// Ends the subscriptions and the setter (tests; the device never detaches).
void tovi_timer_smart_home_detach(ToviTimerSmartHome* smart_home);

ToviTimerStatusLight* tovi_timer_status_light_attach(ToviTimer* timer, StatusLights* status_lights);
void tovi_timer_status_light_detach(ToviTimerStatusLight* status_light);
