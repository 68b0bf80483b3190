#include "intercom/intercom.h"

#include <string.h>

#include <atomic>
#include <new>

#include "intercom/intercom_frame.h"
#include "intercom/intercom_internal.h"
#include "mivo/core/core.h"
#include "mivo_hal/mivo_hal_power_917.h"
#include "version/version.h"

#define TAG "Intercom"
#define TAG_SYNC "IntercomSync"
#define TAG_META "IntercomMeta"
#define TAG_CHANNEL "IntercomChannel"

#define CHANNEL_COUNT ((size_t)IntercomChannelIdMax)
#define CHANNEL_FLAG_ANNOUNCED (1U << 0)

// Event-loop custom events.
#define EVENT_STATUS (1U << 0)
#define EVENT_TX_COMPLETE (1U << 1)
#define EVENT_TX_SUBMITTED (1U << 2)
#define EVENT_META (1U << 3)
#define EVENT_RESET (1U << 4)

// What intercom_reset_coprocessor asked for; the newest request wins.
#define RESET_NONE 0
#define RESET_RESTART 1
#define RESET_BOOT_LOADER 2

// Receive thread events.
#define RX_FLAG_DONE (1U << 0)
#define RX_FLAG_STOP (1U << 1)

struct IntercomChannel {
    Intercom* intercom;
    MivoEventFlag* flag;
    IntercomChannelId id;
    IntercomRxCallback callback; // guarded by the intercom's mutex
    void* context;
};

struct Intercom {
    MivoEventLoop* loop;
    MivoSemaphore* tx_semaphore;
    MivoEventLoopTimer* tx_timer;
    MivoEventLoopTimer* heartbeat_timer;
    MivoHalSerial* serial;
    MivoState* state;
    MivoStateSub* state_sub;
    IntercomChannel channels[CHANNEL_COUNT];
    IntercomFrame tx_frame;
    IntercomFrame rx_frame;

    IntercomConfig config;
    std::atomic<uint8_t> status;
    MivoMutex* mutex;          // guards channel callbacks and the pending meta frames
    uint32_t announce_pending; // channel bits whose announcement has not gone out
    uint32_t opened;           // channel bits opened on this side, announced again after a reset
    bool heartbeat_pending;
    MivoThread* rx_thread;
    MivoEventFlag* rx_events;           // an object of its own: it outlives the receive thread
    uint32_t unowned_warned;            // channel bits already warned about; receive thread only
    std::atomic<uint8_t> reset_request; // RESET_*; any thread sets it, the loop takes it
    std::atomic<uint32_t> last_rx_tick; // when the last meta frame arrived; the receive thread sets it
    // Event-loop thread only.
    bool started;
    bool operating;
    bool terminal;
    bool resetting; // a reset waits for the transmit buffer to come back
};

static const char* const channel_names[CHANNEL_COUNT] = {
    "Input",
    "Wifi",
    "WifiData",
    "StatusLights",
    "Cli",
    "Ble",
    "CryptoBackup",
    "TlsCrypto",
    "Matter",
    "SlInfo",
    "Debug",
};

const char* intercom_channel_get_name(IntercomChannelId channel_id) {
    if((size_t)channel_id >= CHANNEL_COUNT) return "Meta";
    return channel_names[channel_id];
}

// Only the moves of the link's life: Unknown to Ok or ErrorSync, Ok to an error.
// Everything at 2 or above stays until reboot.
static bool set_status(Intercom* intercom, IntercomStatus status) {
    uint8_t current = intercom->status.load();
    for(;;) {
        bool allowed =
            (current == IntercomStatusUnknown && (status == IntercomStatusOk || status == IntercomStatusErrorSync)) ||
            (current == IntercomStatusOk && status >= IntercomStatusErrorSync);
        if(!allowed) return false;
        if(intercom->status.compare_exchange_weak(current, (uint8_t)status)) break;
    }
    uint8_t value = (uint8_t)status;
    mivo_state_set(intercom->state, &value);
    return true;
}

