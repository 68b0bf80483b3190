/*
 * Lets any thread ask the co-processor's key store for a certificate or a signature, one request
 * at a time. tls_crypto_get_certificate and tls_crypto_sign fill an API message, and request()
 * puts it on a one-slot queue and waits. The service thread in tls_crypto_run takes it, and
 * serve() packs it into a fixed-size frame with a fresh id, sends it over the link and waits for
 * the matching answer that tls_crypto_on_rx queues from the receive thread. The answer is copied
 * into the caller's buffers and the status written back; tls_crypto_stop ends the loop with a Stop
 * message.
 */
#include "tls_crypto/tls_crypto_internal.h"

#include <string.h>

#include "mivo/core/core.h"

#define TAG "TlsCrypto"

namespace {

// Room for one late answer besides the awaited one; the receive thread never waits.
constexpr uint32_t kResponseQueueSize = 2;

typedef enum {
    TlsCryptoApiMessageTypeGetCertificate = 0,
    TlsCryptoApiMessageTypeSignMessage = 1,
    TlsCryptoApiMessageTypeStop = 2,
} TlsCryptoApiMessageType;

// This struct is copied by value through the API queue; status and request let serve report back
// to the waiting caller.
typedef struct {
    TlsCryptoApiMessageType type;
    TlsCryptoStatus* status;
    MivoRequest* request; // null for Stop
    union {
        struct {
            TlsCryptoKeyId key_id;
            TlsCryptoCertificate* certificate;
        } get_cert;
        struct {
            TlsCryptoKeyId key_id;
            const uint8_t* data;
            size_t data_len;
            TlsCryptoSignature* signature;
        } sign_message;
    };
} TlsCryptoApiMessage;

// Little-endian: 0x1234 is stored as 0x34 then 0x12, and get_u16 reads it back the same way.
void put_u16(uint8_t* at, uint16_t value) {
    at[0] = (uint8_t)value;
    at[1] = (uint8_t)(value >> 8);
}

void put_u32(uint8_t* at, uint32_t value) {
    for(int i = 0; i < 4; i++) at[i] = (uint8_t)(value >> (8 * i));
}

uint16_t get_u16(const uint8_t* at) {
    return (uint16_t)(at[0] | (at[1] << 8));
}

uint32_t get_u32(const uint8_t* at) {
    return (uint32_t)at[0] | ((uint32_t)at[1] << 8) | ((uint32_t)at[2] << 16) | ((uint32_t)at[3] << 24);
}

// Any type other than GetCertificate is named SignMessage; only those two types reach it.
const char* type_name(uint8_t type) {
    return type == TlsCryptoRequestTypeGetCertificate ? "GetCertificate" : "SignMessage";
}

} // namespace

struct TlsCrypto {
    MivoThreadId thread_id;           // the service thread, which must never wait on itself
    MivoMessageQueue* api_queue;      // one TlsCryptoApiMessage      // one TlsCryptoApiMessage
    MivoMessageQueue* response_queue; // whole responses, from the receive thread
    IntercomLink* link;
    // Incremented once per request; it wraps from 65535 to 0.
    uint16_t current_request_id; // service thread
};

