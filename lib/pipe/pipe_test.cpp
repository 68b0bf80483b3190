/*
 * Tests drive the pipe API from one or more threads. Each test allocates a pipe bundle, moves
 * bytes, closes or frees sides, and checks what the other side sees. `pattern` supplies payloads
 * in which misplaced bytes show up. `Worker` runs a lambda on its own `MivoThread`, started from
 * the constructor, and hands back the lambda's return code on `join`. Lambdas capture locals by
 * reference, so each test joins its workers before those locals go out of scope, and frees both
 * sides last.
 */
#include "pipe/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "test_support/test_support.h"

namespace {

// The byte at `i` is `i*31 + i/7` truncated to 8 bits, so the sequence does not repeat every 256
// bytes: index 0 gives 0 while index 256 gives 7972 mod 256 = 36.
std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for(size_t i = 0; i < size; i++) bytes[i] = (uint8_t)(i * 31 + i / 7);
    return bytes;
}

// The thread receives `this` as its context, and the trampoline casts it back to call `body`, so a
// Worker must stay in place until `join` has returned.
struct Worker {
    std::function<int32_t()> body;
    MivoThread* thread;
    explicit Worker(std::function<int32_t()> fn) : body(std::move(fn)) {
        thread = mivo_thread_alloc_ex(
            "PipeWorker", 4096, [](void* c) { return ((Worker*)c)->body(); }, this);
        mivo_thread_start(thread);
    }
    // Waits for the body, reads its return code, then frees the thread, so it may be called only
    // once per Worker.
    int32_t join() {
        mivo_thread_join(thread);
        int32_t code = mivo_thread_get_return_code(thread);
        mivo_thread_free(thread);
        return code;
    }
};

// The bytes sent before the peer is freed must still arrive: the first receive asks for 16, gets
// 5, then stops because the pipe is broken and empty; the second gets 0.
TEST(Pipe, ReaderGetsBufferedBytesThenZeroAfterPeerFree) {
    PipeSideBundle pipe = pipe_alloc(64, 1);
    ASSERT_EQ(pipe_send(pipe.alices_side, "hello", 5), 5u);
    EXPECT_EQ(pipe_state(pipe.bobs_side), PipeStateOpen);
    pipe_free(pipe.alices_side);
    EXPECT_EQ(pipe_state(pipe.bobs_side), PipeStateBroken);

    char buffer[16] = {};
    // Asks for more than was sent: the loop must stop once the pipe is broken and empty.
    EXPECT_EQ(pipe_receive(pipe.bobs_side, buffer, sizeof(buffer)), 5u);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(pipe_receive(pipe.bobs_side, buffer, sizeof(buffer)), 0u);
    pipe_free(pipe.bobs_side);
}

TEST(Pipe, CloseBreaksBothSidesWithoutFreeing) {
    PipeSideBundle pipe = pipe_alloc(16, 1);
    pipe_close(pipe.bobs_side);
    EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateBroken);
    EXPECT_EQ(pipe_state(pipe.bobs_side), PipeStateBroken);
    // Both sides still usable for draining; a send to a broken, full pipe stops.
    uint8_t big[40] = {};
    // The 40-byte send fills the 16-byte buffer; the next wait moves nothing on a broken pipe, so
    // it returns 16.
    EXPECT_EQ(pipe_send(pipe.alices_side, big, sizeof(big)), 16u);
    pipe_free(pipe.alices_side);
    pipe_free(pipe.bobs_side);
}

// Odd rounds free Alice first and even rounds free Bob first, so either side can be the last one;
// the byte left unread checks that buffered data is released too.
TEST(Pipe, LastSideFreesEverything) {
    size_t before = memmgr_get_free_heap();
    for(int i = 0; i < 3; i++) {
        PipeSideBundle pipe = pipe_alloc(256, 1);
        pipe_send(pipe.alices_side, "x", 1);
        pipe_free(i % 2 ? pipe.alices_side : pipe.bobs_side);
        pipe_free(i % 2 ? pipe.bobs_side : pipe.alices_side);
    }
    EXPECT_EQ(memmgr_get_free_heap(), before);
}

