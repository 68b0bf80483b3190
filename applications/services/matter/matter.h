// Matter service: the device's representative of the smart-home stack that runs on
// the network co-processor. It initialises the co-processor's backend, keeps the
// on/off switch state the smart-home side sees, relays commissioning and its codes,
// keeps the fabric count and the last commissioning result, and resets the stack.
// Thread "MatterSrv" runs every request and frame; any other thread may call. The
// blocking calls take one at a time and give up after a bound; the others never
// block. Pubsub and switch-state subscribers run on the service thread.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "mivo/core/pubsub.h"
#include "mivo/core/state.h"

#define RECORD_MATTER "matter"

#define MATTER_QR_CODE_SIZE 256
#define MATTER_MANUAL_CODE_SIZE 27
#define MATTER_COMMISSIONING_WINDOW_S 900U

typedef struct Matter Matter;

typedef enum : uint8_t {
    MatterSwitchStateUnknown = 0, // nothing reported yet
    MatterSwitchStateOff = 1,
    MatterSwitchStateOn = 2,
} MatterSwitchState;

// The switch state the co-processor applies when it starts.
typedef enum : uint8_t {
    MatterSwitchStartupModeOff = 0,
    MatterSwitchStartupModeOn = 1,
    MatterSwitchStartupModeToggle = 2,
    MatterSwitchStartupModeLast = 3,
} MatterSwitchStartupMode;

typedef enum : uint8_t {
    MatterStatusOk = 0,
    MatterStatusTimeout = 1,
    MatterStatusFsError = 2,
    MatterStatusBadConfig = 3,
    MatterStatusUnprovisioned = 4,
} MatterStatus;

typedef enum : uint8_t {
    MatterCommissioningStatusNeverStarted = 0,
    MatterCommissioningStatusStarted = 1,
    MatterCommissioningStatusComplete = 2,
    MatterCommissioningStatusFailed = 3,
} MatterCommissioningStatus;

typedef enum : uint8_t {
    MatterCertificationTypeProduction = 0,
    MatterCertificationTypeDevelopment = 1,
    MatterCertificationTypeProvisional = 2,
    MatterCertificationTypeNone = 3,
} MatterCertificationType;

typedef enum : uint8_t {
    MatterEventTypeCommissioning = 0,
    MatterEventTypeFabricCountChanged = 1,
    MatterEventTypeWillReboot = 2,
} MatterEventType;

typedef struct {
    MatterCommissioningStatus status;
} MatterCommissioningEvent;

// Published by value; valid only during the callback.
typedef struct {
    MatterEventType type;
    union {
        MatterCommissioningEvent commissioning;
        uint32_t fabric_count;
    };
} MatterEvent;

typedef struct {
    char qr_code[MATTER_QR_CODE_SIZE];
    char manual_code[MATTER_MANUAL_CODE_SIZE];
    uint32_t window_duration_s;
} MatterCommissioningInfo;

typedef struct {
    uint32_t count;
    MatterCommissioningStatus last_status;
    int64_t last_status_at; // real-time clock, ms since 1970; 0 while nothing happened
} MatterCommissionedFabrics;

typedef struct {
    MatterCertificationType wanted; // the selection file
    MatterCertificationType actual; // what this run sends
} MatterCertificationConfig;

// What the factory reset does once the co-processor has been told.
typedef enum : uint8_t {
    // The device reboots shortly after the call returned.
    MatterFactoryResetReboot = 0,
    // Nothing more: for a caller with steps of its own to finish before it reboots.
    MatterFactoryResetNoReboot = 1,
} MatterFactoryResetMode;

// Blocking calls: each waits up to 5000 ms for its turn (else Timeout, nothing
// done), then for the service's answer.

// Ok at once when the switch already shows `state`; otherwise Ok once the change
// is sent. The switch-state cell changes when the co-processor reports it.
MatterStatus matter_set_switch_state(Matter* matter, MatterSwitchState state);
// The same; `sent` tells whether the state went to the co-processor (which then
// reports it back) or the switch already showed it.
MatterStatus matter_set_switch_state_ex(Matter* matter, MatterSwitchState state, bool* sent);
MatterStatus matter_set_switch_startup_mode(Matter* matter, MatterSwitchStartupMode mode);
// Opens the commissioning window and fills `info` with the pairing codes;
// Unprovisioned when the co-processor lacks its device credentials.
MatterStatus matter_enable_commissioning(Matter* matter, MatterCommissioningInfo* info);
MatterStatus matter_get_commissioned_fabrics(Matter* matter, MatterCommissionedFabrics* fabrics);
// Tells the co-processor to forget its fabrics and publishes WillReboot; the device
// reboots 2500 ms later. Returns once the reset is sent (or failed to be).
MatterStatus matter_factory_reset(Matter* matter);
MatterStatus matter_factory_reset_ex(Matter* matter, MatterFactoryResetMode mode);

// Non-blocking.
MivoPubSub* matter_get_pubsub(Matter* matter); // MatterEvent
// The switch-state cell (one MatterSwitchState byte).
MivoState* matter_get_switch_state(Matter* matter);
void matter_get_certification_config(Matter* matter, MatterCertificationConfig* config);
// Writes the selection file; the running configuration stays until the next start.
// Ok, FsError, or BadConfig for a type that is not one of the three.
MatterStatus matter_set_certification_config(Matter* matter, MatterCertificationType type);

// "production", "development", "certification", or "(not set)".
const char* matter_certification_type_name(MatterCertificationType type);

// Service entry; never returns.
int32_t matter_srv(void* p);
