/*
 * Runs one interactive shell on its own thread, which reads key bytes from a pipe inside an event
 * loop, passes decoded keys first to the completions and then to the line editor, and runs a
 * command whenever the editor hands over a line. Commands are looked up in the caller's registry
 * first and then in the built-in one, and run either inline on the shell thread or on a new thread
 * while the shell drains notifications. Notifications from any thread travel as pointers through
 * one queue, and a null pointer in that queue marks the end of a command thread. Both the shell
 * and a command thread write to the pipe through one mutex. The owner calls alloc, then the
 * setters, start, join and free, in that order.
 */
#include "cli/cli_shell.h"

#include <string.h>

#include <atomic>
#include <new>

#include "cli/cli_ansi.h"
#include "cli/cli_shell_completions.h"
#include "cli/cli_shell_line.h"

#define TAG "CliShell"

namespace {
constexpr uint32_t kShellStackSize = 4096;
constexpr uint32_t kQueueDepth = 4;
// The escape timer restarts on every byte, so the parser is asked to resolve a partial sequence
// only after 10 ms with no further input.
constexpr uint32_t kEscapeTimeoutMs = 10;
// How long a notification waits, in all, for room in the queue and for its printing.
constexpr uint32_t kNotificationWaitMs = 1000;

// One notification in the queue; a null entry instead marks the end of a command.
// The caller waits (bounded) until the shell printed it; whichever of the two lets
// go last frees it.
struct Notification {
    MivoString* text;
    MivoSemaphore* printed;
    // Starts at 2, one share for the sender and one for the queue side. Placement new constructs
    // it because the struct comes from mivo_malloc.
    std::atomic<int> holders;
};

// Decrements the share count, and the holder whose release brings it to zero frees everything. The
// atomic is destroyed by hand because it was built with placement new inside raw memory.
void notification_release(Notification* notification) {
    if(--notification->holders > 0) return;
    mivo_string_free(notification->text);
    mivo_semaphore_free(notification->printed);
    notification->holders.~atomic();
    mivo_free(notification);
}

// Tells the waiting sender that the text is out, then lets go of it.
void notification_done(Notification* notification) {
    // Flushing before the semaphore release means the text has reached the pipe before the waiting
    // sender is told it is printed.
    mivo_thread_stdout_flush();
    mivo_semaphore_release(notification->printed);
    notification_release(notification);
}
} // namespace

struct CliShell {
    CliShellMotd motd;
    void* motd_context;
    // When set before start, the shell thread frees the pipe on both of its exit paths, including
    // the early one for an already broken pipe.
    bool free_pipe_on_exit;
    CliRegistry* registry;
    // Created at the start of shell_thread and freed at its end, so it is null before start and
    // after the thread finishes.
    CliRegistry* builtin;
    MivoThread* thread;
    MivoString* prompt;
    // Shared by notifying threads, by command threads posting their null end marker, and by the
    // shell thread, which is the only reader.
    MivoMessageQueue* queue; // Notification*
    // The shell and a running command both write to the pipe, one at a time.
    MivoMutex* output_mutex;
    MivoEventLoop* loop;
    CliAnsiParser parser;
    MivoEventLoopTimer* ansi_timer;
    CliShellCompletions* completions;
    CliShellLine* line;
    PipeSide* pipe;
    // Set by builtin_exit or when the line editor reports it is exiting. Once true, no more input
    // bytes are read and execute returns false.
    bool exit_requested;
};