TEST(Pipe, SendOverCapacityBlocksUntilReaderDrains) {
    constexpr size_t kCapacity = 128;
    PipeSideBundle pipe = pipe_alloc(kCapacity, 1);
    // 20 full buffers plus 3 bytes, so the writer blocks repeatedly and ends on a partial chunk.
    std::vector<uint8_t> data = pattern(kCapacity * 20 + 3);
    std::atomic<size_t> sent{0};
    Worker writer([&] {
        sent = pipe_send(pipe.alices_side, data.data(), data.size());
        return 0;
    });
    std::vector<uint8_t> received(data.size());
    size_t got = 0;
    test::run_in_thread("PipeReader", [&] {
        got = pipe_receive(pipe.bobs_side, received.data(), received.size());
        return 0;
    });
    writer.join();
    EXPECT_EQ(sent.load(), data.size());
    ASSERT_EQ(got, data.size());
    EXPECT_EQ(received, data);
    pipe_free(pipe.alices_side);
    pipe_free(pipe.bobs_side);
}

TEST(Pipe, SendReturnsShortWhenReaderGoes) {
    constexpr size_t kCapacity = 64;
    PipeSideBundle pipe = pipe_alloc(kCapacity, 1);
    std::vector<uint8_t> data = pattern(kCapacity * 4);
    // Starts at SIZE_MAX so a writer that never stored its result fails the check.
    std::atomic<size_t> sent{SIZE_MAX};
    Worker writer([&] {
        sent = pipe_send(pipe.alices_side, data.data(), data.size());
        return 0;
    });
    // Once the buffer is full the writer is stuck until the reader leaves.
    while(pipe_spaces_available(pipe.alices_side) != 0) mivo_delay_ms(1);
    // The writer is blocked on a full buffer; freeing the reader breaks the pipe, its next wait
    // moves nothing, and it returns the 64 bytes already buffered.
    pipe_free(pipe.bobs_side);
    writer.join();
    EXPECT_EQ(sent.load(), kCapacity);
    pipe_free(pipe.alices_side);
}

TEST(Pipe, BoundedCallsNeverWaitForASilentPeer) {
    PipeSideBundle pipe = pipe_alloc(8, 1);
    char buffer[32];
    EXPECT_EQ(pipe_receive_timeout(pipe.bobs_side, buffer, sizeof(buffer), 0), 0u);
    // With time-out 0 only the 8 free slots are filled and the last 2 bytes are dropped from the
    // call.
    EXPECT_EQ(pipe_send_timeout(pipe.alices_side, "0123456789", 10, 0), 8u);
    // Receive hands over what is waiting instead of waiting for the full length.
    EXPECT_EQ(pipe_receive_timeout(pipe.bobs_side, buffer, sizeof(buffer), MivoWaitForever), 8u);
    EXPECT_EQ(std::string(buffer, 8), "01234567");

    // A reader waiting without limit still ends when the peer leaves.
    std::atomic<size_t> got{SIZE_MAX};
    Worker reader([&] {
        // Whether this starts before or after the free below, it sees a broken, empty pipe and
        // returns 0.
        got = pipe_receive_timeout(pipe.bobs_side, buffer, sizeof(buffer), MivoWaitForever);
        return 0;
    });
    pipe_free(pipe.alices_side);
    reader.join();
    EXPECT_EQ(got.load(), 0u);
    pipe_free(pipe.bobs_side);
}

TEST(Pipe, StdioGoesThroughThePipe) {
    PipeSideBundle pipe = pipe_alloc(256, 1);
    pipe_send(pipe.alices_side, "ab", 2);
    std::string read;
    test::run_in_thread("PipeStdio", [&] {
        pipe_install_as_stdio(pipe.bobs_side);
        // The 6 bytes "n=42\r\n" fit the 256-byte buffer, so the printf does not block even though
        // nobody reads Alice's side yet.
        mivo_thread_printf("n=%d\r\n", 42);
        char buffer[8];
        size_t n = mivo_thread_stdin_read(buffer, sizeof(buffer), 1000);
        read.assign(buffer, n);
        // Clears the stdio callbacks before the thread ends, so nothing on it writes into or reads
        // from the side freed at the end of the test.
        mivo_thread_set_stdout_callback(nullptr, nullptr);
        mivo_thread_set_stdin_callback(nullptr, nullptr);
        return 0;
    });
    EXPECT_EQ(read, "ab");
    char out[16] = {};
    size_t n = pipe_receive_timeout(pipe.alices_side, out, sizeof(out), 0);
    EXPECT_EQ(std::string(out, n), "n=42\r\n");
    pipe_free(pipe.alices_side);
    pipe_free(pipe.bobs_side);
}

