/*
 * Connects a local shell pipe to the co-processor's CLI channel on an intercom link. The service
 * thread runs an event loop over a queue of spawn requests, a receive buffer filled by the link's
 * receive thread, a tick, and custom events. A spawn attaches a pipe, sends a Spawn control byte
 * and starts a transmit thread that forwards pipe output as data messages, each led by a status
 * byte. Received data goes into rx and then, through deliver, into the pipe. A remote Disconnect,
 * the end of transmission or a lost link ends the session in end_session, which releases ended so
 * cli_intercom_join returns.
 */
#include "cli_intercom/cli_intercom_internal.h"

#include <atomic>
#include <new>

#include "shell/shell.h"

#define TAG "CliIntercom"

namespace {

constexpr uint32_t kQueueSize = 4;
constexpr uint32_t kTxStackSize = 1024;
constexpr uint32_t kSlCliStackSize = 4096;

// Custom loop events raised from other threads.
constexpr uint32_t kEventRemoteDisconnect = 1U << 0;
constexpr uint32_t kEventTxEnded = 1U << 1;
constexpr uint32_t kEventLinkLost = 1U << 2;

typedef enum {
    CliIntercomRequestSpawn,
} CliIntercomRequestType;

// Carries a spawn from the caller's thread to the service thread. pipe and status point into the
// caller's memory.
typedef struct {
    CliIntercomRequestType type;
    MivoRequest* request;
    PipeSide* pipe;
    bool close_pipe;
    CliIntercomSpawnStatus* status;
} CliIntercomRequest;

} // namespace

struct CliIntercom {
    MivoThreadId thread_id; // the service thread, which must never wait on itself
    MivoEventLoop* loop;
    MivoMessageQueue* queue;
    // Received text, from the link's receive thread to the service thread.
    MivoStreamBuffer* rx;
    IntercomLink* link;

    // The session; service thread, except the flags the other threads read.
    PipeSide* pipe;
    // Whether end_session closes the pipe; sl_cli passes false.
    bool close_pipe;
    MivoThread* tx_thread;
    // Set by spawn and cleared by end_session. The receive thread reads it to drop messages when
    // no session is attached.
    std::atomic<bool> attached;
    // The transmit thread checks this between pipe reads, each of which waits at most
    // CLI_INTERCOM_POLL_MS.
    std::atomic<bool> tx_stop;
    // Why a session should end, set by the threads that notice it.
    std::atomic<bool> tx_done;
    std::atomic<bool> remote_disconnected;
    // Created with a maximum count of 1 and an initial count of 0.
    MivoSemaphore* ended; // given when a session ends

    // Counted on the receive thread and reported from the tick; dropped_reported is touched only
    // on the service thread.
    std::atomic<uint32_t> dropped;
    uint32_t dropped_reported;
};