static void on_status(const void* value, void* context) {
    Intercom* intercom = (Intercom*)context;
    uint8_t status = *(const uint8_t*)value;
    mivo_event_loop_set_custom_event(intercom->loop, EVENT_STATUS);
    if(status >= IntercomStatusErrorSync) mivo_event_flag_set(intercom->rx_events, RX_FLAG_STOP);
}

// Serial interrupts: post and return.
static void on_tx_complete(void* context) {
    Intercom* intercom = (Intercom*)context;
    mivo_event_loop_set_custom_event(intercom->loop, EVENT_TX_COMPLETE);
}

static void on_rx(MivoHalSerialRxEvent event, void* context) {
    Intercom* intercom = (Intercom*)context;
    if(event == MivoHalSerialRxEventData) mivo_event_flag_set(intercom->rx_events, RX_FLAG_DONE);
}

static void start_transmission(Intercom* intercom) {
    mivo_event_loop_timer_start(intercom->tx_timer, INTERCOM_TX_TIMEOUT_MS);
    mivo_hal_serial_dma_tx(intercom->serial, (const uint8_t*)&intercom->tx_frame, INTERCOM_FRAME_SIZE);
}

// Takes the next pending meta frame, announcements first.
static bool take_meta(Intercom* intercom, bool with_heartbeat, IntercomMetaFrame* meta) {
    bool taken = false;
    mivo_mutex_acquire(intercom->mutex, MivoWaitForever);
    if(intercom->announce_pending) {
        uint8_t channel = (uint8_t)__builtin_ctz(intercom->announce_pending);
        intercom->announce_pending &= ~(1U << channel);
        meta->type = IntercomMetaFrameTypeChannelReady;
        meta->channel_id = channel;
        taken = true;
    } else if(with_heartbeat && intercom->heartbeat_pending) {
        intercom->heartbeat_pending = false;
        meta->type = IntercomMetaFrameTypeHeartbeat;
        meta->channel_id = 0;
        taken = true;
    }
    mivo_mutex_release(intercom->mutex);
    if(taken && meta->type == IntercomMetaFrameTypeChannelReady) {
        MIVO_LOG_D(TAG_META, "THIS side ready: %s", intercom_channel_get_name((IntercomChannelId)meta->channel_id));
    }
    return taken;
}

static void restart_link(Intercom* intercom);

// With the transmit buffer owned by the loop: sends the next pending meta frame, or
// hands the buffer back to the senders. Meta frames go first so that announcements
// and heartbeats never wait behind a queue of senders.
static void send_meta_or_release(Intercom* intercom) {
    if(intercom->resetting) {
        // The loop holds the buffer and nothing is on the line: the reset can begin.
        restart_link(intercom);
        return;
    }
    IntercomMetaFrame meta = {};
    if(!take_meta(intercom, true, &meta)) {
        mivo_semaphore_release(intercom->tx_semaphore);
        return;
    }
    intercom_build_frame(&intercom->tx_frame, IntercomChannelIdMax, (const uint8_t*)&meta, sizeof(meta));
    start_transmission(intercom);
}

static void dump_frame(const IntercomFrame* frame) {
    // Only what the frame claims as payload: the rest is padding, and a corrupt
    // size must not show more than the frame holds.
    size_t size = frame->data_size < INTERCOM_FRAME_DATA_SIZE ? frame->data_size : INTERCOM_FRAME_DATA_SIZE;
    MIVO_LOG_E(TAG, "chan : %u size : %u check: 0x%04X", frame->channel_id, frame->data_size, frame->check);
    char line[32 * 3 + 1];
    for(size_t row = 0; row < size; row += 32) {
        size_t length = 0;
        for(size_t i = row; i < size && i < row + 32; i++) {
            static const char hex[] = "0123456789ABCDEF";
            line[length++] = hex[frame->data[i] >> 4];
            line[length++] = hex[frame->data[i] & 0xF];
            line[length++] = ' ';
        }
        line[length] = '\0';
        MIVO_LOG_E(TAG, "data : %s", line);
    }
}

static void framing_error(Intercom* intercom, const char* reason) {
    MIVO_LOG_E(TAG, "Bad frame from the other side: %s", reason);
    dump_frame(&intercom->rx_frame);
    set_status(intercom, IntercomStatusErrorFraming);
}

