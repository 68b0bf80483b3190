// Test scaffolding: one storage service per test on a card in a temporary
// directory, and threads with chosen application ids.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "mivo/core/port.h"
#include "mivo_hal/fatfs/fat_host.h"
#include "storage/storage_internal.h"
#include "test_support/temp_dir.h"

namespace storage_test {

namespace fs = std::filesystem;

// Reads the whole file byte for byte, with no newline translation.
inline std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates the parent directories first so a test can place a file anywhere under the card, then
// truncates and writes the file in binary mode.
inline void spit(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A thread with its own application id. The body's object lives as long as the
// thread may touch it, so a thread that blocks for good can be left behind.
class AppThread {
public:
    // The body is moved into a heap copy, and the appid is given both at allocation and through
    // mivo_thread_set_appid before the thread starts, so the body runs with it from its first
    // call.
    AppThread(const char* appid, std::function<void()> body) : body_(new std::function<void()>(std::move(body))) {
        thread_ = mivo_thread_alloc_ex(appid, 8192, entry, this);
        mivo_thread_set_appid(thread_, appid);
        mivo_thread_start(thread_);
    }
    // An abandoned thread is neither joined nor freed, and its body is not deleted, so a thread
    // stuck for good cannot hang teardown.
    ~AppThread() {
        if(!abandoned_) join();
    }
    AppThread(const AppThread&) = delete;
    AppThread& operator=(const AppThread&) = delete;

    // Returns at once when already joined, so an explicit call before the destructor is fine; the
    // body is deleted only after the thread has ended.
    void join() {
        if(!thread_) return;
        mivo_thread_join(thread_);
        mivo_thread_free(thread_);
        thread_ = nullptr;
        delete body_;
    }
    bool done() const {
        return done_.load();
    }
    // Waits until the thread sleeps (or ends); false after five seconds.
    bool wait_blocked() {
        // Passing done_ lets the wait succeed when the body has already returned, since a finished
        // thread may never show as blocked.
        return wait_task_blocked((PortTask*)mivo_thread_get_id(thread_), &done_);
    }
    void abandon() {
        abandoned_ = true;
    }

    // Polls the task state, yielding between checks, until it reads blocked; with done given, a
    // finished body also counts as success; after five seconds of neither it returns false.
    static bool wait_task_blocked(PortTask* task, const std::atomic<bool>* done = nullptr) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while(port_task_get_state(task) != PortTaskStateBlocked) {
            if(done && done->load()) return true;
            if(std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::yield();
        }
        return true;
    }

private:
    // Runs on the new thread; done_ is set only after the body returns, so done() reading true
    // means the body has finished.
    static int32_t entry(void* context) {
        auto* self = (AppThread*)context;
        (*self->body_)();
        self->done_ = true;
        return 0;
    }

    std::function<void()>* body_;
    MivoThread* thread_ = nullptr;
    std::atomic<bool> done_{false};
    bool abandoned_ = false;
};

// Runs body on a thread with the given appid and returns only once it has finished, because the
// local AppThread joins in its destructor.
inline void run_as(const char* appid, std::function<void()> body) {
    AppThread thread(appid, std::move(body));
}

class StorageFixture : public testing::Test {
protected:
    // Each test gets a card holding bkp and ext directories, the FAT seam pointed at it with first
    // partition size 0, and a running service; the card is configured before start() so the first
    // service sees it.
    void SetUp() override {
        base = temp.path();
        card = base / "card";
        fs::create_directories(card / "bkp");
        fs::create_directories(card / "ext");
        configure_card(0);
        start();
    }
    // Only the FAT configuration is cleared; the service thread is not stopped.
    void TearDown() override {
        fat_host_configure(nullptr);
    }

    void configure_card(uint64_t first_partition_bytes) {
        FatHostConfig config = {card.c_str(), 0, first_partition_bytes};
        fat_host_configure(&config);
    }

    // A fresh service on the card, as after a restart. Earlier ones stay idle.
    void start() {
        // A fresh pubsub goes to each new Storage, and power, storage and service are overwritten,
        // so the helpers below always talk to the newest service.
        power = mivo_pubsub_alloc();
        storage = storage_app_alloc(power);
        service = mivo_thread_alloc_ex("StorageSrv", 8192, service_entry, storage);
        mivo_thread_start(service);
    }

    static int32_t service_entry(void* context) {
        storage_app_run((Storage*)context);
    }

    // Writes text.size() bytes, so embedded NUL characters are kept, and returns whatever the
    // storage call reports.
    bool write(const char* path, const std::string& text) {
        return storage_simply_write_entire_file(storage, path, text.data(), text.size());
    }

    // Sizes the buffer to the file, then shrinks it to the bytes actually read; a failed open
    // yields the error description in angle brackets, so a test compares one string for either
    // outcome.
    std::string read(const char* path) {
        File* file = storage_file_alloc(storage);
        std::string text;
        if(storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
            text.resize(storage_file_size(file));
            text.resize(storage_file_read(file, text.data(), text.size()));
        } else {
            text = "<" + std::string(storage_file_get_error_desc(file)) + ">";
        }
        storage_file_free(file);
        return text;
    }

    // Each fixture instance gets its own temporary directory with this prefix, so tests never
    // share a card.
    test::TempDir temp{"storage_test_"};
    fs::path base;
    fs::path card;
    MivoPubSub* power = nullptr;
    Storage* storage = nullptr;
    MivoThread* service = nullptr;
};

} // namespace storage_test
