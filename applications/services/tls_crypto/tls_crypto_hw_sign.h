// The signer the TLS code calls for the device key, whose private half never
// leaves the co-processor: it signs a TLS 1.3 CertificateVerify structure (the
// whole, unhashed content) through the key store. Any thread but the key store's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tls_crypto/tls_crypto.h"

// Results, as the TLS library's error codes.
#define TLS_HW_CRYPTO_OK 0
#define TLS_HW_CRYPTO_ERR_FEATURE_UNAVAILABLE (-0x7080)
#define TLS_HW_CRYPTO_ERR_TIMEOUT (-0x6800)
#define TLS_HW_CRYPTO_ERR_INTERNAL (-0x6C00)
#define TLS_HW_CRYPTO_ERR_BUFFER_TOO_SMALL (-0x6A00)

typedef enum {
    TlsHwCryptoDigestSha1 = 0x04,
    TlsHwCryptoDigestSha224 = 0x05,
    TlsHwCryptoDigestSha256 = 0x06,
    TlsHwCryptoDigestSha384 = 0x07,
    TlsHwCryptoDigestSha512 = 0x08,
} TlsHwCryptoDigest;

// Signs `message` with the device key (SHA-256 only) into `signature` (DER);
// opens the record "tls_crypto".
int tls_pk_sign_with_hw_crypto(TlsHwCryptoDigest digest, const uint8_t* message, size_t message_length,
    uint8_t* signature, size_t signature_size, size_t* signature_length);

// The same over a given key store.
int tls_crypto_hw_sign(TlsCrypto* tls_crypto, TlsHwCryptoDigest digest, const uint8_t* message, size_t message_length,
    uint8_t* signature, size_t signature_size, size_t* signature_length);
