#include "cli/cli_shell.h"

#include <string.h>

#include "cli/cli_ansi.h"
#include "cli/cli_shell_completions.h"
#include "cli/cli_shell_line.h"

#define TAG "CliShell"

namespace {
constexpr uint32_t kShellStackSize = 4096;
constexpr uint32_t kQueueDepth = 4;
constexpr uint32_t kEscapeTimeoutMs = 10;
} // namespace

struct CliShell {
    CliShellMotd motd;
    void* motd_context;
    bool free_pipe_on_exit;
    CliRegistry* registry;
    CliRegistry* builtin;
    MivoThread* thread;
    MivoString* prompt;
    MivoMessageQueue* queue; // MivoString* notifications
    MivoEventLoop* loop;
    CliAnsiParser parser;
    MivoEventLoopTimer* ansi_timer;
    CliShellCompletions* completions;
    CliShellLine* line;
    PipeSide* pipe;
    bool exit_requested;
};

namespace {

struct CommandRun {
    CliRegistryCommand command;
    PipeSide* pipe;
    MivoString* args;
};

int32_t command_thread(void* context) {
    CommandRun* run = (CommandRun*)context;
    if(!(run->command.flags & CliCommandFlagDontAttachStdio)) pipe_install_as_stdio(run->pipe);
    run->command.execute_callback(run->pipe, run->args, run->command.context);
    mivo_thread_stdout_flush();
    mivo_thread_set_stdout_callback(nullptr, nullptr);
    mivo_thread_set_stdin_callback(nullptr, nullptr);
    return 0;
}

void on_data_arrived(PipeSide* pipe, void* context);
void on_broken(PipeSide* pipe, void* context);

void attach_pipe(CliShell* shell) {
    pipe_attach_to_event_loop(shell->pipe, shell->loop);
    pipe_set_callback_context(shell->pipe, shell);
    pipe_set_data_arrived_callback(shell->pipe, on_data_arrived, (MivoEventLoopEvent)0);
    pipe_set_broken_callback(shell->pipe, on_broken, (MivoEventLoopEvent)0);
}

void run_on_own_thread(CliShell* shell, const char* name, const CliRegistryCommand* command, MivoString* args) {
    // The command owns the pipe while it runs; the shell takes it back afterwards.
    pipe_detach_from_event_loop(shell->pipe);
    CommandRun run = {*command, shell->pipe, args};
    uint32_t stack = command->stack_depth ? (uint32_t)command->stack_depth : CLI_COMMAND_DEFAULT_STACK_SIZE;
    MivoThread* thread = mivo_thread_alloc_ex(name, stack, command_thread, &run);
    mivo_thread_start(thread);
    mivo_thread_join(thread);
    mivo_thread_free(thread);
    attach_pipe(shell);
}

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
    bool found = cli_registry_get_command(shell->registry, key, &command) ||
                 cli_registry_get_command(shell->builtin, key, &command);
    if(!found) {
        mivo_thread_printf("\033[31mcould not find command `%s`, try `help`\033[0m", key);
    } else if(command.run_semaphore && mivo_semaphore_acquire(command.run_semaphore, 0) != MivoStatusOk) {
        mivo_thread_printf(
            "\033[31mcommand `%s` can only be run once, try closing other instances of the CLI shell\033[0m", key);
    } else {
        if(command.flags & CliCommandFlagUseShellThread) {
            command.execute_callback(shell->pipe, args, command.context);
        } else {
            run_on_own_thread(shell, key, &command, args);
        }
        if(command.run_semaphore) mivo_semaphore_release(command.run_semaphore);
    }
    mivo_thread_stdout_flush();
    mivo_string_free(args);
    mivo_string_free(name);
    return !shell->exit_requested;
}

void handle_combo(CliShell* shell, CliKeyCombo combo) {
    if(cli_shell_completions_handle_key(shell->completions, combo)) return;
    cli_shell_line_handle_key(shell->line, combo);
}