// Returns false when the link must stop.
static bool handle_frame(Intercom* intercom) {
    const IntercomFrame* frame = &intercom->rx_frame;
    if(!intercom_frame_is_valid(frame)) {
        framing_error(
            intercom, frame->data_size > INTERCOM_FRAME_DATA_SIZE ? "size out of range" : "checksum mismatch");
        return false;
    }
    const char* protocol_error = intercom_frame_get_protocol_error(frame);
    if(protocol_error) {
        framing_error(intercom, protocol_error);
        return false;
    }
    if(frame->channel_id < IntercomChannelIdMax) {
        IntercomChannel* channel = &intercom->channels[frame->channel_id];
        mivo_mutex_acquire(intercom->mutex, MivoWaitForever);
        IntercomRxCallback callback = channel->callback;
        void* context = channel->context;
        mivo_mutex_release(intercom->mutex);
        if(callback) {
            callback(frame->data, frame->data_size, context);
        } else if(!(intercom->unowned_warned & (1U << frame->channel_id))) {
            intercom->unowned_warned |= 1U << frame->channel_id;
            MIVO_LOG_W(TAG_CHANNEL, "Receive callback is NOT set, but other side is sending data (%s)",
                intercom_channel_get_name((IntercomChannelId)frame->channel_id));
        }
        return true;
    }
    // Only the link's own frames show that the stream is still in step: after lost
    // bytes, windows of padding can pass for empty data frames.
    intercom->last_rx_tick.store(mivo_get_tick());
    const IntercomMetaFrame* meta = (const IntercomMetaFrame*)frame->data;
    if(meta->type == IntercomMetaFrameTypeChannelReady) {
        mivo_event_flag_set(intercom->channels[meta->channel_id].flag, CHANNEL_FLAG_ANNOUNCED);
        MIVO_LOG_D(TAG_META, "OTHER side ready: %s", intercom_channel_get_name((IntercomChannelId)meta->channel_id));
    }
    return true;
}

static int32_t rx_thread_entry(void* context) {
    Intercom* intercom = (Intercom*)context;
    for(;;) {
        if(intercom->status.load() != IntercomStatusOk) break;
        mivo_hal_serial_dma_rx(intercom->serial, (uint8_t*)&intercom->rx_frame, INTERCOM_FRAME_SIZE);
        uint32_t flags =
            mivo_event_flag_wait(intercom->rx_events, RX_FLAG_DONE | RX_FLAG_STOP, MivoFlagWaitAny, MivoWaitForever);
        if(flags & 0x80000000U) continue;
        if(flags & RX_FLAG_STOP) break;
        if(!handle_frame(intercom)) break;
    }
    return 0;
}

static void on_tx_timeout(void* context) {
    Intercom* intercom = (Intercom*)context;
    set_status(intercom, IntercomStatusErrorTimeout);
}

static void on_heartbeat(void* context) {
    Intercom* intercom = (Intercom*)context;
    mivo_mutex_acquire(intercom->mutex, MivoWaitForever);
    intercom->heartbeat_pending = true;
    mivo_mutex_release(intercom->mutex);
    mivo_event_loop_set_custom_event(intercom->loop, EVENT_META);
}

// The co-processor's heartbeats come every period. One that restarted on its own
// waits for a handshake and sends nothing, and one whose stream lost bytes sends
// nothing this side can read as a meta frame; without this watch the link would
// read Ok for good.
static void on_heartbeat_timer(void* context) {
    Intercom* intercom = (Intercom*)context;
    uint32_t silent_ms = mivo_get_tick() - intercom->last_rx_tick.load();
    if(silent_ms >= INTERCOM_SILENCE_LIMIT_MS) {
        MIVO_LOG_E(TAG, "Nothing from the other side for %lu ms", (unsigned long)silent_ms);
        set_status(intercom, IntercomStatusErrorTimeout);
        return;
    }
    on_heartbeat(intercom);
}

