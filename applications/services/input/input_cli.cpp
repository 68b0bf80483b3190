/*
 * Implements the input shell command. dump subscribes to the event channel through a small queue
 * and prints each event until CTRL+C or a broken pipe. send publishes one event built from a key
 * name and a type name.
 */
#include "input/input_cli.h"

#include "cli/cli_args.h"
#include "input/input.h"

namespace {

// At most eight events wait to be printed; more arriving between polls are dropped by dump_event.
constexpr uint32_t kDumpQueueSize = 8;
constexpr uint32_t kDumpPollMs = 100;

void input_usage(void) {
    mivo_thread_printf("Usage: input <command>\r\n");
    mivo_thread_printf("Commands:\r\n");
    mivo_thread_printf("\tdump - Dumps incoming input events\r\n");
    mivo_thread_printf("\tsend <key> <type> - Inject input\r\n");
}

// On the input thread: never waits; a full queue drops the event.
void dump_event(const void* message, void* context) {
    mivo_message_queue_put((MivoMessageQueue*)context, message, 0);
}

void input_dump(PipeSide* pipe, MivoPubSub* events) {
    mivo_thread_printf("Press CTRL+C to stop\r\n");
    MivoMessageQueue* queue = mivo_message_queue_alloc(kDumpQueueSize, sizeof(InputEvent));
    MivoPubSubSubscription* subscription = mivo_pubsub_subscribe(events, dump_event, queue);
    // The 100 ms poll limits how long CTRL+C or a broken pipe waits to be noticed.
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        InputEvent event;
        // The range checks keep out-of-range events away from the name functions, whose checks are
        // fatal.
        if(mivo_message_queue_get(queue, &event, kDumpPollMs) == MivoStatusOk && event.key < InputKeyMAX &&
            event.type < InputTypeMAX) {
            mivo_thread_printf("key: %s type: %s\r\n", input_get_key_name((InputKey)event.key),
                input_get_type_name((InputType)event.type));
        }
    }
    // Unsubscribing before freeing the queue keeps the callback from putting events into a freed
    // queue.
    mivo_pubsub_unsubscribe(events, subscription);
    mivo_message_queue_free(queue);
}

} // namespace

void cli_command_input(PipeSide* pipe, MivoString* args, void* context) {
    (void)context;
    MivoString* command = mivo_string_alloc();
    MivoString* key_name = mivo_string_alloc();
    MivoString* type_name = mivo_string_alloc();
    InputKey key = InputKeyMAX;
    InputType type = InputTypeMAX;
    bool dump = false, send = false;
    if(args_read_string_and_trim(args, command)) {
        dump = mivo_string_equal_str(command, "dump");
        // A short-circuit chain: send is true only when the command is send, both arguments are
        // present, and they name a known key and type, as in send InputKeyOk InputTypeShort. Any
        // failure falls through to the usage text.
        send = mivo_string_equal_str(command, "send") && args_read_string_and_trim(args, key_name) &&
               args_read_string_and_trim(args, type_name) &&
               input_get_key_from_name(mivo_string_get_cstr(key_name), &key) &&
               input_get_type_from_name(mivo_string_get_cstr(type_name), &type);
    }
    if(!dump && !send) {
        input_usage();
    } else {
        MivoPubSub* events = (MivoPubSub*)cli_open_service_record(RECORD_INPUT_EVENTS);
        if(events && dump) input_dump(pipe, events);
        if(events && send) {
            // Straight onto the channel: no timing and no switch change.
            InputEvent event = {(uint8_t)key, (uint8_t)type, 0, 0};
            mivo_pubsub_publish(events, &event);
        }
        // The record is closed only when it was opened.
        if(events) mivo_record_close(RECORD_INPUT_EVENTS);
    }
    mivo_string_free(command);
    mivo_string_free(key_name);
    mivo_string_free(type_name);
}
