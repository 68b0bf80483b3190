// Key store round trips through the intercom and the co-processor simulator, paced
// at the line rate (a request and its answer are two frames: at most 549 a second
// from the link alone) and unpaced (what the host code and the signing cost).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>

#include "coproc_sim.h"
#include "intercom/intercom.h"
#include "intercom/intercom_internal.h"
#include "mivo/core/core.h"
#include "mivo_hal/serial/mivo_hal_serial_host.h"
#include "tls_crypto/tls_crypto_i.h"

namespace {

constexpr double kLineFramesPerSecond = 11250000.0 / 10.0 / 1024.0;

struct Bench {
    std::string dir;
    coproc::Simulator* sim = nullptr;
    std::atomic<Intercom*> intercom{nullptr};
    std::atomic<IntercomChannel*> channel{nullptr};
    std::atomic<TlsCrypto*> tls_crypto{nullptr};
};

Bench* bench;

void reset_peer(MivoHalSerial* serial, bool to_dfu) {
    mivo_hal_serial_host_reset_peer(serial, to_dfu);
}

int32_t intercom_thread(void* context) {
    Bench* b = (Bench*)context;
    std::string data = b->dir + "/coproc.sock";
    std::string pins = b->dir + "/coproc_pins.sock";
    IntercomConfig config = {
        .serial = mivo_hal_serial_host_open(data.c_str(), pins.c_str()),
        .reset_peer = reset_peer,
        .handshake = "b3nchm4k",
        .sync_timeout_ms = INTERCOM_SYNC_TIMEOUT_MS,
    };
    Intercom* intercom = intercom_alloc(&config);
    b->intercom = intercom;
    intercom_run(intercom);
    return 0;
}

size_t send(const uint8_t* data, size_t size, uint32_t timeout_ms, void* context) {
    return intercom_tx(((Bench*)context)->channel.load(), data, size, timeout_ms);
}

void received(const uint8_t* data, size_t size, void* context) {
    TlsCrypto* tls_crypto = ((Bench*)context)->tls_crypto.load();
    if(tls_crypto) tls_crypto_on_rx(tls_crypto, data, size);
}

int32_t key_store_thread(void* context) {
    Bench* b = (Bench*)context;
    TlsCrypto* tls_crypto = tls_crypto_alloc(send, b);
    b->tls_crypto = tls_crypto;
    tls_crypto_run(tls_crypto);
    return 0;
}

Bench* get_bench() {
    if(bench) return bench;
    bench = new Bench();
    char pattern[] = "/tmp/tls_crypto_bench_XXXXXX";
    bench->dir = mkdtemp(pattern);
    coproc::SimOptions options;
    options.state_dir = bench->dir;
    options.githash = "b3nchm4k";
    options.boot_ms = 5;
    options.frame_log = false;
    bench->sim = new coproc::Simulator(options);
    if(!bench->sim->start()) abort();
    mivo_thread_start(mivo_thread_alloc_ex("IntercomSrv", 4096, intercom_thread, bench));
    while(bench->intercom.load() == nullptr) std::this_thread::yield();
    mivo_thread_start(mivo_thread_alloc_ex("TlsCryptoSrv", 8192, key_store_thread, bench));
    while(bench->tls_crypto.load() == nullptr) std::this_thread::yield();
    bench->channel = intercom_channel_open(bench->intercom, IntercomChannelIdTlsCrypto, received, bench);
    if(!intercom_channel_wait_until_ready(bench->channel, 5000)) abort();
    return bench;
}

void set_pacing(Bench* b, bool pace) {
    b->sim->control(pace ? R"({"cmd":"config","pace":true})" : R"({"cmd":"config","pace":false})");
}

// The stress command's request: 800 bytes signed with the device key.
void BM_Sign800(benchmark::State& state) {
    Bench* b = get_bench();
    set_pacing(b, state.range(0) != 0);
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
    set_pacing(b, state.range(0) != 0);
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