static bool sync_serial(Intercom* intercom) {
    uint32_t start = mivo_get_tick();
    uint32_t budget = intercom->config.sync_timeout_ms;
    int confidence = 0;
    for(;;) {
        // CTS low: the other side's receiver is ready.
        if(!mivo_hal_serial_get_cts(intercom->serial)) {
            confidence++;
        } else if(confidence > 0) {
            confidence--;
        }
        if(confidence > 9) break;
        if(mivo_get_tick() - start >= budget) {
            MIVO_LOG_E(TAG_SYNC, "No presence signal from the other side");
            return false;
        }
        mivo_delay_ms(1);
    }

    const char* handshake = intercom->config.handshake;
    for(size_t i = 0; handshake[i] != '\0'; i++) {
        uint8_t expected = (uint8_t)handshake[i];
        bool sent = false;
        bool matched = false;
        while(!matched && mivo_get_tick() - start < budget) {
            if(!sent) {
                // Flow control may hold the line for a while: try again within the budget.
                sent = mivo_hal_serial_tx(intercom->serial, &expected, 1, 10);
                if(sent) mivo_hal_serial_tx_wait_complete(intercom->serial, 10);
                continue;
            }
            if(!mivo_hal_serial_rx_available(intercom->serial)) {
                mivo_delay_ms(1);
                continue;
            }
            // Anything else is noise from the other side's boot.
            matched = mivo_hal_serial_rx_byte(intercom->serial) == expected;
        }
        if(!matched) {
            if(sent) {
                MIVO_LOG_E(TAG_SYNC, "Handshake failure, possible version mismatch");
            } else {
                MIVO_LOG_E(TAG_SYNC, "Handshake failure, the other side never took character %u", (unsigned)i);
            }
            return false;
        }
    }
    return true;
}

static void start_up(Intercom* intercom) {
    mivo_hal_serial_init(intercom->serial, INTERCOM_BAUD_RATE);
    mivo_hal_serial_enable_flow_control(intercom->serial);
    intercom->config.reset_peer(intercom->serial, false);
    set_status(intercom, sync_serial(intercom) ? IntercomStatusOk : IntercomStatusErrorSync);
}

static void begin_operation(Intercom* intercom) {
    intercom->operating = true;
    MIVO_LOG_I(TAG, "Link up");
    mivo_hal_serial_set_tx_complete_callback(intercom->serial, on_tx_complete, intercom);
    mivo_hal_serial_set_rx_callback(intercom->serial, on_rx, intercom);
    mivo_hal_serial_dma_enable(intercom->serial);
    intercom->rx_thread = mivo_thread_alloc_ex("IntercomRxSrv", 2048, rx_thread_entry, intercom);
    mivo_thread_start(intercom->rx_thread);
    intercom->last_rx_tick.store(mivo_get_tick());
    mivo_event_loop_timer_start(intercom->heartbeat_timer, INTERCOM_HEARTBEAT_INTERVAL_MS);
    // The first heartbeat goes out now; announcements made before the link was up
    // go first of all.
    on_heartbeat(intercom);
    send_meta_or_release(intercom);
    // A request that came while the link was starting.
    if(intercom->reset_request.load() != RESET_NONE) mivo_event_loop_set_custom_event(intercom->loop, EVENT_RESET);
}

static void stop_operation(Intercom* intercom) {
    intercom->operating = false;
    mivo_event_loop_timer_stop(intercom->tx_timer);
    mivo_event_loop_timer_stop(intercom->heartbeat_timer);
    if(intercom->rx_thread) {
        mivo_event_flag_set(intercom->rx_events, RX_FLAG_STOP);
        mivo_thread_join(intercom->rx_thread);
        mivo_thread_free(intercom->rx_thread);
        intercom->rx_thread = nullptr;
    }
    mivo_hal_serial_dma_disable(intercom->serial);
    // A reception that completed before the port stopped is part of the old session.
    mivo_event_flag_clear(intercom->rx_events, RX_FLAG_DONE | RX_FLAG_STOP);
}

