// Cost of going through the storage service: a 16 MiB file written and read back
// through it and directly on the host (same directory, same 65535-byte pieces), and
// the round trip of one small request.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mivo_hal/fatfs/fat_host.h"
#include "storage/storage_internal.h"

namespace {

// Builds one shared fixture on first use through bench(): a host directory that stands in for the
// card, a running storage service thread and a 16 MiB pattern buffer. The timing loops below all
// reuse it. The service loops open a handle, move the whole buffer and free the handle on each
// pass, while the host loops move the same bytes with open, read and write on the card directory.
// The round-trip loops repeat one cheap request, and each sized loop reports iterations times
// kFileBytes as bytes processed, so throughput shows beside time.
constexpr size_t kFileBytes = 16u << 20;
constexpr size_t kPiece = 0xFFFF;

// card is the host directory given to the FAT host layer, storage is the running service, and data
// is the pattern every sized benchmark writes or checks against.
struct Bench {
    std::string card;
    Storage* storage;
    std::vector<char> data;
};

// Thread entry for the service: the context is the Storage made in bench(), handed on to
// storage_app_run.
int32_t service_entry(void* context) {
    storage_app_run((Storage*)context);
}

Bench& bench() {
    // The fixture is built by a lambda in a function-local static, so C++ runs it once no matter
    // how many benchmarks call bench(). The fixture and its service thread then live for the rest
    // of the process.
    static Bench* instance = [] {
        auto* b = new Bench();
        // One fixed card per user, emptied at start, so runs leave no pile behind.
        b->card = "/tmp/storage_bench_" + std::to_string(getuid());
        std::string wipe = "rm -rf '" + b->card + "'";
        if(system(wipe.c_str()) != 0) fprintf(stderr, "cannot empty %s\n", b->card.c_str());
        // The card root and its bkp and ext subdirectories exist before fat_host_configure is
        // pointed at the root and before the service is allocated and started.
        mkdir(b->card.c_str(), 0755);
        mkdir((b->card + "/bkp").c_str(), 0755);
        mkdir((b->card + "/ext").c_str(), 0755);
        FatHostConfig config = {b->card.c_str(), 0, 0};
        fat_host_configure(&config);
        b->storage = storage_app_alloc(nullptr);
        // Stack of 8192 bytes, as the header gives for StorageSrv; after mivo_thread_start every
        // storage_ call below is served by this thread.
        MivoThread* thread = mivo_thread_alloc_service("StorageSrv", 8192, service_entry, b->storage);
        mivo_thread_start(thread);
        b->data.resize(kFileBytes);
        // A varying pattern: byte 1 is 31, and byte 4096 is 126977 truncated to char, which is 1.
        for(size_t i = 0; i < kFileBytes; i++) b->data[i] = (char)(i * 31 + (i >> 12));
        // A one-byte file, written through the running service, that BM_StatRoundTrip later stats
        // on every pass.
        storage_simply_write_entire_file(b->storage, "/ext/small", "x", 1);
        return b;
    }();
    return *instance;
}

void BM_ServiceWrite16MiB(benchmark::State& state) {
    Bench& b = bench();
    for(auto _ : state) {
        File* file = storage_file_alloc(b.storage);
        // FSOM_CREATE_ALWAYS re-creates the file on each pass, so every iteration writes 16 MiB
        // into a new file rather than extending the old one.
        storage_file_open(file, "/ext/service.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS);
        if(storage_file_write(file, b.data.data(), kFileBytes) != kFileBytes) state.SkipWithError("short write");
        storage_file_free(file);
    }
    // Bytes processed is iterations times 16,777,216, so the report shows throughput beside
    // milliseconds.
    state.SetBytesProcessed((int64_t)state.iterations() * kFileBytes);
}
BENCHMARK(BM_ServiceWrite16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServiceRead16MiB(benchmark::State& state) {
    Bench& b = bench();
    // The file is prepared once, outside the timed loop, so only the reads are measured.
    storage_simply_write_entire_file(b.storage, "/ext/service.bin", b.data.data(), kFileBytes);
    std::vector<char> back(kFileBytes);
    for(auto _ : state) {
        File* file = storage_file_alloc(b.storage);
        storage_file_open(file, "/ext/service.bin", FSAM_READ, FSOM_OPEN_EXISTING);
        if(storage_file_read(file, back.data(), kFileBytes) != kFileBytes) state.SkipWithError("short read");
        storage_file_free(file);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kFileBytes);
    // Removed after timing so the next benchmark starts with an empty /ext apart from /ext/small.
    storage_simply_remove(b.storage, "/ext/service.bin");
}
BENCHMARK(BM_ServiceRead16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostWrite16MiB(benchmark::State& state) {
    Bench& b = bench();
    std::string path = b.card + "/ext/host.bin";
    for(auto _ : state) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for(size_t done = 0; done < kFileBytes;) {
            // The last piece is whatever remains: 16,777,216 bytes is 256 full pieces of 65535
            // bytes with 256 bytes left for a 257th write.
            size_t piece = kFileBytes - done < kPiece ? kFileBytes - done : kPiece;
            ssize_t put = write(fd, b.data.data() + done, piece);
            // A positive but short write only advances done and the loop goes on; zero or an error
            // stops the pass.
            if(put <= 0) {
                state.SkipWithError("short write");
                break;
            }
            done += (size_t)put;
        }
        close(fd);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kFileBytes);
}
BENCHMARK(BM_HostWrite16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostRead16MiB(benchmark::State& state) {
    Bench& b = bench();
    std::string path = b.card + "/ext/host.bin";
    std::vector<char> back(kFileBytes);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Setup writes the whole file in one call before timing, and the same fd variable is reused by
    // the loop.
    if(write(fd, b.data.data(), kFileBytes) != (ssize_t)kFileBytes) state.SkipWithError("setup");
    close(fd);
    for(auto _ : state) {
        fd = open(path.c_str(), O_RDONLY);
        for(size_t done = 0; done < kFileBytes;) {
            // Same min(remaining, kPiece) split as the write loop, so both host loops make 257
            // calls per file.
            ssize_t got = read(fd, back.data() + done, kPiece < kFileBytes - done ? kPiece : kFileBytes - done);
            if(got <= 0) {
                state.SkipWithError("short read");
                break;
            }
            done += (size_t)got;
        }
        close(fd);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kFileBytes);
    unlink(path.c_str());
}
BENCHMARK(BM_HostRead16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatRoundTrip(benchmark::State& state) {
    Bench& b = bench();
    FileInfo info;
    for(auto _ : state) {
        // Stats the one-byte file made in bench(), so the timing covers a request that includes a
        // path.
        if(storage_common_stat(b.storage, "/ext/small", &info) != FSE_OK) state.SkipWithError("stat failed");
    }
}
BENCHMARK(BM_StatRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A request without a path: what the thread hand-over alone costs.
void BM_EmptyRequestRoundTrip(benchmark::State& state) {
    Bench& b = bench();
    // The same flag is set on every pass, so each timing is one identical request handed to the
    // service and answered.
    for(auto _ : state) storage_backup_set_readonly(b.storage, true);
}
BENCHMARK(BM_EmptyRequestRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