void on_data_arrived(PipeSide* pipe, void* context) {
    CliShell* shell = (CliShell*)context;
    // One byte at a time: bytes typed after Enter stay in the pipe for the command
    // that Enter starts (its Ctrl+C check reads them).
    uint8_t byte;
    while(!shell->exit_requested && pipe_receive_timeout(pipe, &byte, 1, 0) == 1) {
        mivo_event_loop_timer_start(shell->ansi_timer, kEscapeTimeoutMs);
        CliKeyCombo combo;
        if(cli_ansi_parser_feed(&shell->parser, byte, &combo)) handle_combo(shell, combo);
        if(cli_shell_line_is_exiting(shell->line)) shell->exit_requested = true;
    }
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

void print_notification(CliShell* shell, MivoString* text) {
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
        start = end + 1;
    } while(start <= size);
    mivo_string_free(row);
    cli_shell_line_redraw(shell->line);
    cli_shell_completions_redraw(shell->completions);
}

void on_notification(void* object, void* context) {
    (void)object;
    CliShell* shell = (CliShell*)context;
    MivoString* text;
    while(mivo_message_queue_get(shell->queue, &text, 0) == MivoStatusOk) {
        print_notification(shell, text);
        mivo_string_free(text);
    }
}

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
    if(printed % 3 != 0) mivo_thread_printf("\r\n");
    mivo_thread_printf(
        "\033[0m\r\nEach command prints its own usage; the developer documentation describes them all.\r\n");
}

void builtin_exit(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    (void)args;
    ((CliShell*)context)->exit_requested = true;
}

int32_t shell_thread(void* context) {
    CliShell* shell = (CliShell*)context;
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
    cli_shell_line_set_prompt(shell->line, mivo_string_get_cstr(shell->prompt));
    shell->completions = cli_shell_completions_alloc(shell->registry, shell->builtin, shell->line);
    cli_ansi_parser_reset(&shell->parser);
    shell->loop = mivo_event_loop_alloc();
    shell->ansi_timer = mivo_event_loop_timer_alloc(shell->loop, on_escape_timeout, MivoEventLoopTimerTypeOnce, shell);

    pipe_install_as_stdio(shell->pipe);
    attach_pipe(shell);
    mivo_event_loop_subscribe_message_queue(shell->loop, shell->queue, MivoEventLoopEventIn, on_notification, shell);

    if(shell->motd) shell->motd(shell->motd_context);
    cli_shell_line_print_prompt(shell->line);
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
    shell->queue = mivo_message_queue_alloc(kQueueDepth, sizeof(MivoString*));
    shell->thread = mivo_thread_alloc_ex("CliShell", kShellStackSize, shell_thread, shell);
    return shell;
}

void cli_shell_set_prompt(CliShell* shell, const char* prompt) {
    mivo_check(shell != nullptr);
    mivo_check(mivo_thread_get_state(shell->thread) == MivoThreadStateStopped);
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

void cli_shell_free(CliShell* shell) {
    mivo_check(shell != nullptr);
    mivo_check(mivo_thread_get_state(shell->thread) == MivoThreadStateStopped);
    mivo_thread_free(shell->thread);
    MivoString* text;
    while(mivo_message_queue_get(shell->queue, &text, 0) == MivoStatusOk) mivo_string_free(text);
    mivo_message_queue_free(shell->queue);
    mivo_string_free(shell->prompt);
    mivo_free(shell);
}

bool cli_shell_notification_print(CliShell* shell, const char* text) {
    mivo_check(shell != nullptr && text != nullptr);
    MivoString* copy = mivo_string_alloc_set_str(text);
    if(mivo_message_queue_put(shell->queue, &copy, 0) != MivoStatusOk) {
        mivo_string_free(copy);
        MIVO_LOG_W(TAG, "Notification dropped: queue full");
        return false;
    }
    return true;
}