// With the transmit buffer held by the loop and nothing on the line. The state cell
// stays Ok throughout: its users treat every other value as the end of the link, and a
// deliberate restart is not one. Senders wait, within their own time-outs, until the
// co-processor announces its channels again; this side's channels are announced again
// among the first frames.
static void restart_link(Intercom* intercom) {
    intercom->resetting = false;
    bool boot_loader = intercom->reset_request.exchange(RESET_NONE) == RESET_BOOT_LOADER;
    if(intercom->operating) stop_operation(intercom);
    for(size_t i = 0; i < CHANNEL_COUNT; i++) mivo_event_flag_clear(intercom->channels[i].flag, CHANNEL_FLAG_ANNOUNCED);
    mivo_mutex_acquire(intercom->mutex, MivoWaitForever);
    intercom->announce_pending = intercom->opened;
    intercom->heartbeat_pending = false;
    mivo_mutex_release(intercom->mutex);
    intercom->config.reset_peer(intercom->serial, boot_loader);
    if(boot_loader) {
        // The boot loader speaks no frames; the link waits for the next restart.
        MIVO_LOG_I(TAG, "Co-processor in its boot loader, link paused");
        return;
    }
    MIVO_LOG_I(TAG, "Co-processor restarted, synchronising again");
    if(!sync_serial(intercom)) {
        set_status(intercom, IntercomStatusErrorSync);
        return; // the status change ends the link
    }
    begin_operation(intercom);
}

static void on_reset_request(Intercom* intercom) {
    uint8_t request = intercom->reset_request.load();
    if(request == RESET_NONE) return;
    if(intercom->terminal) {
        // The link stays down until reboot; the co-processor restarts all the same.
        intercom->reset_request.store(RESET_NONE);
        intercom->config.reset_peer(intercom->serial, request == RESET_BOOT_LOADER);
        return;
    }
    if(intercom->resetting) return;
    if(!intercom->started) {
        // The start-up resets the co-processor anyway.
        if(request == RESET_RESTART) intercom->reset_request.store(RESET_NONE);
        return;
    }
    if(!intercom->operating) {
        // Paused in the boot loader: the loop already holds the buffer.
        restart_link(intercom);
        return;
    }
    intercom->resetting = true;
    mivo_event_loop_timer_stop(intercom->heartbeat_timer);
    // Otherwise a sender or a transmission holds it, and its completion restarts.
    if(mivo_semaphore_acquire(intercom->tx_semaphore, 0) == MivoStatusOk) restart_link(intercom);
}

static void enter_terminal(Intercom* intercom, IntercomStatus status) {
    intercom->terminal = true;
    // A reset that waited for a transmission the link lost still moves the line.
    intercom->resetting = false;
    if(intercom->reset_request.load() != RESET_NONE) mivo_event_loop_set_custom_event(intercom->loop, EVENT_RESET);
    if(status == IntercomStatusErrorSync) MIVO_LOG_E(TAG, "Failed to sync with the other side");
    if(status == IntercomStatusErrorFraming) MIVO_LOG_E(TAG, "Corrupt frame received");
    if(status == IntercomStatusErrorTimeout) MIVO_LOG_E(TAG, "Other side is not responding");
    MIVO_LOG_E(TAG, "Unrecoverable error encountered, link down until reboot");
    mivo_event_loop_timer_stop(intercom->tx_timer);
    mivo_event_loop_timer_stop(intercom->heartbeat_timer);
}

static void on_events(uint32_t events, void* context) {
    Intercom* intercom = (Intercom*)context;
    if(intercom->terminal) {
        if(events & EVENT_RESET) on_reset_request(intercom);
        return;
    }
    if(events & EVENT_STATUS) {
        uint8_t status = intercom->status.load();
        if(status == IntercomStatusUnknown && !intercom->started) {
            intercom->started = true;
            start_up(intercom);
            return; // the status change posts the next step
        }
        if(status == IntercomStatusOk && !intercom->operating) begin_operation(intercom);
        if(status >= IntercomStatusErrorSync) {
            enter_terminal(intercom, (IntercomStatus)status);
            return;
        }
    }
    if(events & EVENT_RESET) on_reset_request(intercom);
    if(!intercom->operating) return;
    if(events & EVENT_TX_COMPLETE) {
        mivo_event_loop_timer_stop(intercom->tx_timer);
        send_meta_or_release(intercom);
    }
    if(events & EVENT_TX_SUBMITTED) start_transmission(intercom);
    if(events & EVENT_META) {
        // Only when the buffer is free; otherwise the next completion sends it.
        if(mivo_semaphore_acquire(intercom->tx_semaphore, 0) == MivoStatusOk) send_meta_or_release(intercom);
    }
}