namespace {

// A control message is just the status byte with length 0, and it succeeds only if that one byte
// went out.
bool send_control(CliIntercom* ci, CliIntercomMessageType type) {
    uint8_t status = cli_intercom_status_byte(type, 0);
    return ci->link->send(&status, 1, CLI_INTERCOM_CONTROL_TIMEOUT_MS) == 1;
}

// Received text into the pipe, as far as the pipe has room; the rest waits in the
// buffer for the next data or tick.
void deliver(CliIntercom* ci) {
    // Each step takes no more than the pipe's free space and the piece size, without waiting. For
    // example, with room for 3 bytes, 3 are moved and the rest stays in rx.
    uint8_t piece[CLI_INTERCOM_PIPE_PIECE];
    while(mivo_stream_buffer_bytes_available(ci->rx) > 0) {
        // With no pipe the room is 0, so received bytes stay in rx.
        size_t room = ci->pipe ? pipe_spaces_available(ci->pipe) : 0;
        if(room == 0) break;
        size_t want = room < sizeof(piece) ? room : sizeof(piece);
        size_t got = mivo_stream_buffer_receive(ci->rx, piece, want, 0);
        if(got == 0) break;
        pipe_send_timeout(ci->pipe, piece, got, 0);
    }
}

void discard_received(CliIntercom* ci) {
    uint8_t piece[CLI_INTERCOM_PIPE_PIECE];
    while(mivo_stream_buffer_receive(ci->rx, piece, sizeof(piece), 0) > 0) {
    }
}

int32_t tx_thread(void* context) {
    CliIntercom* ci = (CliIntercom*)context;
    // Byte 0 holds the status byte and the payload starts at byte 1.
    uint8_t message[1 + CLI_INTERCOM_PAYLOAD_MAX];
    while(!ci->tx_stop) {
        size_t length = pipe_receive_timeout(ci->pipe, message + 1, CLI_INTERCOM_PAYLOAD_MAX, CLI_INTERCOM_POLL_MS);
        if(length > 0) {
            message[0] = cli_intercom_status_byte(CliIntercomMessageTypeData, (uint8_t)length);
            // A partial send counts as a failure.
            if(ci->link->send(message, length + 1, CLI_INTERCOM_DATA_TIMEOUT_MS) != length + 1) {
                MIVO_LOG_E(TAG, "TX failed, disconnecting");
                break;
            }
        } else if(pipe_state(ci->pipe) == PipeStateBroken) {
            break;
        }
    }
    // Disconnect is sent on every exit from the loop. tx_done and the event then let the service
    // thread end the session; when end_session itself set tx_stop, attached is already false and
    // the event is ignored.
    send_control(ci, CliIntercomMessageTypeDisconnect);
    ci->tx_done = true;
    mivo_event_loop_set_custom_event(ci->loop, kEventTxEnded);
    return 0;
}

void end_session(CliIntercom* ci) {
    // Clearing attached first stops the receive thread from filling rx. The transmit thread is
    // joined before the pipe is closed or cleared, and ended is released last, so a join returns
    // only after the pipe is let go.
    if(!ci->attached) return;
    ci->attached = false;
    ci->tx_stop = true;
    if(ci->tx_thread) {
        mivo_thread_join(ci->tx_thread);
        mivo_thread_free(ci->tx_thread);
        ci->tx_thread = nullptr;
    }
    // The co-processor's last words (a goodbye before its Disconnect) still go out.
    deliver(ci);
    discard_received(ci);
    if(ci->close_pipe) pipe_close(ci->pipe);
    ci->pipe = nullptr;
    MIVO_LOG_I(TAG, "Session ended");
    mivo_semaphore_release(ci->ended);
}

CliIntercomSpawnStatus spawn(CliIntercom* ci, PipeSide* pipe, bool close_pipe) {
    if(ci->attached) return CliIntercomSpawnStatusChannelTaken;
    // A join belongs to the session spawned last.
    mivo_semaphore_acquire(ci->ended, 0);
    // Drops bytes left in rx so the new pipe starts empty.
    discard_received(ci);
    ci->pipe = pipe;
    ci->close_pipe = close_pipe;
    ci->tx_stop = false;
    ci->tx_done = false;
    ci->remote_disconnected = false;
    // Set after every other session field, so the other threads see a complete session.
    ci->attached = true;
    // If Spawn is not sent, end_session releases ended and no transmit thread exists; the caller
    // gets Timeout.
    if(!send_control(ci, CliIntercomMessageTypeSpawn)) {
        MIVO_LOG_W(TAG, "The co-processor did not take the session");
        end_session(ci);
        return CliIntercomSpawnStatusTimeout;
    }
    ci->tx_thread = mivo_thread_alloc_ex("CliIntercomTx", kTxStackSize, tx_thread, ci);
    mivo_thread_start(ci->tx_thread);
    MIVO_LOG_I(TAG, "Session started");
    return CliIntercomSpawnStatusOk;
}

void on_request(void* object, void* context) {
    CliIntercom* ci = (CliIntercom*)context;
    CliIntercomRequest request;
    // The loop calls this only when the queue has input, so it does not wait.
    if(mivo_message_queue_get((MivoMessageQueue*)object, &request, 0) != MivoStatusOk) return;
    // The pipe and the status belong to a caller that may have given up.
    if(!mivo_request_take(request.request)) return;
    switch(request.type) {
    case CliIntercomRequestSpawn:
        *request.status = spawn(ci, request.pipe, request.close_pipe);
        break;
    }
    mivo_request_complete(request.request);
}

void on_rx_data(void* object, void* context) {
    (void)object;
    // The subscription is edge-triggered; whatever the pipe cannot take now is retried on the
    // tick.
    deliver((CliIntercom*)context);
}

void on_tick(void* context) {
    CliIntercom* ci = (CliIntercom*)context;
    // Delivery is retried here for bytes left while the pipe was full. The difference is unsigned,
    // so it stays right after the counter wraps.
    if(ci->attached) deliver(ci);
    uint32_t dropped = ci->dropped;
    if(dropped != ci->dropped_reported) {
        MIVO_LOG_W(TAG, "Dropped %lu received bytes: the session reads too slowly",
            (unsigned long)(dropped - ci->dropped_reported));
        ci->dropped_reported = dropped;
    }
}

void on_custom_event(uint32_t events, void* context) {
    CliIntercom* ci = (CliIntercom*)context;
    // An event may outlive the session that raised it: only the flags of the
    // session attached now count.
    if(!ci->attached) return;
    // A lost link ends the session whatever the flags say. The other causes are read from the
    // flags, which spawn resets, not from the event bits.
    if(events & kEventLinkLost) {
        MIVO_LOG_W(TAG, "Intercom lost sync, signaling death");
        end_session(ci);
    } else if(ci->remote_disconnected || ci->tx_done) {
        end_session(ci);
    }
}

void received(const uint8_t* data, size_t size, void* context) {
    cli_intercom_on_rx((CliIntercom*)context, data, size);
}

void link_status_changed(IntercomStatus status, void* context) {
    // Any status from IntercomStatusErrorSync upward counts as a lost link.
    if(status >= IntercomStatusErrorSync) cli_intercom_on_link_lost((CliIntercom*)context);
}

} // namespace

