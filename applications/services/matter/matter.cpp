// Matter service: requests one at a time on the service thread, the co-processor's
// frames, the switch-state cell and the certification configuration.
#include "matter/matter_internal.h"

#include <stdio.h>
#include <string.h>

#include "mivo/core/core.h"
#include "mivo_hal/mivo_hal_rtc.h"
#include "power/power.h"
#include "storage/storage.h"

// Log tag for the service's request and frame traffic.
#define TAG "Matter"
// Separate log tag for loading and writing the certification selection and declaration files.
#define TAG_CERT "MatterCert"

namespace {

// Custom loop events.
constexpr uint32_t kEventLinkUp = 1U << 0;
// Raised by request() once api_message is written; the service copies the message on wake.
constexpr uint32_t kEventRequest = 1U << 1;
// Raised by on_rx after it stores a switch state in switch_report; several raises before the
// service wakes collapse into one take.
constexpr uint32_t kEventSwitchReport = 1U << 2;

// A handler's answer meaning "an answer frame completes the request".
constexpr uint8_t kStatusWait = 5;
// How long a caller whose request is in waits for its answer: a stalled send plus
// the response time, and some slack. Past that the service is stuck.
constexpr uint32_t kAnswerWaitMs = MATTER_SEND_TIMEOUT_MS + MATTER_RESPONSE_TIMEOUT_MS + 1000U;
// 0xFF lies outside MatterSwitchState (0 to 2), so it cannot be confused with a real report.
constexpr uint8_t kNoReport = 0xFF;
// Repeated drop warnings: the first, then one per this many.
constexpr uint32_t kDropLogEvery = 64;

// Indexed by MatterCertificationType; each name is both the declaration file's name part and the
// exact text the selection file holds, with no trailing newline.
const char* const kFileNames[] = {"production", "dev", "certification"};
// Display names, indexed the same way; matter_certification_type_name maps anything past them to
// "(not set)".
const char* const kTypeNames[] = {"production", "development", "certification"};

// The values index kHandlers, so the two must keep the same order.
typedef enum : uint8_t {
    MatterApiMessageTypeInitBackend = 0,
    MatterApiMessageTypeSetSwitchState = 1,
    MatterApiMessageTypeSetSwitchStartupMode = 2,
    MatterApiMessageTypeStartCommissioning = 3,
    MatterApiMessageTypeGetCommissionedFabrics = 4,
    MatterApiMessageTypeFactoryReset = 5,
} MatterApiMessageType;

// One request as the service sees it: only the union member matching `type` is meaningful, and
// every pointer in it belongs to the blocked caller.
typedef struct {
    MatterApiMessageType type;
    union {
        struct {
            MatterSwitchState state;
            bool* sent;
        } switch_state;
        MatterSwitchStartupMode startup_mode;
        MatterCommissioningInfo* info;
        MatterCommissionedFabrics* fabrics;
        MatterFactoryResetMode reset_mode;
    } data;
    MatterStatus* result; // null for InitBackend
    MivoRequest* request; // null for InitBackend
} MatterApiMessage;

// Every frame in either direction has this one fixed size; byte 0 is the frame type.
typedef uint8_t Frame[MATTER_FRAME_SIZE];

} // namespace

// Shared by the service thread, the receive thread, the link's status thread and any caller; each
// field's comment says which of them may touch it.
struct Matter {
    MivoThreadId thread_id; // the service thread, which must never wait on itself
    MivoEventLoop* event_loop;
    MivoEventLoopTimer* response_timer;
    MivoEventLoopTimer* reboot_timer;
    // One caller at a time. Created empty and released by every completion, the
    // first being InitBackend's, so no call passes before the backend is set up.
    MivoSemaphore* api_semaphore;
    MivoMessageQueue* rx_queue; // Frame, from the receive thread
    MivoPubSub* pubsub;
    MivoState* switch_state;
    MatterConfig config;
    // Set at alloc and never changed: any thread reads it.
    MatterCertificationConfig certification;
    // The newest switch state reported by the co-processor that the service has
    // not taken yet (kNoReport: none). Written by the receive thread with atomics,
    // apart from rx_queue so a full queue can never leave the cell stale.
    uint8_t switch_report;
    uint32_t dropped_frames; // receive thread only

    // Written by the caller holding api_semaphore, read by the service on kEventRequest.
    MatterApiMessage api_message;