Intercom* intercom_alloc(const IntercomConfig* config) {
    mivo_check(config != nullptr && config->serial != nullptr && config->reset_peer != nullptr);
    mivo_check(config->handshake != nullptr);
    Intercom* intercom = (Intercom*)mivo_malloc(sizeof(Intercom));
    new(&intercom->status) std::atomic<uint8_t>(IntercomStatusUnknown);
    new(&intercom->reset_request) std::atomic<uint8_t>(RESET_NONE);
    new(&intercom->last_rx_tick) std::atomic<uint32_t>(0);
    intercom->config = *config;
    intercom->serial = config->serial;
    intercom->loop = mivo_event_loop_alloc();
    intercom->tx_semaphore = mivo_semaphore_alloc(1, 0);
    intercom->tx_timer =
        mivo_event_loop_timer_alloc(intercom->loop, on_tx_timeout, MivoEventLoopTimerTypeOnce, intercom);
    intercom->heartbeat_timer =
        mivo_event_loop_timer_alloc(intercom->loop, on_heartbeat_timer, MivoEventLoopTimerTypePeriodic, intercom);
    intercom->mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    intercom->rx_events = mivo_event_flag_alloc();
    for(size_t i = 0; i < CHANNEL_COUNT; i++) {
        intercom->channels[i].intercom = intercom;
        intercom->channels[i].id = (IntercomChannelId)i;
        intercom->channels[i].flag = mivo_event_flag_alloc();
    }
    uint8_t status = IntercomStatusUnknown;
    intercom->state = mivo_state_alloc(sizeof(status));
    mivo_state_set(intercom->state, &status);
    mivo_event_loop_set_custom_event_callback(intercom->loop, on_events, intercom);
    // Subscribing posts the first status event, which starts the link.
    intercom->state_sub = mivo_state_subscribe(intercom->state, on_status, intercom);
    return intercom;
}

void intercom_run(Intercom* intercom) {
    mivo_check(intercom != nullptr);
    mivo_event_loop_run(intercom->loop);
}

void intercom_stop(Intercom* intercom) {
    mivo_check(intercom != nullptr);
    mivo_event_loop_stop(intercom->loop);
}

void intercom_free(Intercom* intercom) {
    mivo_check(intercom != nullptr);
    mivo_state_unsubscribe(intercom->state_sub);
    if(intercom->rx_thread) {
        mivo_event_flag_set(intercom->rx_events, RX_FLAG_STOP);
        mivo_thread_join(intercom->rx_thread);
        mivo_thread_free(intercom->rx_thread);
    }
    // After the receive thread: it arms the port. Releasing the port ends any
    // transfer still writing into the frame buffers.
    mivo_hal_serial_release(intercom->serial);
    mivo_event_flag_free(intercom->rx_events);
    mivo_event_loop_timer_free(intercom->tx_timer);
    mivo_event_loop_timer_free(intercom->heartbeat_timer);
    mivo_event_loop_free(intercom->loop);
    for(size_t i = 0; i < CHANNEL_COUNT; i++) mivo_event_flag_free(intercom->channels[i].flag);
    mivo_semaphore_free(intercom->tx_semaphore);
    mivo_mutex_free(intercom->mutex);
    // The runtime has no way to free a state cell yet; tests are the only callers.
    intercom->status.~atomic();
    intercom->reset_request.~atomic();
    intercom->last_rx_tick.~atomic();
    mivo_free(intercom);
}