// Must run on the service thread, whose id is kept for requests. The atomics are constructed in
// place because mivo_malloc returns raw memory.
CliIntercom* cli_intercom_alloc(IntercomLink* link) {
    mivo_check(link != nullptr);
    CliIntercom* ci = (CliIntercom*)mivo_malloc(sizeof(CliIntercom));
    ci->thread_id = mivo_thread_get_current_id();
    new(&ci->attached) std::atomic<bool>(false);
    new(&ci->tx_stop) std::atomic<bool>(false);
    new(&ci->tx_done) std::atomic<bool>(false);
    new(&ci->remote_disconnected) std::atomic<bool>(false);
    new(&ci->dropped) std::atomic<uint32_t>(0);
    ci->link = link;
    ci->loop = mivo_event_loop_alloc();
    ci->queue = mivo_message_queue_alloc(kQueueSize, sizeof(CliIntercomRequest));
    ci->rx = mivo_stream_buffer_alloc(CLI_INTERCOM_RX_BUFFER_SIZE, 1);
    ci->ended = mivo_semaphore_alloc(1, 0);
    mivo_event_loop_subscribe_message_queue(ci->loop, ci->queue, MivoEventLoopEventIn, on_request, ci);
    mivo_event_loop_subscribe_stream_buffer(
        ci->loop, ci->rx, (MivoEventLoopEvent)(MivoEventLoopEventIn | MivoEventLoopEventFlagEdge), on_rx_data, ci);
    mivo_event_loop_tick_set(ci->loop, CLI_INTERCOM_POLL_MS, on_tick, ci);
    mivo_event_loop_set_custom_event_callback(ci->loop, on_custom_event, ci);
    return ci;
}

void cli_intercom_run(CliIntercom* ci) {
    if(!ci->link->open(IntercomChannelIdCli, received, ci)) MIVO_LOG_E(TAG, "Failed to open the channel");
    ci->link->subscribe_status(link_status_changed, ci);
    mivo_event_loop_run(ci->loop);
}

void cli_intercom_stop(CliIntercom* ci) {
    mivo_event_loop_stop(ci->loop);
}

void cli_intercom_free(CliIntercom* ci) {
    // end_session joins the transmit thread before the loop and buffers it might touch are freed.
    end_session(ci);
    mivo_event_loop_unsubscribe(ci->loop, ci->queue);
    mivo_event_loop_unsubscribe(ci->loop, ci->rx);
    mivo_event_loop_free(ci->loop);
    mivo_message_queue_free(ci->queue);
    mivo_stream_buffer_free(ci->rx);
    mivo_semaphore_free(ci->ended);
    mivo_free(ci);
}

