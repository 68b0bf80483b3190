/*
 * Adapts the key store to the TLS library's hardware signing hook. It checks the digest and the
 * message, asks the co-processor to sign the whole message with the device key, and maps each
 * outcome to the library's error codes. tls_pk_sign_with_hw_crypto wraps this, opening the record
 * for the one call and closing it afterwards.
 */
#include "tls_crypto/tls_crypto_hw_sign.h"

#include <string.h>

#include "mivo/core/core.h"

#define TAG "MqttTls"

int tls_crypto_hw_sign(TlsCrypto* tls_crypto, TlsHwCryptoDigest digest, const uint8_t* message, size_t message_length,
    uint8_t* signature, size_t signature_size, size_t* signature_length) {
    // The co-processor always hashes with SHA-256 itself, so any other digest returns before a
    // request is sent.
    if(digest != TlsHwCryptoDigestSha256) {
        MIVO_LOG_E(TAG, "Unsupported MD algorithm 0x%02X", (unsigned)digest);
        return TLS_HW_CRYPTO_ERR_FEATURE_UNAVAILABLE;
    }
    // The co-processor takes at most one request's worth; a CertificateVerify
    // structure is far shorter, so anything else is not ours to sign.
    if(message == nullptr || message_length == 0 || message_length > TLS_CRYPTO_MESSAGE_SIZE) {
        // Returning here, instead of calling tls_crypto_sign, keeps an out-of-range length from
        // reaching that function's fatal check; only the handshake fails.
        MIVO_LOG_E(TAG, "Failed to sign with hw crypto: message of %u bytes", (unsigned)message_length);
        return TLS_HW_CRYPTO_ERR_INTERNAL;
    }
    TlsCryptoSignature result;
    TlsCryptoStatus status = tls_crypto_sign(tls_crypto, TlsCryptoKeyIdDevice, message, message_length, &result);
    // A timeout status maps to the library's timeout code; any other non-Ok status, including
    // internal, maps to internal.
    if(status == TlsCryptoStatusErrorTimeout) {
        MIVO_LOG_E(TAG, "Failed to sign with hw crypto: timeout");
        return TLS_HW_CRYPTO_ERR_TIMEOUT;
    }
    if(status != TlsCryptoStatusOk) {
        MIVO_LOG_E(TAG, "Failed to sign with hw crypto: internal error");
        return TLS_HW_CRYPTO_ERR_INTERNAL;
    }
    // A DER signature longer than the caller's room is not copied, and signature_length is left as
    // it was: for example, 72 bytes into a 71-byte buffer gives BUFFER_TOO_SMALL.
    if(result.length > signature_size) return TLS_HW_CRYPTO_ERR_BUFFER_TOO_SMALL;
    memcpy(signature, result.bytes, result.length);
    *signature_length = result.length;
    return TLS_HW_CRYPTO_OK;
}

int tls_pk_sign_with_hw_crypto(TlsHwCryptoDigest digest, const uint8_t* message, size_t message_length,
    uint8_t* signature, size_t signature_size, size_t* signature_length) {
    // The record is held only for the duration of this one signature.
    TlsCrypto* tls_crypto = (TlsCrypto*)mivo_record_open(RECORD_TLS_CRYPTO);
    int result =
        tls_crypto_hw_sign(tls_crypto, digest, message, message_length, signature, signature_size, signature_length);
    mivo_record_close(RECORD_TLS_CRYPTO);
    return result;
}
