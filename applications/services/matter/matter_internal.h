// Inside the Matter service: the frame layout and the object built over a link, so
// tests can play the co-processor with the link fake or the simulator.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "intercom/intercom_link.h"
#include "matter/matter.h"

#define MATTER_FRAME_SIZE 538U
#define MATTER_FRAME_PAYLOAD_OFFSET 2U
#define MATTER_HW_VERSION_STR_SIZE 20U
#define MATTER_CD_DATA_OFFSET 24U
#define MATTER_CD_DATA_SIZE 512U
#define MATTER_CD_LENGTH_OFFSET 536U
#define MATTER_PAIRING_QR_OFFSET 3U
#define MATTER_PAIRING_MANUAL_OFFSET 259U

#define MATTER_API_TIMEOUT_MS 5000U
#define MATTER_RESPONSE_TIMEOUT_MS 5000U
#define MATTER_SEND_TIMEOUT_MS 5000U
#define MATTER_REBOOT_DELAY_MS 2500U
#define MATTER_RX_QUEUE_SIZE 4U
// The selection file holds one name; anything longer is not one of them.
#define MATTER_CD_SELECTION_MAX 64U

#define MATTER_CD_SELECTION_DIR "/ext/apps_data/matter"
#define MATTER_CD_SELECTION_PATH "/ext/apps_data/matter/cd_selection.txt"
#define MATTER_CD_PATH_FORMAT "/ext/apps_assets/matter/cd-%s.der"

// Sent when the board reports no hardware version of its own.
#define MATTER_DEFAULT_HW_VERSION 4U
#define MATTER_DEFAULT_HW_CODE "TOVI-BAR-R4"

typedef enum : uint8_t {
    MatterIntercomFrameTypeInitialization = 0,
    MatterIntercomFrameTypeBackendReady = 1,
    MatterIntercomFrameTypeSwitchState = 2,
    MatterIntercomFrameTypeSwitchStartupMode = 3,
    MatterIntercomFrameTypeReset = 4,
    MatterIntercomFrameTypeCommission = 5,
    MatterIntercomFrameTypePairingCodes = 6,
    MatterIntercomFrameTypeCommissionStatus = 7,
    MatterIntercomFrameTypeFabricCountUpdate = 8,
} MatterIntercomFrameType;

typedef struct {
    IntercomLink* link; // outlives the service
    // The board's hardware version and code text; 0 sends the defaults above.
    uint8_t hardware_version;
    const char* hardware_code;
    // Asks for the device's reboot after a factory reset (service thread).
    void (*reboot)(void* context);
    void* reboot_context;
} MatterConfig;

// Reads the certification configuration from storage (record "storage") and
// subscribes to the link status from matter_run.
Matter* matter_alloc(const MatterConfig* config);
// Runs the loop until matter_stop (tests only; the device never stops).
void matter_run(Matter* matter);
void matter_stop(Matter* matter); // any thread
void matter_free(Matter* matter);

// The selection file's text to its type: FsError for none or an empty one,
// BadConfig for any other text than exactly one of the three names.
MatterStatus matter_certification_parse(const char* text, size_t size, MatterCertificationType* type);