namespace {

// Lives on run_on_own_thread's stack. It stays valid because that function joins the command
// thread before returning. The command is a copy, so later registry changes do not affect a
// running command.
struct CommandRun {
    CliRegistryCommand command;
    CliShell* shell;
    MivoString* args;
};

// The stdout callback of every thread that calls install_stdio. The mutex keeps each write from
// the shell and from a command thread whole.
void write_to_pipe(const char* data, size_t size, void* context) {
    CliShell* shell = (CliShell*)context;
    mivo_check(mivo_mutex_acquire(shell->output_mutex, MivoWaitForever) == MivoStatusOk);
    pipe_send(shell->pipe, data, size);
    mivo_mutex_release(shell->output_mutex);
}

// Both settings apply to the calling thread, so this runs once on the shell thread and again on
// each command thread that attaches stdio.
void install_stdio(CliShell* shell) {
    pipe_install_as_stdio(shell->pipe);
    mivo_thread_set_stdout_callback(write_to_pipe, shell);
}

// Clears the stdio callbacks before posting the end marker. The put may wait forever because the
// shell keeps draining the queue until it sees that marker.
int32_t command_thread(void* context) {
    CommandRun* run = (CommandRun*)context;
    if(!(run->command.flags & CliCommandFlagDontAttachStdio)) install_stdio(run->shell);
    run->command.execute_callback(run->shell->pipe, run->args, run->command.context);
    mivo_thread_stdout_flush();
    mivo_thread_set_stdout_callback(nullptr, nullptr);
    mivo_thread_set_stdin_callback(nullptr, nullptr);
    Notification* end = nullptr;
    mivo_message_queue_put(run->shell->queue, &end, MivoWaitForever);
    return 0;
}

void print_notification_rows(CliShell* shell, Notification* notification);

void on_data_arrived(PipeSide* pipe, void* context);
void on_broken(PipeSide* pipe, void* context);

// Called at start and again after every command that ran on its own thread, with the shell as the
// callback context.
void attach_pipe(CliShell* shell) {
    pipe_attach_to_event_loop(shell->pipe, shell->loop);
    pipe_set_callback_context(shell->pipe, shell);
    pipe_set_data_arrived_callback(shell->pipe, on_data_arrived, (MivoEventLoopEvent)0);
    pipe_set_broken_callback(shell->pipe, on_broken, (MivoEventLoopEvent)0);
}

void run_on_own_thread(CliShell* shell, const char* name, const CliRegistryCommand* command, MivoString* args) {
    // The command owns the pipe's input while it runs; the shell takes it back afterwards.
    pipe_detach_from_event_loop(shell->pipe);
    CommandRun run = {*command, shell, args};
    // A stack_depth of 0 means the command did not ask for a size, so it gets
    // CLI_COMMAND_DEFAULT_STACK_SIZE.
    uint32_t stack = command->stack_depth ? (uint32_t)command->stack_depth : CLI_COMMAND_DEFAULT_STACK_SIZE;
    MivoThread* thread = mivo_thread_alloc_ex(name, stack, command_thread, &run);
    mivo_thread_start(thread);
    // Notifications keep coming out while the command runs, so their senders are
    // not held up by it; the command's end arrives through the same queue.
    Notification* notification;
    // Runs on the shell thread while the event loop is blocked inside this call. It prints each
    // notification without redrawing the line, because the command owns the screen, and it ends at
    // the null marker.
    while(mivo_message_queue_get(shell->queue, &notification, MivoWaitForever) == MivoStatusOk && notification) {
        print_notification_rows(shell, notification);
        notification_done(notification);
    }
    // The marker is posted only after the callback returns, so this join waits at most for the
    // thread's exit. After it, run and its stack can safely go away.
    mivo_thread_join(thread);
    mivo_thread_free(thread);
    attach_pipe(shell);
}

// Called by the line editor with the trimmed line. The text is split at the first space, so "led
// on 3" gives the name "led" and the args "on 3". The return value tells the editor whether to
// show a new prompt.
bool execute(const char* text, void* context) {
    CliShell* shell = (CliShell*)context;
    MivoString* name = mivo_string_alloc_set_str(text);
    MivoString* args = mivo_string_alloc();
    size_t space = mivo_string_search_char(name, ' ', 0);
    if(space != MIVO_STRING_FAILURE) {
        mivo_string_set_n(args, name, space + 1, mivo_string_size(name) - space - 1);
        mivo_string_left(name, space);
    }

    CliRegistryCommand command;
    const char* key = mivo_string_get_cstr(name);
    // The caller's registry is searched first, so one of its commands hides a built-in command of
    // the same name.
    bool found = cli_registry_get_command(shell->registry, key, &command) ||
                 cli_registry_get_command(shell->builtin, key, &command);
    if(!found) {
        mivo_thread_printf("\033[31mcould not find command `%s`, try `help`\033[0m", key);
    } else if(command.run_semaphore && mivo_semaphore_acquire(command.run_semaphore, 0) != MivoStatusOk) {
        mivo_thread_printf(
            "\033[31mcommand `%s` can only be run once, try closing other instances of the CLI shell\033[0m", key);
    } else {
        if(command.flags & CliCommandFlagUseShellThread) {
            // Inline commands block the event loop while they run. The built-ins use this so that
            // builtin_exit can set exit_requested directly.
            command.execute_callback(shell->pipe, args, command.context);
        } else {
            run_on_own_thread(shell, key, &command, args);
        }
        // Released on both execution paths, only after the command has finished.
        if(command.run_semaphore) mivo_semaphore_release(command.run_semaphore);
    }
    mivo_thread_stdout_flush();
    mivo_string_free(args);
    mivo_string_free(name);
    return !shell->exit_requested;
}

// A key the completions consume never reaches the editor, so Tab, arrows and Enter act on an open
// list first.
void handle_combo(CliShell* shell, CliKeyCombo combo) {
    if(cli_shell_completions_handle_key(shell->completions, combo)) return;
    cli_shell_line_handle_key(shell->line, combo);
}

void on_data_arrived(PipeSide* pipe, void* context) {
    CliShell* shell = (CliShell*)context;
    // One byte at a time: bytes typed after Enter stay in the pipe for the command
    // that Enter starts (its Ctrl+C check reads them).
    uint8_t byte;
    // Checking exit_requested before each read leaves the bytes after an exit in the pipe.
    // Restarting the timer per byte delays the escape timeout until input pauses.
    while(!shell->exit_requested && pipe_receive_timeout(pipe, &byte, 1, 0) == 1) {
        mivo_event_loop_timer_start(shell->ansi_timer, kEscapeTimeoutMs);
        CliKeyCombo combo;
        if(cli_ansi_parser_feed(&shell->parser, byte, &combo)) handle_combo(shell, combo);
        // The editor sets this when execute returned false or after Ctrl+D ran "exit".
        if(cli_shell_line_is_exiting(shell->line)) shell->exit_requested = true;
    }
    // Stopping the loop makes mivo_event_loop_run in shell_thread return, and the teardown starts.
    if(shell->exit_requested) mivo_event_loop_stop(shell->loop);
}

void on_broken(PipeSide* pipe, void* context) {
    CliShell* shell = (CliShell*)context;
    // Keys sent just before the peer left are still handled first.
    if(pipe_bytes_available(pipe) == 0) mivo_event_loop_stop(shell->loop);
}

void on_escape_timeout(void* context) {
    CliShell* shell = (CliShell*)context;
    CliKeyCombo combo;
    if(cli_ansi_parser_timeout(&shell->parser, &combo)) handle_combo(shell, combo);
}

// The label is the prompt, or "notification" when the prompt is empty. The leading \r together
// with \033[0K on each row overwrites the edited line. Outer CR and LF are trimmed and the text is
// split on \n, so "a\r\n\nb" prints the rows "a", "" and "b". Empty text still prints one labeled
// empty row, because the do-while runs once with start 0 and size 0.
void print_notification_rows(CliShell* shell, Notification* notification) {
    MivoString* text = notification->text;
    const char* label = mivo_string_empty(shell->prompt) ? "notification" : mivo_string_get_cstr(shell->prompt);
    mivo_thread_printf("\r");
    mivo_string_trim(text, "\r\n");
    size_t start = 0, size = mivo_string_size(text);
    MivoString* row = mivo_string_alloc();
    do {
        size_t end = mivo_string_search_char(text, '\n', start);
        if(end == MIVO_STRING_FAILURE) end = size;
        mivo_string_set_n(row, text, start, end - start);
        mivo_string_trim(row, "\r");
        mivo_thread_printf("\033[96m[%s]\033[0m %s\033[0m\033[0K\r\n", label, mivo_string_get_cstr(row));
        // Moving past the last \n ends the loop: after the final row, start is size + 1.
        start = end + 1;
    } while(start <= size);
    mivo_string_free(row);
}

// Runs on the shell thread when the queue has items, and takes everything present without waiting.
void on_notification(void* object, void* context) {
    (void)object;
    CliShell* shell = (CliShell*)context;
    Notification* notification;
    while(mivo_message_queue_get(shell->queue, &notification, 0) == MivoStatusOk) {
        print_notification_rows(shell, notification);
        // Above the edited line: the line comes back below it.
        cli_shell_line_redraw(shell->line);
        cli_shell_completions_redraw(shell->completions);
        notification_done(notification);
    }
}

// Merges the names of both registries, which the merge treats as sorted by strcmp, and prints a
// name found in both only once. For example, ["a","c"] and ["b","c"] print a, b, c. Names go three
// per row in 30-column cells. Both registries stay locked while printing and are unlocked in
// reverse order.
void builtin_help(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    (void)args;
    CliShell* shell = (CliShell*)context;
    mivo_thread_printf("Available commands:\r\n\033[32m");
    // Names of both registries in one sorted list, each once.
    CliRegistry* registries[2] = {shell->registry, shell->builtin};
    const CliRegistryEntry* lists[2];
    size_t counts[2];
    for(int i = 0; i < 2; i++) {
        cli_registry_lock(registries[i]);
        counts[i] = cli_registry_get_commands(registries[i], &lists[i]);
    }
    size_t a = 0, b = 0, printed = 0;
    while(a < counts[0] || b < counts[1]) {
        const char* name;
        if(b >= counts[1] || (a < counts[0] && strcmp(lists[0][a].name, lists[1][b].name) < 0)) {
            name = lists[0][a++].name;
        } else if(a >= counts[0] || strcmp(lists[0][a].name, lists[1][b].name) > 0) {
            name = lists[1][b++].name;
        } else {
            name = lists[0][a++].name;
            b++;
        }
        mivo_thread_printf("%-30s", name);
        if(++printed % 3 == 0) mivo_thread_printf("\r\n");
    }
    for(int i = 1; i >= 0; i--) cli_registry_unlock(registries[i]);
    // Ends a last row that holds fewer than 3 names, for example the single fourth name when there
    // are 4.
    if(printed % 3 != 0) mivo_thread_printf("\r\n");
    mivo_thread_printf(
        "\033[0m\r\nEach command prints its own usage; the developer documentation describes them all.\r\n");
}

void builtin_exit(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    (void)args;
    ((CliShell*)context)->exit_requested = true;
}

// The shell's whole life: it builds the built-ins, the editor, the completions and the event loop,
// runs the loop until it stops, then tears down in reverse. The loop subscription and the pipe are
// detached before the loop is freed. Completions are freed before the line and the built-in
// registry, because they hold pointers to both.
int32_t shell_thread(void* context) {
    CliShell* shell = (CliShell*)context;
    // A pipe broken before start ends the thread at once, with nothing built.
    if(pipe_state(shell->pipe) == PipeStateBroken) {
        if(shell->free_pipe_on_exit) pipe_free(shell->pipe);
        return 0;
    }

    const CliCommandFlag builtin_flags = (CliCommandFlag)(CliCommandFlagParallelSafe | CliCommandFlagUseShellThread);
    shell->builtin = cli_registry_alloc();
    cli_registry_add_command(shell->builtin, "help", builtin_flags, builtin_help, shell);
    cli_registry_add_command(shell->builtin, "?", builtin_flags, builtin_help, shell);
    cli_registry_add_command(shell->builtin, "exit", builtin_flags, builtin_exit, shell);

    shell->line = cli_shell_line_alloc(execute, shell);
    // The prompt is copied into the editor here, which is why cli_shell_set_prompt is allowed only
    // before start.
    cli_shell_line_set_prompt(shell->line, mivo_string_get_cstr(shell->prompt));
    shell->completions = cli_shell_completions_alloc(shell->registry, shell->builtin, shell->line);
    cli_ansi_parser_reset(&shell->parser);
    shell->loop = mivo_event_loop_alloc();
    shell->ansi_timer = mivo_event_loop_timer_alloc(shell->loop, on_escape_timeout, MivoEventLoopTimerTypeOnce, shell);

    // From here on, mivo_thread_printf on the shell thread, including output from the motd, the
    // editor and the completions, goes to the pipe through write_to_pipe.
    install_stdio(shell);
    attach_pipe(shell);
    mivo_event_loop_subscribe_message_queue(shell->loop, shell->queue, MivoEventLoopEventIn, on_notification, shell);

    if(shell->motd) shell->motd(shell->motd_context);
    cli_shell_line_print_prompt(shell->line);
    // Blocks until on_data_arrived or on_broken stops the loop. Every callback, including command
    // execution, runs inside this call.
    mivo_event_loop_run(shell->loop);

    mivo_thread_stdout_flush();
    mivo_event_loop_unsubscribe(shell->loop, shell->queue);
    pipe_detach_from_event_loop(shell->pipe);
    mivo_thread_set_stdout_callback(nullptr, nullptr);
    mivo_thread_set_stdin_callback(nullptr, nullptr);
    mivo_event_loop_timer_free(shell->ansi_timer);
    mivo_event_loop_free(shell->loop);
    shell->loop = nullptr;
    cli_shell_completions_free(shell->completions);
    cli_shell_line_free(shell->line);
    cli_registry_free(shell->builtin);
    shell->builtin = nullptr;
    if(shell->free_pipe_on_exit) pipe_free(shell->pipe);
    return 0;
}

} // namespace

