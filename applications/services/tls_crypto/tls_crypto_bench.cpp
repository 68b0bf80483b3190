// Key store round trips through the intercom and the co-processor simulator, paced
// at the line rate (a request and its answer are two frames: at most 549 a second
// from the link alone) and unpaced (what the host code and the signing cost).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "intercom/intercom_test_link.h"
#include "tls_crypto/tls_crypto_internal.h"

namespace {

constexpr double kLineFramesPerSecond = 11250000.0 / 10.0 / 1024.0;

struct Bench : intercom_sim::BenchLink {
    std::atomic<TlsCrypto*> tls_crypto{nullptr};
};

Bench* bench;

int32_t key_store_thread(void* context) {
    Bench* b = (Bench*)context;
    TlsCrypto* tls_crypto = tls_crypto_alloc(intercom_link_alloc());
    b->tls_crypto = tls_crypto;
    tls_crypto_run(tls_crypto);
    return 0;
}

Bench* get_bench() {
    if(bench) return bench;
    bench = new Bench();
    char pattern[] = "/tmp/tls_crypto_bench_XXXXXX";
    intercom_sim::start_bench_link(bench, pattern);
    // The service's link finds the intercom by its record, as on the device.
    mivo_record_create(RECORD_INTERCOM, bench->intercom.load());
    mivo_thread_start(mivo_thread_alloc_ex("TlsCryptoSrv", 8192, key_store_thread, bench));
    while(bench->tls_crypto.load() == nullptr) std::this_thread::yield();
    // Until the simulator announced the channel a request fails; give it a few.
    TlsCryptoCertificate certificate;
    int tries = 0;
    while(tls_crypto_get_certificate(bench->tls_crypto, TlsCryptoKeyIdDevice, &certificate) != TlsCryptoStatusOk) {
        if(++tries == 5) abort();
    }
    return bench;
}

// The stress command's request: 800 bytes signed with the device key.
void BM_Sign800(benchmark::State& state) {
    Bench* b = get_bench();
    intercom_sim::set_pacing(b, state.range(0) != 0);
    uint8_t message[TLS_CRYPTO_MESSAGE_SIZE];
    for(size_t i = 0; i < sizeof(message); i++) message[i] = (uint8_t)(i * 31);
    int64_t signed_count = 0;
    for(auto _ : state) {
        TlsCryptoSignature signature;
        if(tls_crypto_sign(b->tls_crypto, TlsCryptoKeyIdDevice, message, sizeof(message), &signature) !=
            TlsCryptoStatusOk) {
            state.SkipWithError("signing failed");
            break;
        }
        signed_count++;
    }
    state.counters["signatures_per_s"] = benchmark::Counter((double)signed_count, benchmark::Counter::kIsRate);
    state.counters["line_limit_per_s"] = kLineFramesPerSecond / 2;
}
BENCHMARK(BM_Sign800)->Arg(1)->Arg(0)->ArgName("paced")->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// A TLS set-up asks for both certificates.
void BM_GetCertificate(benchmark::State& state) {
    Bench* b = get_bench();
    intercom_sim::set_pacing(b, state.range(0) != 0);
    TlsCryptoCertificate* certificate = new TlsCryptoCertificate;
    for(auto _ : state) {
        if(tls_crypto_get_certificate(b->tls_crypto, TlsCryptoKeyIdDevice, certificate) != TlsCryptoStatusOk) {
            state.SkipWithError("no certificate");
            break;
        }
    }
    delete certificate;
}
BENCHMARK(BM_GetCertificate)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("paced")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

} // namespace
