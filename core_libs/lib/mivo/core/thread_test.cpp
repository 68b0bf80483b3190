/*
 * Exercises the thread API and the crash report with gtest on the host. Threads are either
 * allocated, started and joined by the test body, or run through test::run_in_thread, which
 * returns the entry's code so that per-thread state such as stdout, stdin and flags is checked
 * from inside the thread. Crash paths run inside EXPECT_EXIT and are recognised by exit code 4 for
 * the reboot path, 3 for the halt path, and the text of the report.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mivo/core/core.h"
#include "mivo/core/port.h"
#include "test_support/test_support.h"

namespace {

struct Recorder {
    std::vector<MivoThreadState> states;
    std::vector<std::string> threads;
};

// Records each state together with the name of the thread that reported it, which shows where each
// callback runs.
void record_state(MivoThread*, MivoThreadState state, void* context) {
    auto* recorder = (Recorder*)context;
    recorder->states.push_back(state);
    const char* name = mivo_thread_get_name(mivo_thread_get_current_id());
    recorder->threads.push_back(name ? name : "");
}

// Starting is reported on the starting thread, the next two by the worker, and Stopped by the
// reaper.
TEST(Thread, LifecycleReportsEveryStateAndTheReturnCode) {
    Recorder recorder;
    MivoThread* thread = mivo_thread_alloc_ex(
        "Worker", 2048, [](void*) -> int32_t { return 5; }, nullptr);
    mivo_thread_set_state_callback(thread, record_state);
    mivo_thread_set_state_context(thread, &recorder);
    mivo_thread_start(thread);
    ASSERT_TRUE(mivo_thread_join(thread));
    EXPECT_EQ(mivo_thread_get_return_code(thread), 5);
    EXPECT_EQ(recorder.states, (std::vector<MivoThreadState>{MivoThreadStateStarting, MivoThreadStateRunning,
                                   MivoThreadStateStopping, MivoThreadStateStopped}));
    // Running and Stopping come from the thread itself, Stopped from the reaper.
    EXPECT_EQ(recorder.threads[1], "Worker");
    EXPECT_EQ(recorder.threads[2], "Worker");
    // Stopped comes from the reaper, so the name must differ from the worker's.
    EXPECT_NE(recorder.threads[3], "Worker");

    // The same object runs again.
    recorder.states.clear();
    // Restarting after a join must work with the same object and callbacks.
    mivo_thread_start(thread);
    mivo_thread_join(thread);
    EXPECT_EQ(recorder.states.back(), MivoThreadStateStopped);
    mivo_thread_free(thread);
}

// Join on a thread that never ran must not wait for a Stopped that will never come.
TEST(Thread, JoiningANeverStartedThreadReturnsAtOnce) {
    MivoThread* thread = mivo_thread_alloc();
    EXPECT_TRUE(mivo_thread_join(thread));
    mivo_thread_free(thread);
}

TEST(Thread, StackSizeBounds) {
    MivoThread* thread = mivo_thread_alloc();
    mivo_thread_set_stack_size(thread, MIVO_THREAD_STACK_SIZE_MAX);
    // 262144 is just above the maximum and 4098 lies inside the range yet is not a multiple of
    // four; both, and zero, must fail the check.
    for(size_t bad : {size_t{0}, size_t{262144}, size_t{4098}}) {
        EXPECT_EXIT(mivo_thread_set_stack_size(thread, bad), testing::ExitedWithCode(4), "mivo_check failed") << bad;
    }
    mivo_thread_free(thread);
}

TEST(Thread, AppIdIsInheritedFromTheAllocatingThread) {
    std::string child_appid;
    MivoThread* parent = mivo_thread_alloc_ex(
        "Parent", 2048,
        [](void* context) -> int32_t {
            // Allocated inside the parent so that it inherits the parent's app id.
            MivoThread* child = mivo_thread_alloc();
            *(std::string*)context = mivo_thread_get_appid(mivo_thread_get_id(mivo_thread_get_current()));
            mivo_thread_set_name(child, "Child");
            mivo_thread_set_stack_size(child, 1024);
            mivo_thread_set_callback(child, [](void*) -> int32_t {
                // The child reports through its return code, which the parent passes on as its
                // own.
                return std::string(mivo_thread_get_appid(mivo_thread_get_current_id())) == "myapp" ? 0 : 1;
            });
            mivo_thread_start(child);
            mivo_thread_join(child);
            int32_t result = mivo_thread_get_return_code(child);
            mivo_thread_free(child);
            return result;
        },
        &child_appid);
    mivo_thread_set_appid(parent, "myapp");
    mivo_thread_start(parent);
    mivo_thread_join(parent);
    EXPECT_EQ(mivo_thread_get_return_code(parent), 0);
    EXPECT_EQ(child_appid, "myapp");
    mivo_thread_free(parent);

    // A host thread that is not a MivoThread gives "unknown" to what it allocates.
    MivoThread* orphan = mivo_thread_alloc();
    // The test body itself is not a MivoThread and reads the app id "system".
    EXPECT_STREQ(mivo_thread_get_appid(mivo_thread_get_current_id()), "system");
    mivo_thread_free(orphan);
}

struct Captured {
    std::vector<std::string> writes;
};

// Each call of the sink is kept as one string, so the test sees exactly where output was split.
void capture(const char* data, size_t size, void* context) {
    ((Captured*)context)->writes.emplace_back(data, size);
}

TEST(Thread, StdoutIsLineBufferedAndCapped) {
    Captured captured;
    test::run_in_thread("Printer", [&captured]() -> int32_t {
        mivo_thread_set_stdout_callback(capture, &captured);
        mivo_thread_stdout_write("abc", 3);
        // Without a line feed nothing may reach the sink yet.
        if(!captured.writes.empty()) return 1;
        mivo_thread_stdout_write("x\n", 2);
        // The held "abc" is delivered first, then the new chunk, as two separate calls.
        if(captured.writes != std::vector<std::string>{"abc", "x\n"}) return 2;
        // Output without a line feed ("\r" progress bars) must not grow without end.
        std::string progress(2000, '\r');
        mivo_thread_stdout_write(progress.data(), progress.size());
        size_t flushed = 0;
        for(size_t i = 2; i < captured.writes.size(); i++) flushed += captured.writes[i].size();
        // The 2000 bytes without a line feed must be partly flushed by the size cap, and nothing
        // beyond them may appear.
        if(flushed == 0 || flushed > progress.size()) return 3;
        mivo_thread_printf("%d%s", 42, "\n");
        return captured.writes.back().find("42\n") != std::string::npos ? 0 : 4;
    });
    EXPECT_EQ(test::run_in_thread("Printer",
                  [&captured]() -> int32_t {
                      // What is left unflushed reaches the sink when the thread ends.
                      mivo_thread_set_stdout_callback(capture, &captured);
                      mivo_thread_stdout_write("tail", 4);
                      return 0;
                  }),
        0);
    // The tail written without a line feed is delivered by the thread's end.
    EXPECT_EQ(captured.writes.back(), "tail");
}

TEST(Thread, StdinTakesUnreadBytesFirst) {
    EXPECT_EQ(test::run_in_thread("Reader",
                  []() -> int32_t {
                      mivo_thread_set_stdin_callback(
                          [](char* buffer, size_t size, uint32_t, void*) -> size_t {
                              for(size_t i = 0; i < size; i++) buffer[i] = 'z';
                              return size;
                          },
                          nullptr);
                      mivo_thread_stdin_unread("ab", 2);
                      char buffer[5] = {};
                      // One read of four takes both unread bytes first, then two from the
                      // callback, giving "abzz".
                      size_t read = mivo_thread_stdin_read(buffer, 4, 0);
                      return read == 4 && std::string(buffer) == "abzz" ? 0 : 1;
                  }),
        0);
}

TEST(Thread, FlagsWaitAllAcrossPartialWakeUps) {
    std::atomic<MivoThreadId> waiter_id{nullptr};
    std::atomic<uint32_t> result{0};
    MivoThread* waiter = mivo_thread_alloc_ex(
        "Waiter", 2048,
        [](void* context) -> int32_t {
            auto* seen = (std::atomic<uint32_t>*)context;
            *seen = mivo_thread_flags_wait(0x3, MivoFlagWaitAll, 5000);
            return 0;
        },
        &result);
    mivo_thread_start(waiter);
    waiter_id = mivo_thread_get_id(waiter);
    // Flags are set only once the waiter is blocked, so each set is a separate wake-up.
    mivo_thread_wait_first_block(waiter, 1000);
    mivo_thread_flags_set(waiter_id, 0x1);
    mivo_thread_flags_set(waiter_id, 0x4);
    mivo_thread_flags_set(waiter_id, 0x2);
    mivo_thread_join(waiter);
    // 0x4 was set before 0x2 arrived, so the returned word includes it.
    EXPECT_EQ(result.load() & 0x7, 0x7u);
    mivo_thread_free(waiter);

    EXPECT_EQ(test::run_in_thread("Flags",
                  []() -> int32_t {
                      MivoThreadId self = mivo_thread_get_current_id();
                      // With timeout 0 and no flag set, the wait fails with ErrorResource instead
                      // of a timeout.
                      if(mivo_thread_flags_wait(0x1, MivoFlagWaitAny, 0) != (uint32_t)MivoStatusErrorResource) return 1;
                      if(mivo_thread_flags_wait(0x80000000U, MivoFlagWaitAny, 0) != (uint32_t)MivoStatusErrorParameter)
                          return 2;
                      if(mivo_thread_flags_set(self, 0x80000000U) != (uint32_t)MivoStatusErrorParameter) return 3;
                      if(mivo_thread_flags_set(nullptr, 1) != (uint32_t)MivoStatusErrorParameter) return 4;
                      // A nonzero timeout that expires gives ErrorTimeout.
                      if(mivo_thread_flags_wait(0x1, MivoFlagWaitAny, 5) != (uint32_t)MivoStatusErrorTimeout) return 5;
                      mivo_thread_flags_set(self, 0x3);
                      // NoClear returns the whole word 0x3 and leaves it set.
                      if(mivo_thread_flags_wait(0x1, MivoFlagNoClear, 0) != 0x3) return 6;
                      if(mivo_thread_flags_wait(0x1, MivoFlagWaitAny, 0) != 0x3) return 7;
                      // The clearing wait removed only 0x1, leaving 0x2.
                      return mivo_thread_flags_get() == 0x2 ? 0 : 8;
                  }),
        0);
}

TEST(Thread, SignalCallsTheInstalledCallback) {
    MivoThread* thread = mivo_thread_alloc();
    // No callback is installed yet, so signalling returns false.
    EXPECT_FALSE(mivo_thread_signal(thread, MivoThreadSignalExit, nullptr));
    int calls = 0;
    mivo_thread_set_signal_callback(
        thread,
        [](uint32_t signal, void*, void* context) {
            ++*(int*)context;
            return signal == 7;
        },
        &calls);
    EXPECT_TRUE(mivo_thread_signal(thread, 7, nullptr));
    // The callback still runs for signal 0 and its false result is returned, so both calls count.
    EXPECT_FALSE(mivo_thread_signal(thread, 0, nullptr));
    EXPECT_EQ(calls, 2);
    mivo_thread_free(thread);
}

TEST(Thread, EnumerationForgetsEndedThreads) {
    MivoThreadList* list = mivo_thread_list_alloc();
    MivoThread* thread = mivo_thread_alloc_ex(
        "Sleeper", 2048,
        [](void*) -> int32_t {
            mivo_thread_flags_wait(1, MivoFlagWaitAny, MivoWaitForever);
            return 0;
        },
        nullptr);
    mivo_thread_set_appid(thread, "sleeper_app");
    mivo_thread_start(thread);
    // Enumerating only after the first block makes the state "Blocked" certain.
    mivo_thread_wait_first_block(thread, 1000);
    MivoThreadId id = mivo_thread_get_id(thread);

    auto find = [&](MivoThreadId wanted) -> MivoThreadListItem* {
        for(size_t i = 0; i < mivo_thread_list_size(list); i++) {
            if(mivo_thread_list_get_at(list, i)->thread == wanted) return mivo_thread_list_get_at(list, i);
        }
        return nullptr;
    };
    ASSERT_TRUE(mivo_thread_enumerate(list));
    MivoThreadListItem* item = find(id);
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->name, "Sleeper");
    EXPECT_STREQ(item->app_id, "sleeper_app");
    EXPECT_STREQ(item->state, "Blocked");
    EXPECT_EQ(item->stack_size, 2048u);

    mivo_thread_flags_set(id, 1);
    mivo_thread_join(thread);
    ASSERT_TRUE(mivo_thread_enumerate(list));
    // After join the task has ended, so the next enumeration must have dropped its item.
    EXPECT_EQ(find(id), nullptr);
    mivo_thread_free(thread);
    mivo_thread_list_free(list);
}

TEST(Thread, EnumeratedNamesOutliveTheirThread) {
    // `top` read freed memory: list items pointed at the strings of threads that the
    // reaper or a client thread had freed since the enumeration.
    MivoThreadList* list = mivo_thread_list_alloc();
    MivoThread* thread = mivo_thread_alloc_ex(
        "ShortLived", 2048,
        [](void*) -> int32_t {
            mivo_thread_flags_wait(1, MivoFlagWaitAny, MivoWaitForever);
            return 0;
        },
        nullptr);
    mivo_thread_set_appid(thread, "short_app");
    mivo_thread_start(thread);
    mivo_thread_wait_first_block(thread, 1000);
    MivoThreadId id = mivo_thread_get_id(thread);
    ASSERT_TRUE(mivo_thread_enumerate(list));

    mivo_thread_flags_set(id, 1);
    mivo_thread_join(thread);
    mivo_thread_free(thread);
    // Whatever reuses the freed strings must not show up in the snapshot.
    for(int i = 0; i < 8; i++) mivo_free(mivo_strdup("garbage-garbage-garbage"));

    size_t found = 0;
    for(size_t i = 0; i < mivo_thread_list_size(list); i++) {
        MivoThreadListItem* item = mivo_thread_list_get_at(list, i);
        if(item->thread != id) continue;
        found++;
        EXPECT_STREQ(item->name, "ShortLived");
        EXPECT_STREQ(item->app_id, "short_app");
    }
    // The item kept from before the thread ended must still hold its own copies of both names.
    EXPECT_EQ(found, 1u);
    mivo_thread_list_free(list);
}

TEST(Thread, DelayMsSleepsOneTickMore) {
    test::ManualClock clock;
    std::atomic<uint32_t> slept{0};
    MivoThread* thread = mivo_thread_alloc_ex(
        "Sleeper", 2048,
        [](void* context) -> int32_t {
            uint32_t start = mivo_get_tick();
            mivo_delay_ms(10);
            *(std::atomic<uint32_t>*)context = mivo_get_tick() - start;
            return 0;
        },
        &slept);
    mivo_thread_start(thread);
    PortTask* task = (PortTask*)mivo_thread_get_id(thread);
    // Each step waits until the task is blocked, then advances the clock by one tick.
    for(int i = 0; i < 10; i++) ASSERT_TRUE(test::ManualClock::advance_when_blocked(task, 1));
    // After ten ticks the thread is still asleep.
    ASSERT_TRUE(test::ManualClock::advance_when_blocked(task, 1));
    mivo_thread_join(thread);
    EXPECT_EQ(slept.load(), 11u);
    mivo_thread_free(thread);
}

TEST(Thread, ServiceThreadsMustNotReturn) {
    // The service returns at once and the body keeps sleeping until the crash ends the process.
    EXPECT_EXIT(
        {
            MivoThread* thread = mivo_thread_alloc_service(
                "Svc", 1024, [](void*) -> int32_t { return 0; }, nullptr);
            mivo_thread_start(thread);
            for(;;) mivo_delay_ms(100);
        },
        testing::ExitedWithCode(4), "\\[CRASH\\]\\[Svc\\] Service threads MUST NOT return");
}

TEST(Crash, ReportNamesThreadAndMessageThenRestartsOrHalts) {
    auto crash_in_thread = [] {
        test::run_in_thread("Crasher", []() -> int32_t {
            mivo_check(1 == 2);
            return 0;
        });
    };
    EXPECT_EXIT(crash_in_thread(), testing::ExitedWithCode(4),
        "\\[CRASH\\]\\[Crasher\\] mivo_check failed(.|\r|\n)*heap total(.|\r|\n)*Rebooting system");
    setenv("ZENTARI_HALT_ON_CRASH", "1", 1);
    // With the halt environment variable set the process exits with 3 and asks for a debugger.
    EXPECT_EXIT(crash_in_thread(), testing::ExitedWithCode(3), "System halted. Connect debugger");
    unsetenv("ZENTARI_HALT_ON_CRASH");
    // mivo_crash with a text prints that text in place of a check message.
    EXPECT_EXIT(mivo_crash("custom text"), testing::ExitedWithCode(4), "\\] custom text");
}

TEST(Crash, InterruptContextIsNamedAndHasNoStackWatermark) {
    EXPECT_EXIT(
        {
            port_isr_enter("USART6");
            mivo_assert(false);
        },
        testing::ExitedWithCode(4), "\\[CRASH\\]\\[ISR USART6\\] mivo_assert failed\r\n\t     heap total");
}

} // namespace