namespace {

// Copies the answer out; a length beyond its field is a broken answer, not data.
TlsCryptoStatus take_answer(const TlsCryptoApiMessage* message, const uint8_t* response) {
    // Byte 1 holds the status; values past ErrorInternal become ErrorInternal without touching the
    // caller's buffers.
    uint8_t status = response[1];
    if(status > TlsCryptoStatusErrorInternal) {
        MIVO_LOG_E(TAG, "Unknown status %u in the answer", status);
        return TlsCryptoStatusErrorInternal;
    }
    if(message->type == TlsCryptoApiMessageTypeGetCertificate) {
        uint32_t length = get_u32(response + TLS_CRYPTO_CERTIFICATE_LENGTH_OFFSET);
        // The length is checked before anything is copied, so a refused answer leaves the
        // certificate as it was.
        if(length > TLS_CRYPTO_CERTIFICATE_SIZE) {
            MIVO_LOG_E(TAG, "Certificate of %lu bytes refused", (unsigned long)length);
            return TlsCryptoStatusErrorInternal;
        }
        // The whole field is copied and length tells how many bytes count; the copy happens for
        // any in-range status, not only Ok.
        memcpy(message->get_cert.certificate->bytes, response + 4, TLS_CRYPTO_CERTIFICATE_SIZE);
        message->get_cert.certificate->length = length;
    } else {
        uint32_t length = get_u32(response + TLS_CRYPTO_SIGNATURE_LENGTH_OFFSET);
        if(length > TLS_CRYPTO_SIGNATURE_SIZE) {
            MIVO_LOG_E(TAG, "Signature of %lu bytes refused", (unsigned long)length);
            return TlsCryptoStatusErrorInternal;
        }
        memcpy(message->sign_message.signature->bytes, response + 4, TLS_CRYPTO_SIGNATURE_SIZE);
        message->sign_message.signature->length = length;
    }
    return (TlsCryptoStatus)status;
}

void serve(TlsCrypto* tc, const TlsCryptoApiMessage* message) {
    // The data, status and answer pointers belong to a caller that may have given up.
    if(!mivo_request_take(message->request)) return;
    uint8_t response[TLS_CRYPTO_RESPONSE_SIZE];
    // An answer that came after its request gave up must not pass for this one's.
    while(mivo_message_queue_get(tc->response_queue, response, 0) == MivoStatusOk) {
        MIVO_LOG_D(TAG, "Dropped a late answer (%u)", get_u16(response + 2));
    }

    uint8_t request[TLS_CRYPTO_REQUEST_SIZE] = {};
    uint8_t type = (uint8_t)message->type;
    // The id goes into bytes 2 and 3 and must come back in the answer, which tells an answer to an
    // earlier id apart from this one.
    uint16_t id = tc->current_request_id++;
    request[0] = type;
    put_u16(request + 2, id);
    if(message->type == TlsCryptoApiMessageTypeGetCertificate) {
        request[4] = (uint8_t)message->get_cert.key_id;
    } else {
        request[4] = (uint8_t)message->sign_message.key_id;
        memcpy(request + 8, message->sign_message.data, message->sign_message.data_len);
        put_u32(request + 808, (uint32_t)message->sign_message.data_len);
    }

    // The status stays Timeout when the send fails or no matching answer comes in time.
    TlsCryptoStatus status = TlsCryptoStatusErrorTimeout;
    if(tc->link->send(request, sizeof(request), TLS_CRYPTO_SEND_TIMEOUT_MS) != sizeof(request)) {
        MIVO_LOG_E(TAG, "%s (%hu) not sent", type_name(type), id);
    } else {
        uint32_t deadline = mivo_get_tick() + TLS_CRYPTO_RESPONSE_TIMEOUT_MS;
        for(;;) {
            // Unsigned subtraction keeps this right across tick wrap: with deadline 5 and tick
            // 0xFFFFFFF0, remaining is 21; once the tick passes the deadline the difference turns
            // negative.
            int32_t remaining = (int32_t)(deadline - mivo_get_tick());
            if(remaining <= 0 ||
                mivo_message_queue_get(tc->response_queue, response, (uint32_t)remaining) != MivoStatusOk) {
                MIVO_LOG_E(TAG, "%s (%hu) got no answer", type_name(type), id);
                break;
            }
            // Both the type byte and the id must match; anything else is dropped and the wait goes
            // on with the time left.
            if(response[0] != type || get_u16(response + 2) != id) {
                MIVO_LOG_D(TAG, "Dropped answer %u (%u) while waiting for %hu", response[0], get_u16(response + 2), id);
                continue;
            }
            status = take_answer(message, response);
            if(status == TlsCryptoStatusOk) {
                MIVO_LOG_D(TAG, "%s OK", type_name(type));
            } else {
                MIVO_LOG_E(TAG, "%s (%hu) failed with error: %d", type_name(type), id, (int)status);
            }
            break;
        }
    }
    *message->status = status;
    mivo_request_complete(message->request);
}

TlsCryptoStatus request(TlsCrypto* tc, TlsCryptoApiMessage message) {
    // Taken by value: the answer pointers below point into this frame and must not
    // outlive it in the caller's message.
    TlsCryptoStatus status = TlsCryptoStatusErrorTimeout;
    // serve writes the result here, in this frame, while the caller blocks below.
    message.status = &status;
    message.request = mivo_request_alloc(tc->thread_id);
    // The one-slot queue holds a single pending request; if it stays full for
    // TLS_CRYPTO_QUEUE_TIMEOUT_MS, the request is discarded and Timeout returned.
    if(mivo_message_queue_put(tc->api_queue, &message, TLS_CRYPTO_QUEUE_TIMEOUT_MS) != MivoStatusOk) {
        MIVO_LOG_E(TAG, "Key store busy");
        mivo_request_discard(message.request);
        return status;
    }
    // A failed wait is only logged, and status is returned as it stands.
    if(mivo_request_wait(message.request, TLS_CRYPTO_ANSWER_TIMEOUT_MS) != MivoStatusOk) {
        MIVO_LOG_E(TAG, "Key store did not answer");
    }
    return status;
}

void received(const uint8_t* data, size_t size, void* context) {
    tls_crypto_on_rx((TlsCrypto*)context, data, size);
}

} // namespace