// Only sets up the shared state and creates the shell thread without starting it. External
// configuration must be null.
CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry,
    const CliCommandExternalConfig* external_config) {
    mivo_check(pipe != nullptr && registry != nullptr);
    mivo_check(external_config == nullptr);
    CliShell* shell = (CliShell*)mivo_malloc(sizeof(CliShell));
    shell->motd = motd;
    shell->motd_context = context;
    shell->pipe = pipe;
    shell->registry = registry;
    shell->prompt = mivo_string_alloc();
    // The queue copies only the pointer, so a notification stays where the sender allocated it and
    // its shares decide when it is freed.
    shell->queue = mivo_message_queue_alloc(kQueueDepth, sizeof(void*)); // Notification*
    shell->output_mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    shell->thread = mivo_thread_alloc_ex("CliShell", kShellStackSize, shell_thread, shell);
    return shell;
}

void cli_shell_set_prompt(CliShell* shell, const char* prompt) {
    mivo_check(shell != nullptr);
    mivo_check(mivo_thread_get_state(shell->thread) == MivoThreadStateStopped);
    // A null prompt is stored as empty, which makes notifications carry the "notification" label.
    mivo_string_set_str(shell->prompt, prompt ? prompt : "");
}

void cli_shell_free_pipe_on_exit(CliShell* shell) {
    mivo_check(shell != nullptr);
    mivo_check(mivo_thread_get_state(shell->thread) == MivoThreadStateStopped);
    shell->free_pipe_on_exit = true;
}

