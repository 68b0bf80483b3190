/*
 * Implements three shell commands that reach co-processor services through their records: input
 * dumps or injects key events, status_lights sets a static colour, and tls_crypto_test signs data
 * or prints certificates. Each command parses its arguments with the cli_args readers, prints
 * usage on anything it does not accept, opens the service record only after parsing succeeds, and
 * closes it before returning. Long-running modes poll cli_is_pipe_broken_or_is_etx_next_char, so
 * Ctrl+C or a broken pipe ends them.
 */
#include "cli/cli_commands_coproc.h"

#include <string.h>

#include "cli/cli_args.h"
#include "input/input.h"
#include "status_lights/status_lights.h"
#include "tls_crypto/tls_crypto.h"

namespace {

// Events buffered between the input thread and the dump; arrivals beyond this before the command
// reads them are dropped.
constexpr uint32_t kDumpQueueSize = 8;
// Longest wait for one event, which also bounds how long Ctrl+C goes unnoticed during a dump.
constexpr uint32_t kDumpPollMs = 100;
// Consecutive sign failures tolerated; the 64th in a row triggers a retry report.
constexpr uint32_t kMaxErrors = 63;
// The stress loop ends after this many retry reports.
constexpr uint32_t kMaxErrorReports = 10;
// Pause after each retry report before signing again.
constexpr uint32_t kRetryDelayMs = 1000;

// A record that no running service created would block the shell for ever.
void* open_record(const char* name) {
    if(!mivo_record_exists(name)) {
        mivo_thread_printf("Service \"%s\" is not running\r\n", name);
        return nullptr;
    }
    return mivo_record_open(name);
}

// Prints each byte as two lower-case hex digits after the label, then a line end; e.g. {0x0a,
// 0xff} gives "label: 0aff".
void print_hex(const char* label, const uint8_t* bytes, size_t length) {
    mivo_thread_printf("%s: ", label);
    for(size_t i = 0; i < length; i++) mivo_thread_printf("%02x", bytes[i]);
    mivo_thread_printf("\r\n");
}

// --- input -------------------------------------------------------------------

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
    // The subscription copies events into this queue from the input thread; this thread takes them
    // out with a timeout so the stop check runs between events.
    MivoMessageQueue* queue = mivo_message_queue_alloc(kDumpQueueSize, sizeof(InputEvent));
    MivoPubSubSubscription* subscription = mivo_pubsub_subscribe(events, dump_event, queue);
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        InputEvent event;
        // Keys and types outside the known ranges are skipped rather than looked up by name.
        if(mivo_message_queue_get(queue, &event, kDumpPollMs) == MivoStatusOk && event.key < InputKeyMAX &&
            event.type < InputTypeMAX) {
            mivo_thread_printf("key: %s type: %s\r\n", input_get_key_name((InputKey)event.key),
                input_get_type_name((InputType)event.type));
        }
    }
    // Unsubscribe before freeing the queue, since the callback writes into it for as long as the
    // subscription exists.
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
        // Short-circuits: send holds only if the word is "send", both names are present and both
        // resolve; any failure leaves send false and prints usage.
        send = mivo_string_equal_str(command, "send") && args_read_string_and_trim(args, key_name) &&
               args_read_string_and_trim(args, type_name) &&
               input_get_key_from_name(mivo_string_get_cstr(key_name), &key) &&
               input_get_type_from_name(mivo_string_get_cstr(type_name), &type);
    }
    if(!dump && !send) {
        input_usage();
    } else {
        MivoPubSub* events = (MivoPubSub*)open_record(RECORD_INPUT_EVENTS);
        if(events && dump) input_dump(pipe, events);
        if(events && send) {
            // Straight onto the channel: no timing and no switch change.
            InputEvent event = {(uint8_t)key, (uint8_t)type, 0, 0};
            mivo_pubsub_publish(events, &event);
        }
        // Closed only when the open succeeded.
        if(events) mivo_record_close(RECORD_INPUT_EVENTS);
    }
    mivo_string_free(command);
    mivo_string_free(key_name);
    mivo_string_free(type_name);
}

// --- status_lights -----------------------------------------------------------

void cli_command_status_lights(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe, (void)context;
    int32_t rgb[3] = {};
    bool valid = true;
    // Stops at the first missing, non-numeric or out-of-range value; valid stays false from then
    // on.
    for(int32_t& value : rgb) valid = valid && args_read_int_and_trim(args, &value) && value >= 0 && value <= 255;
    // Leftover text fails too, e.g. "10 20 30 40".
    if(!valid || mivo_string_size(args) != 0) {
        mivo_thread_printf("Usage:\r\n");
        mivo_thread_printf("status_lights <0-255> <0-255> <0-255>\r\n");
        return;
    }
    StatusLights* lights = (StatusLights*)open_record(RECORD_STATUS_LIGHTS);
    if(!lights) return;
    // The three values go into Color in reverse order, with 255 as the fourth field.
    Color color = {(uint8_t)rgb[2], (uint8_t)rgb[1], (uint8_t)rgb[0], 255};
    if(status_lights_run_preset(lights, StatusLightsPresetStaticColor, color) != StatusLightsStatusOk) {
        mivo_thread_printf("Failed to set status lights color\r\n");
    }
    mivo_record_close(RECORD_STATUS_LIGHTS);
}

