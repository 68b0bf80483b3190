/*
 * The "tls_crypto_test" shell command. With "sign <text>" it signs the text with the device key
 * and prints the signature in hex. With "cert device|intermediate" it prints that certificate.
 * With no arguments it signs random 800-byte messages until the pipe breaks or Ctrl+C. Any other
 * command, or an argument out of range, prints the usage before the record is opened. The record
 * is opened once per command and closed at its end whenever the open succeeded.
 */
#include "tls_crypto/tls_crypto_cli.h"

#include <string.h>

#include "cli/cli_args.h"
#include "tls_crypto/tls_crypto.h"

namespace {

// Counts consecutive failures, not a total: the 64th failure in a row (64 > 63) triggers a report,
// a reset to zero and a one-second pause.
constexpr uint32_t kMaxErrors = 63;
// After 10 such reports the stress loop ends on its own, even without Ctrl+C.
constexpr uint32_t kMaxErrorReports = 10;
constexpr uint32_t kRetryDelayMs = 1000;

// Each byte becomes two lowercase hex digits with no separators; a length of 0 prints only the
// label and the line end.
void print_hex(const char* label, const uint8_t* bytes, size_t length) {
    mivo_thread_printf("%s: ", label);
    for(size_t i = 0; i < length; i++) mivo_thread_printf("%02x", bytes[i]);
    mivo_thread_printf("\r\n");
}

// Test data only; nothing here needs to be unpredictable.
uint32_t next_random(uint32_t* state) {
    // Xorshift32 with shifts 13, 17 and 5; a state of 0 stays 0 for ever.
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return x;
}

void stress(PipeSide* pipe, TlsCrypto* tls_crypto) {
    // ORing in 1 keeps the seed nonzero, because a zero state would only ever yield zero words.
    uint32_t seed = mivo_get_tick() | 1U;
    // Off the command's small stack.
    uint8_t* data = (uint8_t*)mivo_malloc(TLS_CRYPTO_MESSAGE_SIZE);
    uint32_t errors = 0, reports = 0;
    uint32_t since = mivo_get_tick();
    while(reports < kMaxErrorReports && !cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        // 800 is a multiple of 4, so 200 words fill the buffer exactly, with no partial write at
        // the end.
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
        if(errors > kMaxErrors) {
            // "since" is the command's start or the previous report; the unsigned subtraction
            // stays right when the tick counter wraps.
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

// The first word of args becomes the command; whatever follows stays in args as its argument.
void cli_command_tls_crypto_test(PipeSide* pipe, MivoString* args, void* context) {
    (void)context;
    MivoString* command = mivo_string_alloc();
    bool has_command = args_read_string_and_trim(args, command);
    // Text of 1 to 800 bytes is the range tls_crypto_sign accepts without its fatal check. So
    // "sign" with no text, or with longer text, shows the usage instead of ending the program.
    bool sign = has_command && mivo_string_equal_str(command, "sign") && mivo_string_size(args) > 0 &&
                mivo_string_size(args) <= TLS_CRYPTO_MESSAGE_SIZE;
    bool cert = has_command && mivo_string_equal_str(command, "cert") &&
                (mivo_string_equal_str(args, "device") || mivo_string_equal_str(args, "intermediate"));
    // No command at all falls through to the stress run.
    if(has_command && !sign && !cert) {
        tls_crypto_usage();
        mivo_string_free(command);
        return;
    }
    // When the record cannot be opened, no branch runs and nothing is closed; only the command
    // string is freed.
    TlsCrypto* tls_crypto = (TlsCrypto*)cli_open_service_record(RECORD_TLS_CRYPTO);
    if(tls_crypto && sign) {
        TlsCryptoSignature signature;
        // The text's bytes are signed without a terminating NUL, since the length is the string's
        // size.
        const uint8_t* text = (const uint8_t*)mivo_string_get_cstr(args);
        TlsCryptoStatus status =
            tls_crypto_sign(tls_crypto, TlsCryptoKeyIdDevice, text, mivo_string_size(args), &signature);
        if(status == TlsCryptoStatusOk) {
            print_hex("signature", signature.bytes, signature.length);
        } else {
            mivo_thread_printf("\033[31mFailed to sign data\r\n\033[0m");
        }
    } else if(tls_crypto && cert) {
        // cert is set only for "device" or "intermediate", so anything but "device" here is the
        // intermediate key.
        TlsCryptoKeyId key = mivo_string_equal_str(args, "device") ? TlsCryptoKeyIdDevice : TlsCryptoKeyIdIntermediate;
        // The certificate is 804 bytes, so it goes on the heap, like the stress buffer.
        TlsCryptoCertificate* certificate = (TlsCryptoCertificate*)mivo_malloc(sizeof(TlsCryptoCertificate));
        if(tls_crypto_get_certificate(tls_crypto, key, certificate) == TlsCryptoStatusOk) {
            print_hex("certificate", certificate->bytes, certificate->length);
        } else {
            mivo_thread_printf("\033[31mFailed to get certificate\r\n\033[0m");
        }
        mivo_free(certificate);
    } else if(tls_crypto) {
        stress(pipe, tls_crypto);
    }
    if(tls_crypto) mivo_record_close(RECORD_TLS_CRYPTO);
    mivo_string_free(command);
}