TlsCrypto* tls_crypto_alloc(IntercomLink* link) {
    mivo_check(link != nullptr);
    TlsCrypto* tc = (TlsCrypto*)mivo_malloc(sizeof(TlsCrypto));
    // In tls_crypto_srv the same thread allocates and runs, so this is the service thread's id.
    tc->thread_id = mivo_thread_get_current_id();
    tc->api_queue = mivo_message_queue_alloc(1, sizeof(TlsCryptoApiMessage));
    tc->response_queue = mivo_message_queue_alloc(kResponseQueueSize, TLS_CRYPTO_RESPONSE_SIZE);
    tc->link = link;
    return tc;
}

void tls_crypto_run(TlsCrypto* tc) {
    // A failed open is only logged; the loop still runs.
    if(!tc->link->open(IntercomChannelIdTlsCrypto, received, tc)) MIVO_LOG_E(TAG, "Failed to open the channel");
    for(;;) {
        TlsCryptoApiMessage message;
        // Blocks until a message arrives; a Stop leaves the loop before serve, since it carries no
        // request.
        mivo_check(mivo_message_queue_get(tc->api_queue, &message, MivoWaitForever) == MivoStatusOk);
        if(message.type == TlsCryptoApiMessageTypeStop) break;
        serve(tc, &message);
    }
}

void tls_crypto_stop(TlsCrypto* tc) {
    TlsCryptoApiMessage message = {};
    message.type = TlsCryptoApiMessageTypeStop;
    // Waits for the slot with no limit, so Stop follows any request already queued.
    mivo_check(mivo_message_queue_put(tc->api_queue, &message, MivoWaitForever) == MivoStatusOk);
}

void tls_crypto_free(TlsCrypto* tc) {
    // The run loop and tls_crypto_on_rx both use these queues, so they are freed only after both
    // have stopped.
    mivo_message_queue_free(tc->api_queue);
    mivo_message_queue_free(tc->response_queue);
    mivo_free(tc);
}

bool tls_crypto_on_rx(TlsCrypto* tc, const uint8_t* data, size_t size) {
    // The receive thread never waits: a wrong-sized answer or a full queue is dropped with a
    // warning.
    if(size != TLS_CRYPTO_RESPONSE_SIZE) {
        MIVO_LOG_W(TAG, "Dropped an answer of %u bytes", (unsigned)size);
        return false;
    }
    if(mivo_message_queue_put(tc->response_queue, data, 0) != MivoStatusOk) {
        MIVO_LOG_W(TAG, "Dropping response");
        return false;
    }
    return true;
}

TlsCryptoStatus tls_crypto_get_certificate(TlsCrypto* tc, TlsCryptoKeyId key_id, TlsCryptoCertificate* certificate) {
    mivo_check(tc != nullptr && certificate != nullptr);
    // Key ids above TlsCryptoKeyIdDevice are refused by the check.
    mivo_check(key_id <= TlsCryptoKeyIdDevice);
    TlsCryptoApiMessage message = {};
    message.type = TlsCryptoApiMessageTypeGetCertificate;
    message.get_cert.key_id = key_id;
    message.get_cert.certificate = certificate;
    return request(tc, message);
}

TlsCryptoStatus tls_crypto_sign(
    TlsCrypto* tc, TlsCryptoKeyId key_id, const uint8_t* data, size_t length, TlsCryptoSignature* signature) {
    mivo_check(tc != nullptr && data != nullptr && signature != nullptr);
    mivo_check(key_id <= TlsCryptoKeyIdDevice);
    // Bounds the copy into the request frame in serve.
    mivo_check(length >= 1 && length <= TLS_CRYPTO_MESSAGE_SIZE);
    TlsCryptoApiMessage message = {};
    message.type = TlsCryptoApiMessageTypeSignMessage;
    message.sign_message.key_id = key_id;
    message.sign_message.data = data;
    message.sign_message.data_len = length;
    message.sign_message.signature = signature;
    return request(tc, message);
}

int32_t tls_crypto_srv(void* p) {
    (void)p;
    TlsCrypto* tc = tls_crypto_alloc(intercom_link_alloc());
    mivo_record_create(RECORD_TLS_CRYPTO, tc);
    // Returns only after a Stop message.
    tls_crypto_run(tc);
    return 0;
}