    // Service thread only.
    bool init_posted;
    // Stays true once opened, so a retried InitBackend does not open the channel twice.
    bool channel_open;
    // True from start_request until complete(); since api_semaphore admits one caller and only
    // complete() or a refused take releases it, at most one request is ever pending.
    bool has_pending;
    // A copy of the message being served; frame handlers read its answer pointers.
    MatterApiMessage pending;
    // Kept up to date by frames from the co-processor and copied out whole by
    // GetCommissionedFabrics.
    MatterCommissionedFabrics fabrics;
};

namespace {

// --- certification configuration -------------------------------------------

void declaration_path(MatterCertificationType type, char* path, size_t size) {
    // The name index comes straight from the type, so the type must be Production, Development or
    // Provisional.
    snprintf(path, size, MATTER_CD_PATH_FORMAT, kFileNames[type]);
}

MatterStatus read_wanted(Storage* storage, MatterCertificationType* wanted) {
    // One byte larger than the longest selection so the read below can still fill
    // MATTER_CD_SELECTION_MAX bytes.
    char text[MATTER_CD_SELECTION_MAX + 1] = {};
    // Reads at most one byte less than the buffer.
    size_t size = storage_simply_read_entire_file(storage, MATTER_CD_SELECTION_PATH, text, sizeof(text));
    // The parse uses the byte count, not the terminator, so a file holding "dev" followed by a
    // newline counts as an invalid selection.
    return matter_certification_parse(text, size, wanted);
}

// A declaration counts only when its file exists and is not empty.
bool declaration_present(Storage* storage, MatterCertificationType type) {
    char path[96];
    declaration_path(type, path, sizeof(path));
    FileInfo info = {};
    // The stat result must be FSE_OK and the size nonzero; an empty file is skipped like a missing
    // one.
    return storage_common_stat(storage, path, &info) == FSE_OK && info.size > 0;
}

// Fills wanted from the selection file and actual from the first declaration found on disk;
// failure leaves actual as None.
MatterStatus load_certification(MatterCertificationConfig* config) {
    Storage* storage = (Storage*)mivo_record_open(RECORD_STORAGE);
    if(read_wanted(storage, &config->wanted) != MatterStatusOk) {
        MIVO_LOG_W(TAG_CERT, "Certification type not configured or invalid, falling back");
        config->wanted = MatterCertificationTypeNone;
    }
    // A production device must never send a development or provisional
    // declaration in place of its own: Production does not fall back.
    uint8_t first = config->wanted == MatterCertificationTypeNone ? MatterCertificationTypeProduction : config->wanted;
    uint8_t last = config->wanted == MatterCertificationTypeProduction ? MatterCertificationTypeProduction
                                                                       : MatterCertificationTypeProvisional;
    // Reset first so a search that finds nothing reports None rather than a stale type.
    config->actual = MatterCertificationTypeNone;
    // Tries lower type values first, so with both production and dev files present and no
    // selection, production is chosen.
    for(uint8_t type = first; type <= last; type++) {
        if(declaration_present(storage, (MatterCertificationType)type)) {
            config->actual = (MatterCertificationType)type;
            break;
        }
    }
    mivo_record_close(RECORD_STORAGE);
    // With actual left None, the later InitBackend answers BadConfig and the backend is never set
    // up.
    if(config->actual == MatterCertificationTypeNone) {
        MIVO_LOG_E(TAG_CERT, "No certification data available");
        return MatterStatusFsError;
    }
    MIVO_LOG_I(TAG_CERT, "Config loaded");
    return MatterStatusOk;
}

// Fills the declaration fields of an Initialization frame. A declaration that does
// not fit is refused: cut, its signature would no longer hold.
MatterStatus read_declaration(MatterCertificationType type, uint8_t* frame) {
    char path[96];
    declaration_path(type, path, sizeof(path));
    Storage* storage = (Storage*)mivo_record_open(RECORD_STORAGE);
    File* file = storage_file_alloc(storage);
    MatterStatus status = MatterStatusFsError;
    if(storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        // A declaration larger than MATTER_CD_DATA_SIZE is refused here, before anything is read.
        uint64_t size = storage_file_size(file);
        if(size > MATTER_CD_DATA_SIZE) {
            MIVO_LOG_E(TAG_CERT, "Certification data file too large (%llu bytes)", (unsigned long long)size);
            status = MatterStatusBadConfig;
        } else if(size > 0 && storage_file_read(file, frame + MATTER_CD_DATA_OFFSET, (size_t)size) == size) {
            // Length is stored low byte first: a 600-byte file (0x0258) gives 0x58 then 0x02.
            frame[MATTER_CD_LENGTH_OFFSET] = (uint8_t)(size & 0xFF);
            frame[MATTER_CD_LENGTH_OFFSET + 1] = (uint8_t)(size >> 8);
            status = MatterStatusOk;
        }
    }
    // Close and free run on every path, including when the open failed.
    storage_file_close(file);
    storage_file_free(file);
    mivo_record_close(RECORD_STORAGE);
    if(status == MatterStatusFsError) MIVO_LOG_E(TAG_CERT, "Failed to read certification data file");
    if(status == MatterStatusOk) MIVO_LOG_D(TAG_CERT, "Certification data file read success");
    return status;
}

// --- requests ------------------------------------------------------------------

MatterStatus send_frame(Matter* matter, const uint8_t* frame) {
    // A short send within MATTER_SEND_TIMEOUT_MS is reported as a timeout, whatever the cause.
    size_t sent = matter->config.link->send(frame, MATTER_FRAME_SIZE, MATTER_SEND_TIMEOUT_MS);
    if(sent != MATTER_FRAME_SIZE) {
        MIVO_LOG_E(TAG, "Sending frame type %u failed", (unsigned)frame[0]);
        return MatterStatusTimeout;
    }
    return MatterStatusOk;
}

MatterStatus send_simple(Matter* matter, MatterIntercomFrameType type, uint8_t value) {
    // Zero-filled, so every byte past the single payload value goes out as zero.
    Frame frame = {};
    frame[0] = type;
    frame[MATTER_FRAME_PAYLOAD_OFFSET] = value;
    return send_frame(matter, frame);
}

void on_rx(const uint8_t* data, size_t size, void* context);

// Opens the channel, builds the Initialization frame from the declaration and hardware identity,
// and waits for BackendReady.
uint8_t handle_init_backend(Matter* matter) {
    // The channel is opened here on first use rather than at alloc, so on_rx can only run after
    // the link is up.
    if(!matter->channel_open) {
        matter->channel_open = matter->config.link->open(IntercomChannelIdMatter, on_rx, matter);
        if(!matter->channel_open) {
            MIVO_LOG_E(TAG, "Failed to open the channel");
            return MatterStatusTimeout;
        }
    }
    // Checked after opening the channel, so the channel is open even when there is nothing to
    // send.
    if(matter->certification.actual == MatterCertificationTypeNone) {
        MIVO_LOG_E(TAG, "No certification declaration: backend left uninitialised");
        return MatterStatusBadConfig;
    }
    Frame frame = {};
    frame[0] = MatterIntercomFrameTypeInitialization;
    MatterStatus status = read_declaration(matter->certification.actual, frame);
    if(status != MatterStatusOk) return status;
    uint8_t version = matter->config.hardware_version;
    const char* code = matter->config.hardware_code;
    // Version and code are replaced together: a nonzero version with a null code still sends both
    // defaults.
    if(version == 0 || !code) {
        version = MATTER_DEFAULT_HW_VERSION;
        code = MATTER_DEFAULT_HW_CODE;
    }
    frame[MATTER_FRAME_PAYLOAD_OFFSET] = version;
    // The frame is zero-filled, so a code shorter than the field stays terminated.
    strncpy((char*)frame + MATTER_FRAME_PAYLOAD_OFFSET + 1, code, MATTER_HW_VERSION_STR_SIZE - 1);
    status = send_frame(matter, frame);
    // On success the request stays pending until BackendReady arrives or the response timer fires.
    return status == MatterStatusOk ? kStatusWait : (uint8_t)status;
}

uint8_t handle_set_switch_state(Matter* matter) {
    MatterSwitchState current;
    // Compares against the state the co-processor last reported, not the last state requested.
    mivo_state_get(matter->switch_state, &current);
    // Already showing it: Ok without sending, and `sent` keeps the false the caller preset.
    if(current == matter->pending.data.switch_state.state) return MatterStatusOk;
    MatterStatus status =
        send_simple(matter, MatterIntercomFrameTypeSwitchState, matter->pending.data.switch_state.state);
    *matter->pending.data.switch_state.sent = status == MatterStatusOk;
    return status;
}

uint8_t handle_set_switch_startup_mode(Matter* matter) {
    // Completes as soon as the frame goes out; the co-processor gives no answer for it.
    return send_simple(matter, MatterIntercomFrameTypeSwitchStartupMode, matter->pending.data.startup_mode);
}

uint8_t handle_start_commissioning(Matter* matter) {
    MatterStatus status = send_simple(matter, MatterIntercomFrameTypeCommission, 0);
    // A successful send waits for PairingCodes, which fills the caller's info.
    return status == MatterStatusOk ? kStatusWait : (uint8_t)status;
}

uint8_t handle_get_commissioned_fabrics(Matter* matter) {
    *matter->pending.data.fabrics = matter->fabrics;
    return MatterStatusOk;
}

uint8_t handle_factory_reset(Matter* matter) {
    MatterStatus status = send_simple(matter, MatterIntercomFrameTypeReset, 0);
    // A failed send publishes nothing and starts no timer.
    if(status != MatterStatusOk) return status;
    MatterEvent event = {};
    event.type = MatterEventTypeWillReboot;
    mivo_pubsub_publish(matter->pubsub, &event);
    // The caller gets its answer now: a device-wide reset has steps of its own left,
    // and the API must not stay held until the power goes.
    if(matter->pending.data.reset_mode == MatterFactoryResetReboot) {
        mivo_event_loop_timer_start(matter->reboot_timer, MATTER_REBOOT_DELAY_MS);
    }
    return MatterStatusOk;
}

typedef uint8_t (*Handler)(Matter* matter);
// Indexed by MatterApiMessageType, one entry per value from 0 to 5.
const Handler kHandlers[] = {
    handle_init_backend,
    handle_set_switch_state,
    handle_set_switch_startup_mode,
    handle_start_commissioning,
    handle_get_commissioned_fabrics,
    handle_factory_reset,
};

// Ends the pending request exactly once: later frames or a late timer find has_pending false and
// do nothing.
void complete(Matter* matter, MatterStatus status) {
    if(!matter->has_pending) return;
    matter->has_pending = false;
    // Stopped first so a timeout cannot complete the next request.
    mivo_event_loop_timer_stop(matter->response_timer);
    // The status is written before the request is completed, so the woken caller reads the final
    // value.
    if(matter->pending.result) *matter->pending.result = status;
    if(matter->pending.request) mivo_request_complete(matter->pending.request);
    // Released last, letting the next caller write api_message only after this request is fully
    // done.
    mivo_semaphore_release(matter->api_semaphore);
}

void start_request(Matter* matter, const MatterApiMessage* message) {
    // Holds because the semaphore admits only one caller, and InitBackend runs before the first
    // release.
    mivo_check(!matter->has_pending);
    matter->pending = *message;
    matter->has_pending = true;
    // The answer pointers belong to a caller that may have given up.
    if(matter->pending.request && !mivo_request_take(matter->pending.request)) {
        matter->has_pending = false;
        // A caller that gave up gets no status, but the turn is still passed on.
        mivo_semaphore_release(matter->api_semaphore);
        return;
    }
    // The type comes from a message built in this file, so it is always a valid index.
    uint8_t status = kHandlers[message->type](matter);
    // Handlers return either a MatterStatus or kStatusWait (5), which is outside MatterStatus's 0
    // to 4 so the two cannot collide.
    if(status == kStatusWait) {
        mivo_event_loop_timer_start(matter->response_timer, MATTER_RESPONSE_TIMEOUT_MS);
    } else {
        complete(matter, (MatterStatus)status);
    }
}

bool pending_is(const Matter* matter, MatterApiMessageType type) {
    return matter->has_pending && matter->pending.type == type;
}

// Fires MATTER_RESPONSE_TIMEOUT_MS after a handler asked to wait; complete() is a no-op if the
// answer already came.
void response_timeout(void* context) {
    MIVO_LOG_E(TAG, "Response timeout");
    complete((Matter*)context, MatterStatusTimeout);
}

// Runs on the service thread from reboot_timer.
void reboot_now(void* context) {
    Matter* matter = (Matter*)context;
    MIVO_LOG_I(TAG, "Rebooting after the factory reset");
    // With no reboot hook configured, the factory reset leaves the device running.
    if(matter->config.reboot) matter->config.reboot(matter->config.reboot_context);
}

// Blocks the calling thread twice: first for the semaphore, then for the service's answer.
MatterStatus request(Matter* matter, MatterApiMessage message) {
    mivo_check(matter != nullptr);
    // Before InitBackend completes the semaphore holds nothing, so an early caller waits here and
    // gets Timeout.
    if(mivo_semaphore_acquire(matter->api_semaphore, MATTER_API_TIMEOUT_MS) != MivoStatusOk) {
        MIVO_LOG_E(TAG, "Request %u timed out waiting for its turn", (unsigned)message.type);
        return MatterStatusTimeout;
    }
    // Taken by value: the status lives in this frame.
    MatterStatus status = MatterStatusTimeout;
    // Stays Timeout if the service refuses the request because this caller already gave up.
    message.result = &status;
    // Bound to the service thread's id taken at alloc.
    message.request = mivo_request_alloc(matter->thread_id);
    // Safe to write: holding the semaphore means the service has finished copying the previous
    // message.
    matter->api_message = message;
    mivo_event_loop_set_custom_event(matter->event_loop, kEventRequest);
    // kAnswerWaitMs covers a stalled send plus the response timer, so a live service answers
    // within it.
    if(mivo_request_wait(message.request, kAnswerWaitMs) != MivoStatusOk) {
        MIVO_LOG_E(TAG, "Request %u got no answer", (unsigned)message.type);
        return MatterStatusTimeout;
    }
    return status;
}

// --- frames from the co-processor ----------------------------------------------

// The field may lack its terminator: at most out_size - 1 bytes are taken.
void copy_text(char* out, size_t out_size, const uint8_t* in) {
    // Searches only the first out_size - 1 bytes: for the 27-byte manual code, 26 bytes are
    // examined.
    const void* end = memchr(in, '\0', out_size - 1);
    // No terminator found: 26 bytes are copied and out[26] becomes the terminator.
    size_t length = end ? (size_t)((const uint8_t*)end - in) : out_size - 1;
    memcpy(out, in, length);
    out[length] = '\0';
}

void handle_pairing_codes(Matter* matter, const uint8_t* frame) {
    // Codes only make sense as the answer to StartCommissioning; otherwise there is nowhere to put
    // them.
    if(!pending_is(matter, MatterApiMessageTypeStartCommissioning)) {
        MIVO_LOG_W(TAG, "Pairing codes without a pending request, ignored");
        return;
    }
    MatterCommissioningInfo* info = matter->pending.data.info;
    copy_text(info->qr_code, sizeof(info->qr_code), frame + MATTER_PAIRING_QR_OFFSET);
    copy_text(info->manual_code, sizeof(info->manual_code), frame + MATTER_PAIRING_MANUAL_OFFSET);
    // The window length is set here, not taken from the frame.
    info->window_duration_s = MATTER_COMMISSIONING_WINDOW_S;
    MIVO_LOG_I(TAG, "QR code: %s", info->qr_code);
    MIVO_LOG_I(TAG, "Manual code: %s", info->manual_code);
    // The codes are copied even when the flag reports failure; the caller gets Unprovisioned.
    bool success = frame[MATTER_FRAME_PAYLOAD_OFFSET] != 0;
    complete(matter, success ? MatterStatusOk : MatterStatusUnprovisioned);
}

void handle_commission_status(Matter* matter, uint8_t status) {
    // Values above Failed (3) are not recorded and nothing is published.
    if(status > MatterCommissioningStatusFailed) {
        MIVO_LOG_W(TAG, "Unknown commissioning status %u, ignored", (unsigned)status);
        return;
    }
    matter->fabrics.last_status = (MatterCommissioningStatus)status;
    // Records when the co-processor reported the result, on the real-time clock in ms.
    matter->fabrics.last_status_at = mivo_hal_rtc_get_timestamp_ms();
    MatterEvent event = {};
    event.type = MatterEventTypeCommissioning;
    event.commissioning.status = (MatterCommissioningStatus)status;
    mivo_pubsub_publish(matter->pubsub, &event);
}

void handle_fabric_count(Matter* matter, uint8_t count) {
    // Repeated counts publish nothing, so subscribers see changes only.
    if(matter->fabrics.count == count) return;
    matter->fabrics.count = count;
    MatterEvent event = {};
    event.type = MatterEventTypeFabricCountChanged;
    event.fabric_count = count;
    mivo_pubsub_publish(matter->pubsub, &event);
}

void handle_frame(Matter* matter, const uint8_t* frame) {
    switch(frame[0]) {
    case MatterIntercomFrameTypeBackendReady:
        // A BackendReady without a pending InitBackend is ignored.
        if(pending_is(matter, MatterApiMessageTypeInitBackend)) {
            MIVO_LOG_I(TAG, "Backend ready");
            complete(matter, MatterStatusOk);
        }
        break;
    case MatterIntercomFrameTypePairingCodes:
        handle_pairing_codes(matter, frame);
        break;
    case MatterIntercomFrameTypeCommissionStatus:
        handle_commission_status(matter, frame[MATTER_FRAME_PAYLOAD_OFFSET]);
        break;
    case MatterIntercomFrameTypeFabricCountUpdate:
        handle_fabric_count(matter, frame[MATTER_FRAME_PAYLOAD_OFFSET]);
        break;
    default:
        // Frames this side sends have no meaning coming back.
        break;
    }
}

// Drains every queued frame on each wake; the zero timeout means it never blocks the loop.
void on_frames(void* object, void* context) {
    (void)object;
    Matter* matter = (Matter*)context;
    Frame frame;
    while(mivo_message_queue_get(matter->rx_queue, &frame, 0) == MivoStatusOk) handle_frame(matter, frame);
}

void take_switch_report(Matter* matter) {
    // Exchange, not load then store: a report arriving between the two would otherwise be lost.
    uint8_t report = __atomic_exchange_n(&matter->switch_report, kNoReport, __ATOMIC_ACQ_REL);
    if(report == kNoReport) return;
    MatterSwitchState current;
    mivo_state_get(matter->switch_state, &current);
    // The cell is set only on change, so subscribers such as log_switch_state hear each transition
    // once.
    if(report != current) mivo_state_set(matter->switch_state, &report);
}

// Runs on the receive thread only, so the counter needs no atomics.
void log_dropped(Matter* matter, const char* what, unsigned value) {
    matter->dropped_frames++;
    // Logs the 1st, 65th, 129th drop and so on.
    if(matter->dropped_frames % kDropLogEvery == 1) {
        MIVO_LOG_W(TAG, "Dropping frame: %s %u (%lu dropped)", what, value, (unsigned long)matter->dropped_frames);
    }
}

// The receive thread: checks and queues, never waits.
void on_rx(const uint8_t* data, size_t size, void* context) {
    Matter* matter = (Matter*)context;
    // Every valid frame has exactly MATTER_FRAME_SIZE bytes.
    if(size != MATTER_FRAME_SIZE) {
        log_dropped(matter, "size", (unsigned)size);
        return;
    }
    uint8_t type = data[0];
    // Types above FabricCountUpdate are dropped before the service sees them.
    if(type > MatterIntercomFrameTypeFabricCountUpdate) {
        log_dropped(matter, "type", type);
        return;
    }
    if(type == MatterIntercomFrameTypeSwitchState) {
        uint8_t state = data[MATTER_FRAME_PAYLOAD_OFFSET];
        // Only Unknown, Off and On are accepted.
        if(state > MatterSwitchStateOn) {
            log_dropped(matter, "switch state", state);
            return;
        }
        // Only the newest state survives; two reports before the service wakes leave only the
        // second.
        __atomic_store_n(&matter->switch_report, state, __ATOMIC_RELEASE);
        mivo_event_loop_set_custom_event(matter->event_loop, kEventSwitchReport);
        return;
    }
    // Zero timeout: a full queue drops the frame rather than stall the receive thread.
    if(mivo_message_queue_put(matter->rx_queue, data, 0) != MivoStatusOk) log_dropped(matter, "queue full, type", type);
}

// --- loop --------------------------------------------------------------------

void on_events(uint32_t events, void* context) {
    Matter* matter = (Matter*)context;
    // Switch reports are taken before requests, so a SetSwitchState in the same wake compares
    // against the newest state.
    if(events & kEventSwitchReport) take_switch_report(matter);
    if((events & kEventLinkUp) && !matter->init_posted) {
        // The link never comes back once lost, so the backend is set up once.
        matter->init_posted = true;
        MatterApiMessage message = {};
        message.type = MatterApiMessageTypeInitBackend;
        // No caller can be pending yet: the semaphore has never been released.
        start_request(matter, &message);
    }
    if(events & kEventRequest) {
        // Copied out, since the next caller overwrites api_message once this request completes.
        MatterApiMessage message = matter->api_message;
        start_request(matter, &message);
    }
}

// The link's thread; never blocks.
void on_link_status(IntercomStatus status, void* context) {
    Matter* matter = (Matter*)context;
    // Other link statuses are ignored.
    if(status == IntercomStatusOk) mivo_event_loop_set_custom_event(matter->event_loop, kEventLinkUp);
}

void log_switch_state(const void* value, void* context) {
    (void)context;
    // Unknown is not logged.
    MatterSwitchState state = *(const MatterSwitchState*)value;
    if(state == MatterSwitchStateOn) MIVO_LOG_I(TAG, "Switch state: %s", "ON");
    if(state == MatterSwitchStateOff) MIVO_LOG_I(TAG, "Switch state: %s", "OFF");
}

void reboot_through_power(void* context) {
    (void)context;
    // Used as the reboot hook of the service started by matter_srv.
    Power* power = (Power*)mivo_record_open(RECORD_POWER);
    power_reboot(power, PowerRebootNormal);
    mivo_record_close(RECORD_POWER);
}

} // namespace