// Runs on the link's receive thread. The top two bits of byte 0 give the type and the masked low
// bits give the payload length.
void cli_intercom_on_rx(CliIntercom* ci, const uint8_t* data, size_t size) {
    // What comes over the link is outside input: a bad message is dropped, never fatal.
    if(size == 0) return;
    CliIntercomMessageType type = (CliIntercomMessageType)(data[0] >> 6);
    size_t length = data[0] & CLI_INTERCOM_PAYLOAD_MAX;
    // size is at least 1 here, so size - 1 cannot wrap. For example, 4 bytes declaring 5 gives 5 >
    // 3, and the message is dropped.
    if(length > size - 1) {
        MIVO_LOG_W(TAG, "Dropped a message of %u bytes declaring %u", (unsigned)size, (unsigned)length);
        return;
    }
    if(!ci->attached) return;
    if(type == CliIntercomMessageTypeData) {
        // The receive thread serves every channel: never wait for a slow session.
        size_t taken = mivo_stream_buffer_send(ci->rx, data + 1, length, 0);
        // For example, if 6 of 10 bytes fit, dropped grows by 4.
        if(taken < length) ci->dropped += (uint32_t)(length - taken);
    } else if(type == CliIntercomMessageTypeDisconnect) {
        // The flag is set before the event, so on_custom_event sees it; other message types are
        // ignored.
        ci->remote_disconnected = true;
        mivo_event_loop_set_custom_event(ci->loop, kEventRemoteDisconnect);
    }
}

void cli_intercom_on_link_lost(CliIntercom* ci) {
    mivo_event_loop_set_custom_event(ci->loop, kEventLinkLost);
}

uint32_t cli_intercom_get_dropped(CliIntercom* ci) {
    return ci->dropped;
}

CliIntercomSpawnStatus cli_intercom_spawn(CliIntercom* ci, PipeSide* pipe, bool close_pipe_on_detach) {
    mivo_check(ci != nullptr && pipe != nullptr);
    // Stays Timeout if the service never answers. status lives on this stack, which is why
    // on_request takes the request before writing it.
    CliIntercomSpawnStatus status = CliIntercomSpawnStatusTimeout;
    CliIntercomRequest request = {};
    request.type = CliIntercomRequestSpawn;
    request.request = mivo_request_alloc(ci->thread_id);
    request.pipe = pipe;
    request.close_pipe = close_pipe_on_detach;
    request.status = &status;
    if(mivo_request_post_and_wait(request.request, ci->queue, &request, CLI_INTERCOM_SPAWN_TIMEOUT_MS) !=
        MivoStatusOk) {
        MIVO_LOG_E(TAG, "Spawn got no answer");
    }
    return status;
}

void cli_intercom_join(CliIntercom* ci) {
    mivo_check(ci != nullptr);
    // Blocks until the session ends, then gives the semaphore back; the next spawn clears it
    // again.
    mivo_check(mivo_semaphore_acquire(ci->ended, MivoWaitForever) == MivoStatusOk);
    // Later joins of the same ended session return at once too.
    mivo_semaphore_release(ci->ended);
}

void cli_command_sl_cli(PipeSide* pipe, MivoString* args, void* context) {
    (void)args;
    (void)context;
    CliIntercom* ci = (CliIntercom*)mivo_record_open(RECORD_CLI_INTERCOM);
    // Flushes pending output before the co-processor's text shares the pipe, which the shell
    // keeps, so close_pipe is false.
    mivo_thread_stdout_flush();
    CliIntercomSpawnStatus status = cli_intercom_spawn(ci, pipe, false);
    if(status == CliIntercomSpawnStatusOk) {
        cli_intercom_join(ci);
    } else if(status == CliIntercomSpawnStatusChannelTaken) {
        mivo_thread_printf("\033[31mThe co-processor shell is in use by another session\033[0m\r\n");
    } else {
        mivo_thread_printf("\033[31mThe co-processor shell does not answer\033[0m\r\n");
    }
    mivo_record_close(RECORD_CLI_INTERCOM);
}

int32_t cli_intercom_srv(void* p) {
    (void)p;
    CliIntercom* ci = cli_intercom_alloc(intercom_link_alloc());
    // The record is created before the command is registered, so sl_cli can open it.
    mivo_record_create(RECORD_CLI_INTERCOM, ci);

    CliRegistry* registry = (CliRegistry*)mivo_record_open(CLI_RECORD);
    cli_registry_add_command_ex(registry, "sl_cli",
        (CliCommandFlag)(CliCommandFlagParallelSafe | CliCommandFlagExclusive), cli_command_sl_cli, nullptr,
        kSlCliStackSize);
    mivo_record_close(CLI_RECORD);

    cli_intercom_run(ci);
    // The loop is not expected to return while the service runs.
    mivo_crash("CliIntercomSrv loop ended");
}