// --- tls_crypto_test ---------------------------------------------------------

namespace {

// Test data only; nothing here needs to be unpredictable.
uint32_t next_random(uint32_t* state) {
    // Xorshift with shifts 13, 17 and 5; a zero state would stay zero for ever.
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return x;
}

void stress(PipeSide* pipe, TlsCrypto* tls_crypto) {
    // Forced odd so the xorshift state never starts at zero.
    uint32_t seed = mivo_get_tick() | 1U;
    // Off the command's small stack.
    uint8_t* data = (uint8_t*)mivo_malloc(TLS_CRYPTO_MESSAGE_SIZE);
    uint32_t errors = 0, reports = 0;
    uint32_t since = mivo_get_tick();
    while(reports < kMaxErrorReports && !cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        // Fresh random bytes each round, so each signature covers new data.
        for(size_t i = 0; i < TLS_CRYPTO_MESSAGE_SIZE; i += 4) {
            uint32_t value = next_random(&seed);
            memcpy(data + i, &value, 4);
        }
        TlsCryptoSignature signature;
        if(tls_crypto_sign(tls_crypto, TlsCryptoKeyIdDevice, data, TLS_CRYPTO_MESSAGE_SIZE, &signature) !=
            TlsCryptoStatusOk) {
            mivo_thread_printf("\033[31mFailed to sign data\r\n\033[0m");
            errors++;
        } else if(errors > 0) {
            mivo_thread_printf("\033[32mRecovered after %lu errors\r\n\033[0m", (unsigned long)errors);
            errors = 0;
        }
        // errors counts consecutive failures; at 64 the loop prints the seconds since the last
        // report or the start, counts a report and pauses before retrying.
        if(errors > kMaxErrors) {
            uint32_t now = mivo_get_tick();
            mivo_thread_printf("\033[33mMax error count reached in %lu s, retrying ...\r\n\033[0m",
                (unsigned long)((now - since) / 1000));
            since = now;
            reports++;
            errors = 0;
            mivo_delay_ms(kRetryDelayMs);
        }
    }
    mivo_free(data);
}

void tls_crypto_usage(void) {
    mivo_thread_printf("Usage:\r\n");
    mivo_thread_printf("tls_crypto_test\t - sign random data until Ctrl+C\r\n");
    mivo_thread_printf("tls_crypto_test sign <text>\t - sign the text, print the signature\r\n");
    mivo_thread_printf("tls_crypto_test cert <device|intermediate>\t - print a certificate (DER)\r\n");
}

} // namespace

void cli_command_tls_crypto_test(PipeSide* pipe, MivoString* args, void* context) {
    (void)context;
    MivoString* command = mivo_string_alloc();
    bool has_command = args_read_string_and_trim(args, command);
    // The whole rest of args, spaces included, is the text to sign, and it must be 1 to
    // TLS_CRYPTO_MESSAGE_SIZE bytes long.
    bool sign = has_command && mivo_string_equal_str(command, "sign") && mivo_string_size(args) > 0 &&
                mivo_string_size(args) <= TLS_CRYPTO_MESSAGE_SIZE;
    // args must be exactly one of the two names, with nothing after it.
    bool cert = has_command && mivo_string_equal_str(command, "cert") &&
                (mivo_string_equal_str(args, "device") || mivo_string_equal_str(args, "intermediate"));
    // With no command at all the code falls through to the stress test; only an unknown or
    // malformed command prints usage.
    if(has_command && !sign && !cert) {
        tls_crypto_usage();
        mivo_string_free(command);
        return;
    }
    TlsCrypto* tls_crypto = (TlsCrypto*)open_record(RECORD_TLS_CRYPTO);
    if(tls_crypto && sign) {
        TlsCryptoSignature signature;
        const uint8_t* text = (const uint8_t*)mivo_string_get_cstr(args);
        TlsCryptoStatus status =
            tls_crypto_sign(tls_crypto, TlsCryptoKeyIdDevice, text, mivo_string_size(args), &signature);
        if(status == TlsCryptoStatusOk) {
            print_hex("signature", signature.bytes, signature.length);
        } else {
            mivo_thread_printf("\033[31mFailed to sign data\r\n\033[0m");
        }
    } else if(tls_crypto && cert) {
        TlsCryptoKeyId key = mivo_string_equal_str(args, "device") ? TlsCryptoKeyIdDevice : TlsCryptoKeyIdIntermediate;
        // Held on the heap rather than on the command's stack.
        TlsCryptoCertificate* certificate = (TlsCryptoCertificate*)mivo_malloc(sizeof(TlsCryptoCertificate));
        if(tls_crypto_get_certificate(tls_crypto, key, certificate) == TlsCryptoStatusOk) {
            print_hex("certificate", certificate->bytes, certificate->length);
        } else {
            mivo_thread_printf("\033[31mFailed to get certificate\r\n\033[0m");
        }
        mivo_free(certificate);
    } else if(tls_crypto) {
        // No command was given: runs until Ctrl+C, a broken pipe, or kMaxErrorReports retry
        // reports.
        stress(pipe, tls_crypto);
    }
    if(tls_crypto) mivo_record_close(RECORD_TLS_CRYPTO);
    mivo_string_free(command);
}