MatterStatus matter_certification_parse(const char* text, size_t size, MatterCertificationType* type) {
    // A null text or zero size means no selection at all and gives FsError rather than BadConfig.
    if(!text || size == 0) return MatterStatusFsError;
    for(size_t candidate = 0; candidate < MIVO_COUNT_OF(kFileNames); candidate++) {
        // Exact length and bytes: "dev" gives Development, while "development" or "dev\n" gives
        // BadConfig.
        if(strlen(kFileNames[candidate]) == size && memcmp(kFileNames[candidate], text, size) == 0) {
            *type = (MatterCertificationType)candidate;
            return MatterStatusOk;
        }
    }
    return MatterStatusBadConfig;
}

const char* matter_certification_type_name(MatterCertificationType type) {
    // Only 0 to 2 have names; None (3) and anything larger give "(not set)".
    return type < MIVO_COUNT_OF(kTypeNames) ? kTypeNames[type] : "(not set)";
}

Matter* matter_alloc(const MatterConfig* config) {
    mivo_check(config != nullptr && config->link != nullptr);
    Matter* matter = (Matter*)mivo_malloc(sizeof(Matter));
    // Recorded as the service thread, so matter_alloc must run on the thread that later calls
    // matter_run, as matter_srv does.
    matter->thread_id = mivo_thread_get_current_id();
    matter->config = *config;
    matter->event_loop = mivo_event_loop_alloc();
    matter->response_timer =
        mivo_event_loop_timer_alloc(matter->event_loop, response_timeout, MivoEventLoopTimerTypeOnce, matter);
    matter->reboot_timer =
        mivo_event_loop_timer_alloc(matter->event_loop, reboot_now, MivoEventLoopTimerTypeOnce, matter);
    // A request made before InitBackend completes waits for its turn and then returns Timeout.
    matter->api_semaphore = mivo_semaphore_alloc(1, 0);
    matter->rx_queue = mivo_message_queue_alloc(MATTER_RX_QUEUE_SIZE, sizeof(Frame));
    matter->pubsub = mivo_pubsub_alloc();
    matter->switch_state = mivo_state_alloc(sizeof(MatterSwitchState));
    MatterSwitchState unknown = MatterSwitchStateUnknown;
    // Starts Unknown until the co-processor's first report.
    mivo_state_set(matter->switch_state, &unknown);
    mivo_state_subscribe(matter->switch_state, log_switch_state, nullptr);
    // Set before the loop runs so the first take finds nothing.
    matter->switch_report = kNoReport;
    mivo_event_loop_subscribe_message_queue(
        matter->event_loop, matter->rx_queue, MivoEventLoopEventIn, on_frames, matter);
    mivo_event_loop_set_custom_event_callback(matter->event_loop, on_events, matter);
    // Failure is only logged: the service still starts, and InitBackend later answers BadConfig.
    if(load_certification(&matter->certification) != MatterStatusOk) {
        MIVO_LOG_E(TAG, "Failed to load certification config");
    }
    return matter;
}