IntercomChannel* intercom_channel_open(
    Intercom* intercom, IntercomChannelId channel_id, IntercomRxCallback callback, void* context) {
    mivo_check(intercom != nullptr);
    mivo_check((size_t)channel_id < CHANNEL_COUNT);
    IntercomChannel* channel = &intercom->channels[channel_id];
    mivo_mutex_acquire(intercom->mutex, MivoWaitForever);
    channel->callback = callback;
    channel->context = context;
    intercom->announce_pending |= 1U << channel_id;
    intercom->opened |= 1U << channel_id;
    mivo_mutex_release(intercom->mutex);
    mivo_event_loop_set_custom_event(intercom->loop, EVENT_META);
    return channel;
}

bool intercom_channel_wait_until_ready(IntercomChannel* channel, uint32_t timeout_ms) {
    mivo_check(channel != nullptr);
    uint32_t result =
        mivo_event_flag_wait(channel->flag, CHANNEL_FLAG_ANNOUNCED, MivoFlagWaitAny | MivoFlagNoClear, timeout_ms);
    return !(result & 0x80000000U) && (result & CHANNEL_FLAG_ANNOUNCED);
}

static uint32_t time_left(uint32_t start, uint32_t timeout_ms) {
    if(timeout_ms == MivoWaitForever) return MivoWaitForever;
    uint32_t elapsed = mivo_get_tick() - start;
    return elapsed >= timeout_ms ? 0 : timeout_ms - elapsed;
}

static size_t tx_internal(
    Intercom* intercom, uint8_t channel_id, const uint8_t* data, size_t size, uint32_t start, uint32_t timeout_ms) {
    for(;;) {
        if(mivo_semaphore_acquire(intercom->tx_semaphore, time_left(start, timeout_ms)) != MivoStatusOk) return 0;
        // An announcement still waiting goes before any data, so the other side
        // never sees data on a channel this side has not announced yet.
        IntercomMetaFrame meta = {};
        if(!take_meta(intercom, false, &meta)) break;
        intercom_build_frame(&intercom->tx_frame, IntercomChannelIdMax, (const uint8_t*)&meta, sizeof(meta));
        mivo_event_loop_set_custom_event(intercom->loop, EVENT_TX_SUBMITTED);
    }
    size_t taken = intercom_build_frame(&intercom->tx_frame, channel_id, data, size);
    mivo_event_loop_set_custom_event(intercom->loop, EVENT_TX_SUBMITTED);
    return taken;
}

size_t intercom_tx(IntercomChannel* channel, const uint8_t* data, size_t size, uint32_t timeout_ms) {
    mivo_check(channel != nullptr && data != nullptr && size > 0);
    uint32_t start = mivo_get_tick();
    if(!intercom_channel_wait_until_ready(channel, timeout_ms)) return 0;
    size_t sent = 0;
    while(sent < size) {
        if(time_left(start, timeout_ms) == 0) break;
        size_t taken =
            tx_internal(channel->intercom, (uint8_t)channel->id, data + sent, size - sent, start, timeout_ms);
        if(taken == 0) break;
        sent += taken;
    }
    return sent;
}

void intercom_reset_coprocessor(Intercom* intercom, IntercomResetMode mode) {
    mivo_check(intercom != nullptr);
    intercom->reset_request.store(mode == IntercomResetModeBootLoader ? RESET_BOOT_LOADER : RESET_RESTART);
    mivo_event_loop_set_custom_event(intercom->loop, EVENT_RESET);
}

MivoState* intercom_get_state(Intercom* intercom) {
    mivo_check(intercom != nullptr);
    return intercom->state;
}

static void reset_coprocessor(MivoHalSerial* serial, bool to_dfu) {
    (void)serial;
    mivo_hal_power_reset_917(to_dfu);
}

int32_t intercom_srv(void* p) {
    (void)p;
    IntercomConfig config = {
        .serial = mivo_hal_serial_acquire(MivoHalSerialIdCoprocessor),
        .reset_peer = reset_coprocessor,
        .handshake = version_get_githash(nullptr),
        .sync_timeout_ms = INTERCOM_SYNC_TIMEOUT_MS,
    };
    Intercom* intercom = intercom_alloc(&config);
    mivo_record_create(RECORD_INTERCOM, intercom);
    intercom_run(intercom);
    return 0;
}
