/*
 * Drives whole shells through ShellHarness, which types keystrokes into one side of a pipe and
 * reads the shell's output from the other, then checks the bytes that come back: prompts, echoed
 * lines, ANSI colours, completion lists, notifications and exits. SetUp builds a fresh registry of
 * five commands whose handlers print their arguments, read stdin, or block on a pair of semaphores
 * so that a test can hold a command running while it acts on the shell. Most tests wait for the
 * prompt, send keys ending in '\r', and then search the text read up to the next prompt. The last
 * test runs the line editor by itself on its own thread and captures its stdout through a
 * callback.
 */
#include "cli/cli_shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "cli/cli_args.h"
#include "cli/cli_shell_line.h"
#include "cli/cli_test_harness.h"
#include "test_support/test_support.h"

namespace {

using cli_test::ShellHarness;

// Prints the argument text back and ends the row with \r\n, the same way the shell ends its own
// rows, so tests can match it as "\r\n<args>\r\n" between prompts.
void echo(PipeSide*, MivoString* args, void*) {
    mivo_thread_printf("%s\r\n", mivo_string_get_cstr(args));
}

// Registered as status_lights so that "st" has two completion candidates, status_lights and
// storage.
void noop(PipeSide*, MivoString*, void*) {}

// Reads one line of input through stdin, the way prompts in commands do.
void ask(PipeSide* pipe, MivoString*, void*) {
    // Flushing makes "name? " reach the pipe before the command blocks on stdin; the test waits
    // for that text before it answers.
    mivo_thread_printf("name? ");
    mivo_thread_stdout_flush();
    std::string answer;
    char c;
    while(mivo_thread_stdin_read(&c, 1, MivoWaitForever) == 1 && c != '\r') answer += c;
    // The loop above ends on '\r' or as soon as a read returns anything but one byte, so the
    // answer in the test is "ada" without the '\r'; the pipe state shows whether the connection
    // was still there.
    mivo_thread_printf("hello %s (%s)\r\n", answer.c_str(), pipe_state(pipe) == PipeStateOpen ? "open" : "broken");
}

// Handshake between the test and the exclusive command: the command releases `entered` once it is
// running, then waits on `leave`, which the test releases to let it finish.
struct Exclusive {
    MivoSemaphore* entered = mivo_semaphore_alloc(1, 0);
    MivoSemaphore* leave = mivo_semaphore_alloc(1, 0);
    ~Exclusive() {
        mivo_semaphore_free(entered);
        mivo_semaphore_free(leave);
    }
};

// Holds the command open until the test releases `leave`, so a second shell can try the same
// command while this one is still inside it.
void exclusive(PipeSide*, MivoString*, void* context) {
    Exclusive* e = (Exclusive*)context;
    mivo_semaphore_release(e->entered);
    mivo_semaphore_acquire(e->leave, MivoWaitForever);
    mivo_thread_printf("exclusive done\r\n");
}

// Every test gets its own registry; `excl` is passed as the context of the "excl" command, so the
// test body and the handler share the same two semaphores.
class CliShellTest : public testing::Test {
protected:
    void SetUp() override {
        registry = cli_registry_alloc();
        cli_registry_add_command(registry, "echo", CliCommandFlagDefault, echo, nullptr);
        cli_registry_add_command(registry, "status_lights", CliCommandFlagDefault, noop, nullptr);
        cli_registry_add_command(registry, "storage", CliCommandFlagDefault, echo, nullptr);
        cli_registry_add_command(registry, "ask", CliCommandFlagDefault, ask, nullptr);
        // Marked exclusive, so while one shell runs it a second shell is refused with "can only be
        // run once" (see ExclusiveCommandRunsOnceAcrossShells).
        cli_registry_add_command(registry, "excl", CliCommandFlagExclusive, exclusive, &excl);
    }
    void TearDown() override {
        // The harnesses are locals of the test bodies, so their shells are joined and freed before
        // this frees the registry they use.
        cli_registry_free(registry);
    }
    CliRegistry* registry;
    Exclusive excl;
};

TEST_F(CliShellTest, PromptRunsCommandsAndReportsUnknownOnes) {
    ShellHarness term(registry, "dev");
    ASSERT_NE(term.read_until("\r\ndev>: "), "");
    // Worked example: the line is trimmed at the end to "echo  two words", the command word is
    // "echo", and the argument text is everything after the first space, " two words", with its
    // leading space kept.
    term.send("echo  two words \r");
    std::string out = term.read_until("\r\ndev>: ");
    // The echo of the typed line, a new row, the argument text after the first space.
    EXPECT_NE(out.find("echo  two words \r\n two words\r\n"), std::string::npos) << out;

    term.send("nope arg\r");
    out = term.read_until("\r\ndev>: ");
    // Only the first word "nope" is named, in red (ESC[31m ... ESC[0m).
    EXPECT_NE(out.find("\033[31mcould not find command `nope`, try `help`\033[0m"), std::string::npos) << out;

    term.send("help\r");
    std::string help = term.read_until("\r\ndev>: ");
    term.send("?\r");
    std::string question = term.read_until("\r\ndev>: ");
    ASSERT_NE(help.find("Available commands:"), std::string::npos);
    // The listing includes the built-in help, ? and exit next to the registered commands; each
    // name is followed by a space, so a name that is merely a prefix of another does not match by
    // accident.
    for(const char* name : {"echo", "status_lights", "storage", "help", "?", "exit"}) {
        EXPECT_NE(help.find(std::string(name) + " "), std::string::npos) << name;
    }
    // "?" prints the same command listing as "help".
    EXPECT_EQ(help.substr(help.find("Available")), question.substr(question.find("Available")));
}

// Each case types keys ending in '\r' and expects the argument text of the resulting echo command.
// Traces: "eco hi", Home, Right, Right puts the cursor after "ec", so 'h' makes "echo hi"; "echo
// 123", Left, Left, Right leaves the cursor before "3", so '-' gives "12-3"; for Ctrl+W, the first
// press removes "bar", leaving "echo foo ", the second removes the space, and " baz" gives "echo
// foo baz".
TEST_F(CliShellTest, LineEditingKeys) {
    ShellHarness term(registry);
    ASSERT_NE(term.read_until("\r\n>: "), "");
    struct Case {
        const char* keys;
        const char* output;
    } cases[] = {
        // Home, then insert in the middle.
        {"eco hi\033[H\033[C\033[Ch\r", "hi\r\n"},
        // Backspace and DEL at the end; bell at the start does nothing.
        {"\x7f"
         "echo abcd\x08\x7f"
         "X\r",
            "abX\r\n"},
        // Ctrl+W eats a word, then the spaces before it.
        {"echo foo bar\x17\x17 baz\r", "foo baz\r\n"},
        // Ctrl+Left jumps back over one word; End returns.
        {"echo abc def\033[1;5DX\033[Fy\r", "abc Xdefy\r\n"},
        // Left twice, Right once, insert.
        {"echo 123\033[D\033[D\033[C-\r", "12-3\r\n"},
    };
    for(const Case& c : cases) {
        term.send(c.keys);
        std::string out = term.read_until("\r\n>: ");
        // Anchoring on "\r\n" skips the echo of the typed keys and matches only the command's own
        // output row.
        EXPECT_NE(out.find(std::string("\r\n") + c.output), std::string::npos) << c.keys << " -> " << out;
    }
}

TEST_F(CliShellTest, HistoryRecallsAndCtrlCDiscards) {
    ShellHarness term(registry);
    term.read_until("\r\n>: ");
    term.send("echo one\r");
    term.read_until("\r\n>: ");
    term.send("echo two\r");
    term.read_until("\r\n>: ");
    // The first Up recalls "echo two", the newest stored command, and the second recalls "echo
    // one", so Enter runs "echo one".
    term.send("\033[A\033[A\r");
    std::string out = term.read_until("\r\n>: ");
    EXPECT_NE(out.find("\r\none\r\n"), std::string::npos) << out;
    // The recalled line is redrawn in full.
    EXPECT_NE(out.find("\033[1G>: echo one\033[0K"), std::string::npos) << out;

    // Ctrl+C prints "^C" and a new prompt and drops the edited text, so "lost" is never run.
    term.send("echo lost\x03");
    out = term.read_until("\r\n>: ");
    EXPECT_NE(out.find("^C\r\n>: "), std::string::npos) << out;
    term.send("echo kept\r");
    out = term.read_until("\r\n>: ");
    EXPECT_EQ(out.find("lost"), std::string::npos) << out;
    EXPECT_NE(out.find("kept\r\n"), std::string::npos) << out;
}

TEST_F(CliShellTest, CompletionListsCompletesAndCloses) {
    ShellHarness term(registry);
    term.read_until("\r\n>: ");
    term.send("st\t");
    // The list ends with ESC[0J, which clears below it; the selected entry is drawn in reverse
    // video (ESC[7m) and every name is padded to the same width. The first match, status_lights,
    // starts out selected.
    std::string list = term.read_until("\033[0J");
    EXPECT_NE(list.find("\033[7mstatus_lights                 \033[0m"), std::string::npos) << list;
    EXPECT_NE(list.find("storage                       "), std::string::npos) << list;
    // Tab moves the selection; Enter puts it in the line.
    term.send("\t");
    term.read_until("\033[7mstorage");
    // Enter takes the selected "storage" into the line without running it; " x\r" then runs
    // "storage x", whose handler prints "x".
    term.send("\r x\r");
    std::string out = term.read_until("\r\n>: ");
    EXPECT_NE(out.find("\r\nx\r\n"), std::string::npos) << out;

    term.send("sto\t\r");
    out = term.read_until("\r\n>: ");
    EXPECT_NE(out.find(">: storage"), std::string::npos) << out;

    // No command starts with "zz", so the list shows "no completions" in place of candidates.
    term.send("zz\t");
    EXPECT_NE(term.read_until("no completions"), "");
    // A lone ESC (after its time-out) closes the list and leaves the line alone.
    term.send("\033");
    // Waits until the list area is cleared; the line still holds "zz", which Enter then reports as
    // an unknown command.
    term.read_until("\033[1B\r\033[0J");
    term.send("\r");
    out = term.read_until("\r\n>: ");
    EXPECT_NE(out.find("could not find command `zz`"), std::string::npos) << out;

    // Completion only works in the first word.
    term.send("echo st\t\r");
    out = term.read_until("\r\n>: ");
    // After a space the Tab is not a completion, so "st" reaches echo unchanged.
    EXPECT_NE(out.find("\r\nst\r\n"), std::string::npos) << out;
}

TEST_F(CliShellTest, CommandReadsStdinAndPromptEndsOnHangUp) {
    ShellHarness term(registry);
    term.read_until("\r\n>: ");
    term.send("ask\r");
    term.read_until("name? ");
    // The '\r' ends the read loop in ask, and the pipe is still open at that point.
    term.send("ada\r");
    EXPECT_NE(term.read_until("hello ada (open)\r\n"), "");
    term.read_until("\r\n>: ");
    term.send("ask\r");
    // ask now waits on stdin; hang_up joins the shell thread, so the test ends only if closing the
    // pipe ends both that read and the shell.
    term.read_until("name? ");
    // The waiting prompt ends once the connection is gone, and so does the shell.
    term.hang_up();
}

TEST_F(CliShellTest, ExclusiveCommandRunsOnceAcrossShells) {
    ShellHarness first(registry);
    ShellHarness second(registry);
    first.read_until("\r\n>: ");
    second.read_until("\r\n>: ");
    first.send("excl\r");
    // The 3 s wait ensures the first shell's command is really running before the second shell
    // tries it.
    ASSERT_EQ(mivo_semaphore_acquire(excl.entered, 3000), MivoStatusOk);
    second.send("excl\r");
    std::string out = second.read_until("\r\n>: ");
    EXPECT_NE(out.find("command `excl` can only be run once"), std::string::npos) << out;
    mivo_semaphore_release(excl.leave);
    EXPECT_NE(first.read_until("exclusive done"), "");
    first.read_until("\r\n>: ");
    // Free again once the first instance ended.
    second.send("excl\r");
    // Shows that the exclusive slot is given back once the first run has returned.
    ASSERT_EQ(mivo_semaphore_acquire(excl.entered, 3000), MivoStatusOk);
    mivo_semaphore_release(excl.leave);
    EXPECT_NE(second.read_until("exclusive done"), "");
}

TEST_F(CliShellTest, NotificationPrintsAboveTheEditedLine) {
    ShellHarness term(registry, "matter");
    term.read_until("\r\nmatter>: ");
    term.send("echo hal");
    term.read_until("hal");
    // Text containing '\n' becomes one row per part, each tagged with the prompt text in bright
    // cyan (ESC[96m) and ended with a reset and an erase to the end of the line; afterwards the
    // prompt and the edited text are redrawn from column 1.
    EXPECT_TRUE(cli_shell_notification_print(term.shell(), "Switch: ON\nsecond"));
    std::string out = term.read_until("echo hal\033[0K");
    EXPECT_NE(out.find("\033[96m[matter]\033[0m Switch: ON\033[0m\033[0K\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\033[96m[matter]\033[0m second\033[0m\033[0K\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\033[1Gmatter>: echo hal\033[0K"), std::string::npos) << out;
    // The edited line survives the notification.
    term.send("f\r");
    // The text "echo hal" plus the typed 'f' runs as "echo half".
    EXPECT_NE(term.read_until("\r\nmatter>: ").find("\r\nhalf\r\n"), std::string::npos);
}

TEST_F(CliShellTest, NotificationsPrintWhileACommandRunsAndAreWaitedFor) {
    // cli_shell_notification_print returned before printing, and notifications
    // waited behind a running command and were dropped after four.
    ShellHarness term(registry, "dev");
    term.read_until("\r\ndev>: ");
    term.send("excl\r");
    ASSERT_EQ(mivo_semaphore_acquire(excl.entered, 3000), MivoStatusOk);
    // Six notes while excl blocks the shell's command; read_available does not wait, so each note
    // must already be on the pipe when cli_shell_notification_print returns.
    for(int i = 0; i < 6; i++) {
        std::string text = "note " + std::to_string(i);
        SCOPED_TRACE(text);
        ASSERT_TRUE(cli_shell_notification_print(term.shell(), text.c_str()));
        // Out on the pipe by the time the call returns.
        std::string out = term.read_available();
        EXPECT_NE(out.find("\033[96m[dev]\033[0m " + text + "\033[0m\033[0K\r\n"), std::string::npos) << out;
    }
    mivo_semaphore_release(excl.leave);
    EXPECT_NE(term.read_until("exclusive done\r\n"), "");
    // The shell goes on as before once the command ended.
    term.read_until("\r\ndev>: ");
    term.send("echo after\r");
    EXPECT_NE(term.read_until("\r\ndev>: ").find("after\r\n"), std::string::npos);
}

TEST_F(CliShellTest, ExitAndCtrlDEndOnlyTheirShell) {
    ShellHarness first(registry);
    ShellHarness second(registry);
    first.read_until("\r\n>: ");
    second.read_until("\r\n>: ");
    first.send("exit\r");
    EXPECT_TRUE(first.ended_by_itself());
    // Ctrl+D (0x04) ends the second shell the same way exit ends the first.
    second.send("\x04");
    EXPECT_TRUE(second.ended_by_itself());
    // A new shell on the same registry still runs commands after the other two have ended.
    ShellHarness third(registry);
    third.send("echo alive\r");
    EXPECT_NE(third.read_until("alive\r\n"), "");
}

// The line editor alone, with its output captured.
struct LineFixture {
    // Every line the editor handed to the execute callback, in order.
    std::vector<std::string> executed;
    std::string output;
};

TEST(CliShellLine, HistoryKeepsTenDistinctCommandsNewestFirst) {
    LineFixture fixture;
    // Runs on its own thread because the editor draws through the stdout of the thread it runs on,
    // and this test captures that stdout.
    test::run_in_thread("LineTest", [&] {
        mivo_thread_set_stdout_callback(
            [](const char* data, size_t size, void* context) { ((LineFixture*)context)->output.append(data, size); },
            &fixture);
        // Returning true keeps the editor going after every command.
        CliShellLine* line = cli_shell_line_alloc(
            [](const char* text, void* context) {
                ((LineFixture*)context)->executed.push_back(text);
                return true;
            },
            &fixture);
        auto type = [&](const std::string& text) {
            // Each character is fed as an unmodified key, with '\r' acting as Enter.
            for(char c : text) cli_shell_line_handle_key(line, CliKeyCombo{CliModKeyNo, (CliKey)c});
        };
        // A line of spaces trims to empty, so nothing is run and nothing is stored.
        type("   \r");
        EXPECT_EQ(cli_shell_line_history_count(line), 0u);
        EXPECT_TRUE(fixture.executed.empty());
        // Eleven commands with a depth of ten: cmd0 falls out, so cmd10 is at index 0 and cmd1 at
        // index 9.
        for(int i = 0; i < 11; i++) type("cmd" + std::to_string(i) + "\r");
        EXPECT_EQ(cli_shell_line_history_count(line), 10u);
        EXPECT_STREQ(cli_shell_line_history_at(line, 0), "cmd10");
        EXPECT_STREQ(cli_shell_line_history_at(line, 9), "cmd1");
        // Running an old command again moves it to the front without a copy.
        type("  cmd5 \r");
        EXPECT_EQ(cli_shell_line_history_count(line), 10u);
        EXPECT_STREQ(cli_shell_line_history_at(line, 0), "cmd5");
        EXPECT_STREQ(cli_shell_line_history_at(line, 1), "cmd10");
        EXPECT_STREQ(cli_shell_line_history_at(line, 9), "cmd1");
        // Editing a recalled entry leaves the stored one untouched.
        cli_shell_line_handle_key(line, CliKeyCombo{CliModKeyNo, CliKeyUp});
        cli_shell_line_handle_key(line, CliKeyCombo{CliModKeyNo, CliKeyUp});
        type("x\r");
        // The run line "cmd10x" becomes the new front entry and pushes cmd5 to index 1, so the
        // unchanged "cmd10" is now at index 2.
        EXPECT_EQ(fixture.executed.back(), "cmd10x");
        EXPECT_STREQ(cli_shell_line_history_at(line, 2), "cmd10");
        cli_shell_line_free(line);
        // The capture is removed before the thread returns, so no later output can write into the
        // fixture.
        mivo_thread_set_stdout_callback(nullptr, nullptr);
        return 0;
    });
    // Eleven commands, then cmd5, then cmd10x; the blank line does not count.
    EXPECT_EQ(fixture.executed.size(), 13u);
}

} // namespace