void matter_run(Matter* matter) {
    // Subscribed just before the loop starts, so link-up is handled only by a running service.
    matter->config.link->subscribe_status(on_link_status, matter);
    mivo_event_loop_run(matter->event_loop);
}

void matter_stop(Matter* matter) {
    // Makes matter_run return.
    mivo_event_loop_stop(matter->event_loop);
}

void matter_free(Matter* matter) {
    // Unsubscribe and timer frees come before the loop is freed.
    mivo_event_loop_unsubscribe(matter->event_loop, matter->rx_queue);
    mivo_event_loop_timer_free(matter->response_timer);
    mivo_event_loop_timer_free(matter->reboot_timer);
    mivo_event_loop_free(matter->event_loop);
    mivo_message_queue_free(matter->rx_queue);
    mivo_semaphore_free(matter->api_semaphore);
    mivo_pubsub_free(matter->pubsub);
    // The runtime has no way to free a state cell yet; tests are the only callers.
    mivo_free(matter);
}

MatterStatus matter_set_switch_state(Matter* matter, MatterSwitchState state) {
    bool sent;
    // For callers that do not need to know whether a frame went out.
    return matter_set_switch_state_ex(matter, state, &sent);
}

MatterStatus matter_set_switch_state_ex(Matter* matter, MatterSwitchState state, bool* sent) {
    mivo_check(state <= MatterSwitchStateOn && sent != nullptr);
    *sent = false;
    MatterApiMessage message = {};
    message.type = MatterApiMessageTypeSetSwitchState;
    message.data.switch_state.state = state;
    message.data.switch_state.sent = sent;
    return request(matter, message);
}

