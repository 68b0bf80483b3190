/*
 * Turns the shell words after "replay" into raw HTTP/1.1 request text and hands it to
 * web_server_replay, then waits up to five seconds for the reply and prints it. The command thread
 * and the server's reply sink share a reference-counted Replay record. The sink appends each chunk
 * to the record and, on the final null chunk, signals the semaphore and drops its reference. The
 * command reads the reply only after that signal, then drops its own reference, so whichever side
 * finishes last frees the record.
 */
#include "web_server/web_server_cli.h"

#include <string.h>

#include <atomic>
#include <new>

#include "cli/cli_args.h"
#include "mivo/core/core.h"
#include "web_server/web_server.h"

namespace {
// After this wait the command prints "No reply" and lets go. A sink that finishes later then frees
// the record itself.
constexpr uint32_t kReplyWaitMs = 5000;

// Shared by the command and the server thread's sink; the last to let go frees it.
// The reply is written only by the sink, and read only after `done` says it ended.
struct Replay {
    std::atomic<int> refs;
    MivoSemaphore* done;
    NetBuf reply;
};

void release(Replay* replay) {
    // fetch_sub returns the count before the decrement, so only the holder that takes it from 1 to
    // 0 frees the record. The destructor is called by hand because the record was built with
    // placement new on mivo_calloc memory.
    if(replay->refs.fetch_sub(1) != 1) return;
    mivo_semaphore_free(replay->done);
    net_buf_free(&replay->reply);
    replay->~Replay();
    mivo_free(replay);
}

void on_reply(const void* data, size_t len, void* context) {
    Replay* replay = (Replay*)context;
    // A null data pointer marks the end of the reply.
    if(data) {
        net_buf_append(&replay->reply, data, len);
        return;
    }
    // The semaphore is signalled before the sink drops its reference, so it is still allocated at
    // that point.
    mivo_semaphore_release(replay->done);
    release(replay);
}

void usage(void) {
    mivo_thread_printf("Usage:\r\n");
    mivo_thread_printf("webserver replay <METHOD> <URI> [header ...]\r\n");
}
} // namespace

void cli_command_webserver(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe, (void)context;
    MivoString* word = mivo_string_alloc();
    MivoString* request = mivo_string_alloc();
    bool valid = args_read_string_and_trim(args, word) && strcmp(mivo_string_get_cstr(word), "replay") == 0;
    // Method and URI, then any headers, each a quoted word.
    for(int part = 0; valid && part < 2; part++) {
        valid = args_read_string_and_trim(args, word);
        // For example, "GET" and "/api/version" give the request line "GET /api/version
        // HTTP/1.1\r\n".
        mivo_string_cat_printf(request, part == 0 ? "%s " : "%s HTTP/1.1\r\n", mivo_string_get_cstr(word));
    }
    while(valid && mivo_string_size(args) > 0) {
        valid = args_read_probably_quoted_string_and_trim(args, word);
        mivo_string_cat_printf(request, "%s\r\n", mivo_string_get_cstr(word));
    }
    mivo_string_cat_printf(request, "Connection: close\r\n\r\n");
    if(!valid) {
        usage();
    } else {
        // The count starts at two, one reference for this thread and one for the sink.
        Replay* replay = new(mivo_calloc(1, sizeof(Replay))) Replay{{2}, mivo_semaphore_alloc(1, 0), {}};
        if(!web_server_replay(mivo_string_get_cstr(request), mivo_string_size(request), on_reply, replay)) {
            mivo_thread_printf("Web server not running\r\n");
            // When the server is not running, the sink is never called, so both references are
            // dropped here.
            release(replay);
            release(replay);
        } else {
            if(mivo_semaphore_acquire(replay->done, kReplyWaitMs) == MivoStatusOk) {
                // The reply is read only after `done` was acquired, when the sink has finished
                // writing it.
                mivo_thread_printf(
                    "%.*s\r\n", (int)replay->reply.len, replay->reply.buf ? (const char*)replay->reply.buf : "");
            } else {
                mivo_thread_printf("No reply\r\n");
            }
            release(replay);
        }
    }
    mivo_string_free(word);
    mivo_string_free(request);
}
