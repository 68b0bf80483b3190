#include "shell/cli_commands.h"

#include <atomic>

#include "cli/cli_args.h"
#include "mivo/core/port.h"

namespace {

constexpr uint32_t kLogPollMs = 100;
constexpr uint32_t kTopDefaultIntervalMs = 1000;

// Live "log" sessions that set a level, oldest first, and the level from before the
// first of them. The newest live session's level is in force; when the last one ends
// the level from before comes back, whatever order they end in. Kernel lock.
constexpr size_t kMaxLevelSessions = 8;
struct {
    const void* owner[kMaxLevelSessions];
    MivoLogLevel level[kMaxLevelSessions];
    size_t count;
    MivoLogLevel before;
} level_sessions;

std::atomic<uint32_t> log_dropped_total{0};

bool level_session_begin(const void* owner, MivoLogLevel level) {
    bool added = false;
    MIVO_CRITICAL_ENTER();
    if(level_sessions.count < kMaxLevelSessions) {
        if(level_sessions.count == 0) level_sessions.before = mivo_log_get_level();
        level_sessions.owner[level_sessions.count] = owner;
        level_sessions.level[level_sessions.count] = level;
        level_sessions.count++;
        added = true;
    }
    MIVO_CRITICAL_EXIT();
    if(added) mivo_log_set_level(level);
    return added;
}

void level_session_end(const void* owner) {
    MivoLogLevel restore = MivoLogLevelDefault;
    MIVO_CRITICAL_ENTER();
    for(size_t i = 0; i < level_sessions.count; i++) {
        if(level_sessions.owner[i] != owner) continue;
        for(size_t j = i + 1; j < level_sessions.count; j++) {
            level_sessions.owner[j - 1] = level_sessions.owner[j];
            level_sessions.level[j - 1] = level_sessions.level[j];
        }
        level_sessions.count--;
        break;
    }
    restore = level_sessions.count ? level_sessions.level[level_sessions.count - 1] : level_sessions.before;
    MIVO_CRITICAL_EXIT();
    mivo_log_set_level(restore);
}

struct LogSession {
    PipeSide* pipe;
    std::atomic<uint32_t> dropped;
};

// Runs in whichever thread logs, under the log's lock: it must never wait for the
// client, so a line that does not fit whole is dropped and counted.
void log_to_pipe(const uint8_t* data, size_t size, void* context) {
    LogSession* session = (LogSession*)context;
    if(pipe_spaces_available(session->pipe) >= size) {
        pipe_send_timeout(session->pipe, data, size, 0);
    } else {
        session->dropped++;
        log_dropped_total++;
    }
}

void print_level_list(void) {
    mivo_thread_printf("<log> — start logging using the current level from the system settings\r\n");
    mivo_thread_printf("<log error> — only critical errors and other important messages\r\n");
    mivo_thread_printf("<log warn> — non-critical errors and warnings including <log error>\r\n");
    mivo_thread_printf("<log info> — non-critical information including <log warn>\r\n");
    mivo_thread_printf("<log default> — the default system log level (equivalent to <log info>)\r\n");
    mivo_thread_printf("<log debug> — debug information including <log info> (may impact system performance)\r\n");
    mivo_thread_printf("<log trace> — system traces including <log debug> (may impact system performance)\r\n");
}

} // namespace

uint32_t cli_command_log_dropped_total(void) {
    return log_dropped_total;
}

void cli_command_log(PipeSide* pipe, MivoString* args, void* context) {
    (void)context;
    LogSession session;
    session.pipe = pipe;
    session.dropped = 0;

    bool level_set = false;
    MivoString* word = mivo_string_alloc();
    if(args_read_string_and_trim(args, word)) {
        MivoLogLevel level;
        if(!mivo_log_level_from_string(mivo_string_get_cstr(word), &level)) {
            print_level_list();
            mivo_string_free(word);
            return;
        }
        level_set = level_session_begin(&session, level);
        if(!level_set) mivo_thread_printf("Too many log sessions change the level; keeping the current one\r\n");
    }
    mivo_string_free(word);

    const char* name = "unknown";
    mivo_log_level_to_string(mivo_log_get_level(), &name);
    mivo_thread_printf("Current log level: %s\r\n", name);
    mivo_thread_stdout_flush();
    // Installed before the stop hint, so every line logged after the client saw it
    // reaches the client.
    mivo_log_add_handler(log_to_pipe, &session);
    mivo_thread_printf("Use <log ?> to list available log levels\r\n");
    mivo_thread_printf("Press CTRL+C to stop...\r\n");
    mivo_thread_stdout_flush();

    uint32_t reported = 0;
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        mivo_delay_ms(kLogPollMs);
        uint32_t dropped = session.dropped;
        // Tell the client once it keeps up again, without blocking any logger.
        if(dropped != reported && pipe_spaces_available(pipe) > 128) {
            mivo_thread_printf(
                "\r\n[log: %lu lines dropped, the client reads too slowly]\r\n", (unsigned long)(dropped - reported));
            mivo_thread_stdout_flush();
            reported = dropped;
        }
    }

    // After this returns no logger touches the session any more.
    mivo_log_remove_handler(log_to_pipe, &session);
    if(level_set) level_session_end(&session);
}