MatterStatus matter_set_switch_startup_mode(Matter* matter, MatterSwitchStartupMode mode) {
    // Startup modes 0 to 3 pass the check.
    mivo_check(mode <= MatterSwitchStartupModeLast);
    MatterApiMessage message = {};
    message.type = MatterApiMessageTypeSetSwitchStartupMode;
    message.data.startup_mode = mode;
    return request(matter, message);
}

MatterStatus matter_enable_commissioning(Matter* matter, MatterCommissioningInfo* info) {
    mivo_check(info != nullptr);
    MatterApiMessage message = {};
    message.type = MatterApiMessageTypeStartCommissioning;
    message.data.info = info;
    return request(matter, message);
}

MatterStatus matter_get_commissioned_fabrics(Matter* matter, MatterCommissionedFabrics* fabrics) {
    mivo_check(fabrics != nullptr);
    MatterApiMessage message = {};
    message.type = MatterApiMessageTypeGetCommissionedFabrics;
    message.data.fabrics = fabrics;
    return request(matter, message);
}

MatterStatus matter_factory_reset(Matter* matter) {
    return matter_factory_reset_ex(matter, MatterFactoryResetReboot);
}

MatterStatus matter_factory_reset_ex(Matter* matter, MatterFactoryResetMode mode) {
    // Only Reboot and NoReboot pass the check.
    mivo_check(mode <= MatterFactoryResetNoReboot);
    MatterApiMessage message = {};
    message.type = MatterApiMessageTypeFactoryReset;
    message.data.reset_mode = mode;
    return request(matter, message);
}