// Shared by the loop thread's callbacks through the callback context; `broken` counts how often
// the loop was stopped.
struct LoopProbe {
    MivoEventLoop* loop;
    std::string data;
    int broken = 0;
};

TEST(Pipe, EventLoopSeesDataAndBreak) {
    PipeSideBundle pipe = pipe_alloc(64, 1);
    LoopProbe probe;
    Worker peer([&] {
        mivo_delay_ms(5);
        pipe_send(pipe.alices_side, "ping", 4);
        mivo_delay_ms(5);
        pipe_send(pipe.alices_side, "pong", 4);
        pipe_free(pipe.alices_side);
        return 0;
    });
    test::run_in_thread("PipeLoop", [&] {
        probe.loop = mivo_event_loop_alloc();
        pipe_attach_to_event_loop(pipe.bobs_side, probe.loop);
        pipe_set_callback_context(pipe.bobs_side, &probe);
        pipe_set_data_arrived_callback(
            pipe.bobs_side,
            [](PipeSide* side, void* context) {
                char buffer[16];
                // Time-out 0 so the callback takes only what is waiting and never blocks the loop
                // thread.
                size_t n = pipe_receive_timeout(side, buffer, sizeof(buffer), 0);
                ((LoopProbe*)context)->data.append(buffer, n);
            },
            (MivoEventLoopEvent)0);
        pipe_set_broken_callback(
            pipe.bobs_side,
            [](PipeSide* side, void* context) {
                LoopProbe* inner_probe = (LoopProbe*)context;
                // Bytes still unread mean a data-arrived callback has yet to drain them; stopping
                // here would lose "pong".
                if(pipe_bytes_available(side)) return;
                inner_probe->broken++;
                mivo_event_loop_stop(inner_probe->loop);
            },
            MivoEventLoopEventFlagEdge);
        mivo_event_loop_run(probe.loop);
        pipe_detach_from_event_loop(pipe.bobs_side);
        mivo_event_loop_free(probe.loop);
        return 0;
    });
    peer.join();
    EXPECT_EQ(probe.data, "pingpong");
    EXPECT_EQ(probe.broken, 1);
    pipe_free(pipe.bobs_side);
}

TEST(Pipe, BothDirectionsConcurrently) {
    constexpr size_t kSize = 50000;
    // Each direction gets its own capacity and trigger level; the two payloads differ by 11 bytes
    // so a swapped direction fails the comparison.
    PipeSideBundle pipe = pipe_alloc_ex({97, 1}, {300, 16});
    std::vector<uint8_t> a_to_b = pattern(kSize), b_to_a = pattern(kSize + 11);
    std::vector<uint8_t> got_b(a_to_b.size()), got_a(b_to_a.size());
    Worker alice_tx(
        [&] { return (int32_t)(pipe_send(pipe.alices_side, a_to_b.data(), a_to_b.size()) == a_to_b.size()); });
    Worker bob_tx([&] { return (int32_t)(pipe_send(pipe.bobs_side, b_to_a.data(), b_to_a.size()) == b_to_a.size()); });
    Worker alice_rx([&] { return (int32_t)pipe_receive(pipe.alices_side, got_a.data(), got_a.size()); });
    Worker bob_rx([&] { return (int32_t)pipe_receive(pipe.bobs_side, got_b.data(), got_b.size()); });
    EXPECT_EQ(alice_tx.join(), 1);
    EXPECT_EQ(bob_tx.join(), 1);
    EXPECT_EQ(alice_rx.join(), (int32_t)got_a.size());
    EXPECT_EQ(bob_rx.join(), (int32_t)got_b.size());
    EXPECT_EQ(got_a, b_to_a);
    EXPECT_EQ(got_b, a_to_b);
    // Tear down from two threads at once.
    Worker free_a([&] {
        pipe_free(pipe.alices_side);
        return 0;
    });
    pipe_free(pipe.bobs_side);
    free_a.join();
}

