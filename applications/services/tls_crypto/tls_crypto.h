// Key store: the device's TLS key and certificates live on the co-processor; this
// service asks it for a certificate or a signature. Thread "TlsCryptoSrv" serves
// one request at a time; any other thread may call, and calls block until the
// answer came or the request's deadline passed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define RECORD_TLS_CRYPTO "tls_crypto"

#define TLS_CRYPTO_CERTIFICATE_SIZE 800U
#define TLS_CRYPTO_SIGNATURE_SIZE 80U
#define TLS_CRYPTO_MESSAGE_SIZE 800U

typedef struct TlsCrypto TlsCrypto;

typedef enum {
    TlsCryptoKeyIdIntermediate = 0,
    TlsCryptoKeyIdDevice = 1,
} TlsCryptoKeyId;

typedef enum {
    TlsCryptoStatusOk = 0,
    TlsCryptoStatusErrorTimeout = 1,
    TlsCryptoStatusErrorInternal = 2,
} TlsCryptoStatus;

typedef struct {
    uint8_t bytes[TLS_CRYPTO_CERTIFICATE_SIZE];
    uint32_t length;
} TlsCryptoCertificate;

typedef struct {
    uint8_t bytes[TLS_CRYPTO_SIGNATURE_SIZE];
    uint32_t length;
} TlsCryptoSignature;

typedef struct {
    uint8_t bytes[TLS_CRYPTO_MESSAGE_SIZE];
    uint32_t length;
} TlsCryptoMessage;

// A key id above 1 or a null destination is a programming error (fatal check).
TlsCryptoStatus tls_crypto_get_certificate(
    TlsCrypto* tls_crypto, TlsCryptoKeyId key_id, TlsCryptoCertificate* certificate);
// The co-processor hashes the whole message (SHA-256) and signs it with ECDSA
// P-256 (DER). A length outside 1..800 is a programming error (fatal check).
TlsCryptoStatus tls_crypto_sign(
    TlsCrypto* tls_crypto, TlsCryptoKeyId key_id, const uint8_t* message, size_t length, TlsCryptoSignature* signature);

// Service entry; never returns.
int32_t tls_crypto_srv(void* p);