MivoPubSub* matter_get_pubsub(Matter* matter) {
    mivo_check(matter != nullptr);
    return matter->pubsub;
}

MivoState* matter_get_switch_state(Matter* matter) {
    mivo_check(matter != nullptr);
    return matter->switch_state;
}

void matter_get_certification_config(Matter* matter, MatterCertificationConfig* config) {
    mivo_check(matter != nullptr && config != nullptr);
    *config = matter->certification;
}

MatterStatus matter_set_certification_config(Matter* matter, MatterCertificationType type) {
    mivo_check(matter != nullptr);
    // None is rejected along with anything larger; only a real type can be selected.
    if(type > MatterCertificationTypeProvisional) return MatterStatusBadConfig;
    Storage* storage = (Storage*)mivo_record_open(RECORD_STORAGE);
    const char* name = kFileNames[type];
    // The apps data directory is made before the selection directory inside it, in case neither
    // exists yet.
    storage_simply_mkdir(storage, STORAGE_APPS_DATA_DIR);
    storage_simply_mkdir(storage, MATTER_CD_SELECTION_DIR);
    // The name is written without a terminator or newline, matching the exact-length parse.
    bool written = storage_simply_write_entire_file(storage, MATTER_CD_SELECTION_PATH, name, strlen(name));
    mivo_record_close(RECORD_STORAGE);
    if(!written) {
        MIVO_LOG_E(TAG_CERT, "Failed to set config");
        return MatterStatusFsError;
    }
    MIVO_LOG_I(TAG_CERT, "Config set successfully");
    return MatterStatusOk;
}

int32_t matter_srv(void* p) {
    (void)p;
    MatterConfig config = {};
    config.link = intercom_link_alloc();
    config.reboot = reboot_through_power;
    Matter* matter = matter_alloc(&config);
    // Registered before the loop starts so other services can find the record and queue requests.
    mivo_record_create(RECORD_MATTER, matter);
    // Blocks for the rest of the service's life.
    matter_run(matter);
    return 0;
}