TEST(Pipe, PeerActivityTellsAPollingSideWhenToLook) {
    PipeSideBundle pipe = pipe_alloc(64, 1);
    std::atomic<int> calls{0};
    auto count = [](void* context) { (*(std::atomic<int>*)context)++; };
    pipe_set_peer_activity_callback(pipe.alices_side, count, &calls);
    char buffer[8];

    struct Step {
        const char* what;
        std::function<void()> act;
        int calls_after;
    };
    // Counts are cumulative. Alice's send adds nothing; Bob reading "ab" adds 1; an empty read
    // moves nothing and adds nothing; Bob's two sends add 1 each; Alice's read adds nothing; Bob's
    // close adds 1, giving 4.
    const Step steps[] = {
        {"own send is not the peer's activity", [&] { pipe_send_timeout(pipe.alices_side, "ab", 2, 0); }, 0},
        {"peer reads, freeing space", [&] { pipe_receive_timeout(pipe.bobs_side, buffer, sizeof(buffer), 0); }, 1},
        {"peer finds nothing to read", [&] { pipe_receive_timeout(pipe.bobs_side, buffer, sizeof(buffer), 0); }, 1},
        {"peer sends", [&] { pipe_send(pipe.bobs_side, "cd", 2); }, 2},
        {"peer sends through a bounded call", [&] { pipe_send_timeout(pipe.bobs_side, "e", 1, 0); }, 3},
        {"own read is not the peer's activity", [&] { pipe_receive_timeout(pipe.alices_side, buffer, 3, 0); }, 3},
        {"peer closes", [&] { pipe_close(pipe.bobs_side); }, 4},
    };
    for(const Step& step : steps) {
        step.act();
        EXPECT_EQ(calls.load(), step.calls_after) << step.what;
    }
    // Closed is not gone: the peer's owner may still be using its side.
    EXPECT_FALSE(pipe_peer_freed(pipe.alices_side));
    pipe_free(pipe.bobs_side);
    // Freeing the peer counts once more, to 5, and sets peer-freed.
    EXPECT_EQ(calls.load(), 5);
    EXPECT_TRUE(pipe_peer_freed(pipe.alices_side));
    pipe_free(pipe.alices_side);
}

TEST(Pipe, PeerActivityStopsWithTheSideThatAskedForIt) {
    // Fault caught: a side freed before its peer left the peer calling into the
    // freed side's context.
    PipeSideBundle pipe = pipe_alloc(64, 1);
    std::atomic<int> calls{0};
    pipe_set_peer_activity_callback(
        pipe.alices_side, [](void* context) { (*(std::atomic<int>*)context)++; }, &calls);
    pipe_free(pipe.alices_side);
    // Alice's side is freed, so its callback is gone; the 4 bytes still fit the 64-byte buffer and
    // are reported as sent.
    EXPECT_EQ(pipe_send_timeout(pipe.bobs_side, "late", 4, 0), 4u);
    pipe_free(pipe.bobs_side);
    EXPECT_EQ(calls.load(), 0);

    // Removing it by hand works the same.
    pipe = pipe_alloc(64, 1);
    pipe_set_peer_activity_callback(
        pipe.alices_side, [](void* context) { (*(std::atomic<int>*)context)++; }, &calls);
    // A null callback removes it, so Bob's send below must not touch the counter.
    pipe_set_peer_activity_callback(pipe.alices_side, nullptr, nullptr);
    pipe_send(pipe.bobs_side, "x", 1);
    EXPECT_EQ(calls.load(), 0);
    pipe_free(pipe.bobs_side);
    pipe_free(pipe.alices_side);
}

} // namespace