void cli_shell_start(CliShell* shell) {
    mivo_check(shell != nullptr);
    mivo_thread_start(shell->thread);
}

void cli_shell_join(CliShell* shell) {
    mivo_check(shell != nullptr);
    mivo_thread_join(shell->thread);
}

// Allowed only once the thread has stopped. A notification still queued holds the queue side's
// share, which is released here, while its sender releases its own share. Null end markers own
// nothing.
void cli_shell_free(CliShell* shell) {
    mivo_check(shell != nullptr);
    mivo_check(mivo_thread_get_state(shell->thread) == MivoThreadStateStopped);
    mivo_thread_free(shell->thread);
    Notification* notification;
    while(mivo_message_queue_get(shell->queue, &notification, 0) == MivoStatusOk) {
        if(notification) notification_release(notification);
    }
    mivo_message_queue_free(shell->queue);
    mivo_mutex_free(shell->output_mutex);
    mivo_string_free(shell->prompt);
    mivo_free(shell);
}

// One time budget covers both steps: if the put takes 300 ms, the wait for printing gets at most
// 700 ms. If the put fails, the shell never saw the notification, so both shares are released and
// it is freed here.
bool cli_shell_notification_print(CliShell* shell, const char* text) {
    mivo_check(shell != nullptr && text != nullptr);
    Notification* notification = (Notification*)mivo_malloc(sizeof(Notification));
    notification->text = mivo_string_alloc_set_str(text);
    notification->printed = mivo_semaphore_alloc(1, 0);
    new(&notification->holders) std::atomic<int>(2);
    uint32_t started = mivo_get_tick();
    if(mivo_message_queue_put(shell->queue, &notification, kNotificationWaitMs) != MivoStatusOk) {
        notification_release(notification);
        notification_release(notification);
        MIVO_LOG_W(TAG, "Notification dropped: the shell did not take it");
        return false;
    }
    uint32_t waited = mivo_get_tick() - started;
    // The unsigned difference of the two ticks stays correct even if the counter wraps once in
    // between.
    uint32_t left = waited < kNotificationWaitMs ? kNotificationWaitMs - waited : 0;
    bool printed = mivo_semaphore_acquire(notification->printed, left) == MivoStatusOk;
    // If printing timed out, the shell still holds its share and frees the notification after
    // printing it later.
    notification_release(notification);
    if(!printed) MIVO_LOG_W(TAG, "Notification not printed in time");
    return printed;
}
