// Inside the key store service: the object built over a link, so tests can play
// the co-processor with the link fake, and the wire layout both sides share.
#pragma once

#include <stdbool.h>

#include "intercom/intercom_link.h"
#include "tls_crypto/tls_crypto.h"

#define TLS_CRYPTO_REQUEST_SIZE 812U
#define TLS_CRYPTO_RESPONSE_SIZE 808U
#define TLS_CRYPTO_QUEUE_TIMEOUT_MS 1000U
#define TLS_CRYPTO_SEND_TIMEOUT_MS 1000U
// From the end of the send: the whole wait for the answer, whatever else arrives.
#define TLS_CRYPTO_RESPONSE_TIMEOUT_MS 1000U
// A queued request waits for the one ahead of it and its own exchange, each bounded
// by the send and answer time-outs; past that the service is stuck.
#define TLS_CRYPTO_ANSWER_TIMEOUT_MS (2 * (TLS_CRYPTO_SEND_TIMEOUT_MS + TLS_CRYPTO_RESPONSE_TIMEOUT_MS) + 1000U)

// Request: type @0, id u16 @2, key_id @4, message @8, length u32 @808.
// Response: type @0, status @1, id u16 @2, then certificate @4 with its length u32
// @804, or signature @4 with its length u32 @84. Little-endian.
typedef enum {
    TlsCryptoRequestTypeGetCertificate = 0,
    TlsCryptoRequestTypeSignMessage = 1,
} TlsCryptoRequestType;

#define TLS_CRYPTO_CERTIFICATE_LENGTH_OFFSET 804U
#define TLS_CRYPTO_SIGNATURE_LENGTH_OFFSET 84U

// The link outlives the service.
TlsCrypto* tls_crypto_alloc(IntercomLink* link);
// Opens the channel, then serves requests until tls_crypto_stop (tests only; the
// device never stops).
void tls_crypto_run(TlsCrypto* tls_crypto);
void tls_crypto_stop(TlsCrypto* tls_crypto); // any thread
void tls_crypto_free(TlsCrypto* tls_crypto);

// One received response; on the link's receive thread, never waits. A payload of
// the wrong size is refused with a log line. Returns whether it was queued.
bool tls_crypto_on_rx(TlsCrypto* tls_crypto, const uint8_t* data, size_t size);