void cli_command_uptime(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    // The 64-bit count: the 32-bit tick would wrap after 49.7 days.
    uint64_t seconds = port_get_tick64() / mivo_kernel_get_tick_frequency();
    mivo_thread_printf("Uptime: %02lud %02luh %02lum %02lus\r\n", (unsigned long)(seconds / 86400),
        (unsigned long)(seconds / 3600 % 24), (unsigned long)(seconds / 60 % 60), (unsigned long)(seconds % 60));
}

void cli_command_free(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    mivo_thread_printf("Free heap size: %zu\r\n", memmgr_get_free_heap());
    mivo_thread_printf("Total heap size: %zu\r\n", memmgr_get_total_heap());
    mivo_thread_printf("Minimum heap size: %zu\r\n", memmgr_get_minimum_free_heap());
    mivo_thread_printf("Maximum heap block: %zu\r\n", memmgr_heap_get_max_free_block());
    mivo_thread_printf("Pool free: %zu\r\n", memmgr_pool_get_free());
    mivo_thread_printf("Maximum pool block: %zu\r\n", memmgr_pool_get_max_block());
}

void cli_command_free_blocks(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    memmgr_heap_printf_free_blocks();
}

// For watching a long run: a free space split into many small pieces shows as a
// largest block far below the free bytes, long before an allocation fails.
void cli_command_heap(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    MemmgrHeapStats stats;
    memmgr_heap_get_stats(&stats);
    size_t fragmented_percent = stats.free ? 100 - stats.max_free_block * 100 / stats.free : 0;
    mivo_thread_printf("Free heap size: %zu\r\n", stats.free);
    mivo_thread_printf("Minimum heap size: %zu\r\n", stats.minimum_free);
    mivo_thread_printf("Maximum heap block: %zu\r\n", stats.max_free_block);
    mivo_thread_printf("Free blocks: %zu\r\n", stats.free_blocks);
    mivo_thread_printf("Fragmentation: %zu%%\r\n", fragmented_percent);
}

void cli_command_echo(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    (void)context;
    mivo_thread_printf("%s\r\n", mivo_string_get_cstr(args));
}

void cli_command_top(PipeSide* pipe, MivoString* args, void* context) {
    (void)context;
    int32_t interval = kTopDefaultIntervalMs;
    if(mivo_string_size(args) && !args_read_int_and_trim(args, &interval)) {
        cli_print_usage("top", "[interval_ms]", mivo_string_get_cstr(args));
        mivo_thread_printf("\r\n");
        return;
    }
    MivoThreadList* list = mivo_thread_list_alloc();
    do {
        mivo_thread_enumerate(list);
        // Only a repeating display goes back to the top; one pass just prints.
        if(interval > 0) mivo_thread_printf("\033[1;1H");
        uint64_t seconds = port_get_tick64() / mivo_kernel_get_tick_frequency();
        mivo_thread_printf("Threads: %zu, ISR Time: %0.2f%%, Uptime: %luh%lum%lus\33[0K\r\n",
            mivo_thread_list_size(list), (double)(mivo_thread_list_get_isr_time(list) * 100.0f),
            (unsigned long)(seconds / 3600), (unsigned long)(seconds / 60 % 60), (unsigned long)(seconds % 60));
        mivo_thread_printf("Heap: total %zu, free %zu, minimum %zu, max block %zu\033[0K\r\n\033[0K\r\n",
            memmgr_get_total_heap(), memmgr_get_free_heap(), memmgr_get_minimum_free_heap(),
            memmgr_heap_get_max_free_block());
        mivo_thread_printf("%-17s %-20s %-10s %5s %12s %6s %10s %7s %5s\033[0K\r\n", "AppID", "Name", "State", "Prio",
            "Stack start", "Stack", "Stack Min", "Heap", "%CPU");
        for(size_t i = 0; i < mivo_thread_list_size(list); i++) {
            MivoThreadListItem* item = mivo_thread_list_get_at(list, i);
            mivo_thread_printf("%-17s %-20s %-10s %5d   0x%08lx %6lu %10lu %7zu %5.1f\033[0K\r\n",
                item->app_id ? item->app_id : "", item->name ? item->name : "", item->state ? item->state : "",
                (int)item->priority, (unsigned long)item->stack_address, (unsigned long)item->stack_size,
                (unsigned long)item->stack_min_free, item->heap, (double)item->cpu);
        }
        mivo_thread_printf("\033[0J");
        mivo_thread_stdout_flush();
        if(interval <= 0) break;
        // Wait the interval in short steps so Ctrl+C and a hang-up stop it at once.
        uint32_t waited = 0;
        while(waited < (uint32_t)interval && !cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
            uint32_t step = (uint32_t)interval - waited < kLogPollMs ? (uint32_t)interval - waited : kLogPollMs;
            mivo_delay_ms(step);
            waited += step;
        }
        if(waited < (uint32_t)interval) break;
    } while(true);
    mivo_thread_list_free(list);
}
