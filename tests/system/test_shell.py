"""The network shell of the running firmware, driven like a terminal would with a
raw TCP client (no telnet negotiation): the prompt, line editing, history,
completion, Ctrl+C, every command's output, the Wi-Fi rule, a slow "log" reader
under a busy log, and the co-processor's own shell through the bridge."""

import os
import re
import socket
import threading
import time

import pytest

from conftest import EXIT_POWER_OFF, EXIT_RESTART

USB_ADDRESS = "127.0.0.3"
WIFI_ADDRESS = "127.0.0.4"
PROMPT = b"\r\n>: "
ANSI = re.compile(rb"\x1b\[[0-9;]*[A-Za-z]")


class Terminal:
    """A raw TCP shell client that reads up to a marker."""

    def __init__(self, port, address=USB_ADDRESS, timeout=10):
        # The shell starts listening a little after start-up completes: wait for it.
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.create_connection((address, port), timeout=timeout)
                break
            except ConnectionRefusedError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def read_until(self, marker, timeout=10, chunk=4096, pause=0.0):
        """Everything up to and including `marker`; fails the test on time-out."""
        marker = marker if isinstance(marker, bytes) else marker.encode()
        deadline = time.monotonic() + timeout
        while marker not in self.buffer:
            remaining = deadline - time.monotonic()
            assert remaining > 0, f"{marker!r} not received; got {self.buffer[-2000:]!r}"
            self.sock.settimeout(remaining)
            try:
                data = self.sock.recv(chunk)
            except socket.timeout:
                continue
            assert data, f"connection closed before {marker!r}; got {self.buffer[-2000:]!r}"
            self.buffer += data
            if pause:
                time.sleep(pause)
        at = self.buffer.index(marker) + len(marker)
        head, self.buffer = self.buffer[:at], self.buffer[at:]
        return head

    def run(self, line, timeout=10):
        """Output of one command line: after the echoed line, before the next prompt."""
        self.send(line + "\r")
        out = self.read_until(PROMPT, timeout)
        start = out.index(b"\r\n") + 2
        return out[start:-len(PROMPT)].decode("utf-8", "replace")

    def wait_closed(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            except ConnectionResetError:
                return True
            if not data:
                return True
            self.buffer += data
        return False

    def close(self):
        self.sock.close()


def connect(device, address=USB_ADDRESS):
    term = Terminal(device.shell_port, address)
    greeting = term.read_until(PROMPT)
    return term, greeting


def boot(make_device, *extra):
    """A firmware on a fresh state directory with an empty card, so settings persist."""
    dev = make_device(extra_args=list(extra))
    for volume in ("bkp", "ext"):
        os.makedirs(os.path.join(dev.state_dir, "sd", volume), exist_ok=True)
    dev.start()
    dev.wait_for_log("Startup complete")
    return dev


@pytest.fixture
def device(make_device):
    return boot(make_device)


def test_session_greets_edits_recalls_and_completes(device):
    term, greeting = connect(device)
    # Only text and terminal sequences: no telnet option bytes.
    assert b"\xff" not in greeting
    assert re.search(rb"Firmware version: \S+ \S+ \(\S+ built on [^)]+\)\r\n", greeting), greeting

    assert term.run("echo  two  words ") == " two  words\r\n"  # the line is trimmed first
    # Home, three times Right, then "o" inserted: "ech hi" becomes "echo hi".
    assert term.run("ech hi\x1b[H\x1b[C\x1b[C\x1b[Co") == "hi\r\n"
    # Backspace and DEL remove the character before the cursor.
    assert term.run("echo abx\x7fc\x08d") == "abd\r\n"
    # Ctrl+W removes the word before the cursor; Ctrl+Left jumps back over one.
    assert term.run("echo keep drop\x17new") == "keep new\r\n"
    assert term.run("echo one two\x1b[1;5Dx") == "one xtwo\r\n"
    # End after Home goes back to the end of the line.
    assert term.run("echo ab\x1b[H\x1b[Fc") == "abc\r\n"

    # Up recalls the newest line, twice Up the one before it.
    assert term.run("\x1b[A") == "abc\r\n"
    assert term.run("\x1b[A\x1b[A") == "one xtwo\r\n"
    # An empty line or a line of spaces is not recorded.
    term.send("   \r")
    term.read_until(PROMPT)
    assert term.run("\x1b[A") == "one xtwo\r\n"

    # Tab completes a unique prefix at once...
    assert term.run("sysct\t").startswith("Usage:\r\nsysctl <cmd>\r\n")
    # ...and lists the candidates of a shared one; Enter takes the selected entry.
    term.send("fre\t")
    listing = term.read_until(b"\x1b[0m", timeout=5)
    rest = term.read_until(b"free_blocks", timeout=5)
    assert b"\x1b[7m" in listing + rest
    term.send("\r")  # insert "free", close the list
    term.send("\r")  # run it
    out = term.read_until(PROMPT)
    assert b"Free heap size: " in out
    # Tab on a word nobody starts with.
    term.send("zz\t")
    assert b"no completions" in term.read_until(b"no completions")
    term.send("\x03")
    term.read_until(b"^C" + PROMPT)

    # Ctrl+C drops the typed line, which never runs.
    term.send("echo never\x03")
    term.read_until(b"^C" + PROMPT)
    assert "never" not in term.run("echo after")

    out = term.run("nope 1")
    assert "\x1b[31mcould not find command `nope`, try `help`\x1b[0m" in out

    # Ctrl+D ends the session and the device closes the connection.
    term.send("\x04")
    assert term.wait_closed()
    assert b"^D" in term.buffer


def test_every_command_prints_its_format(device):
    term, _ = connect(device)
    help_text = term.run("help")
    names = set(ANSI.sub(b"", help_text.encode()).decode().split("\r\n", 1)[1].split())
    for name in ("power", "log", "uptime", "free", "top", "free_blocks", "sysctl", "echo", "help", "?", "exit"):
        assert name in names, (name, help_text)
    assert help_text.startswith("Available commands:\r\n")
    assert term.run("?") == help_text

    assert re.fullmatch(r"Uptime: \d{2}d \d{2}h \d{2}m \d{2}s\r\n", term.run("uptime"))
    assert re.fullmatch(r"Free heap size: \d+\r\nTotal heap size: \d+\r\nMinimum heap size: \d+\r\n"
                        r"Maximum heap block: \d+\r\nPool free: \d+\r\nMaximum pool block: \d+\r\n", term.run("free"))
    assert term.run("free_blocks").strip()

    top = term.run("top 0")
    assert "\x1b[1;1H" not in top
    assert re.match(r"Threads: \d+, ISR Time: \d+\.\d\d%, Uptime: \d+h\d+m\d+s\x1b\[0K\r\n"
                    r"Heap: total \d+, free \d+, minimum \d+, max block \d+", top), top
    # The services of the running firmware are in the thread list.
    for thread in ("PowerSrv", "StorageSrv", "CliShell"):
        assert re.search(rf" {thread} +", top), (thread, top)
    term.send("top 100\r")
    term.read_until(b"\x1b[1;1HThreads:")
    term.read_until(b"\x1b[1;1HThreads:")
    term.send("\x03")
    term.read_until(PROMPT)

    levels = term.run("log loud")
    assert "<log trace> — system traces including <log debug>" in levels

    usage = term.run("sysctl")
    assert usage == ("Usage:\r\nsysctl <cmd>\r\nCmd list:\r\n"
                     "\tdebug - enable/disable debug mode\r\n"
                     "\tcli_wifi_enabled - enable/disable CLI access over WiFi\r\n"
                     "\twebsrv_accesslog_level - web server access log verbosity (0-3)\r\n"
                     "Current values:\r\n\tdebug = 0\r\n\tcli_wifi_enabled = 0\r\n"
                     "\twebsrv_accesslog_level = 0\r\n")
    assert term.run("sysctl websrv_accesslog_level 2x").endswith("usage: sysctl websrv_accesslog_level <0|1|2|3>\r\n")
    assert term.run("sysctl websrv_accesslog_level 2") == "Web server access log level set to 2.\r\n"

    # The service measures once a second; before its first update everything reads 0.
    deadline = time.monotonic() + 5
    while True:
        info = term.run("power info")
        if not re.search(r"BAT.voltage +: 0 mV", info) or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    keys = re.findall(r"^(\S+) *: ", info, re.M)
    assert keys[:13] == ["state", "BAT.level", "BAT.voltage", "BAT.current", "BAT.NTC", "USB.voltage",
                         "USB.current", "USB.current_limit", "charger.enabled", "charger.current_limit",
                         "charger.temperature", "charger.status_raw", "charger.fault_raw"], info
    assert len([k for k in keys if k.startswith("charger.fault.")]) == 13
    # The simulated cell starts plugged in at 80 %: the estimate is near that, and USB is there.
    level = int(re.search(r"BAT.level +: (\d+)%", info).group(1))
    assert 50 <= level <= 100, info
    assert int(re.search(r"USB.voltage +: (\d+) mV", info).group(1)) > 4000, info
    assert "PD.capabilities_number" in term.run("power pd_info")
    assert term.run("power ch_current 0").endswith("usage: power ch_current <ma>\r\n")
    term.close()


TOP_ROW = re.compile(rb"(\S+) +(.+?) +(?:Running|Ready|Blocked|Suspended|Deleted|Invalid) +-?\d+ +0x[0-9a-f]{8} ")
# Threads that come and go with a client or a command, besides those in a quiet list.
TRANSIENT_THREADS = {"CliSocketClient", "CliShell", "top"}


def top_thread_names(output):
    """The name column of every thread row; every line that is no heading must be a row."""
    names = []
    for line in ANSI.sub(b"", output).split(b"\r\n"):
        if not line.strip() or line.startswith((b"Threads: ", b"Heap: ", b"AppID ", b"top ", b">: ")):
            continue
        row = TOP_ROW.match(line)
        assert row, line
        names.append(row.group(2).decode("utf-8", "replace"))
    return names


def test_top_under_connection_churn_prints_only_real_thread_names(make_device):
    # `top` read freed memory: the names of client threads that ended while the list
    # was printed were read after the reaper or the client had freed them (an
    # AddressSanitizer abort; heap bytes printed as names in a release build).
    dev = boot(make_device)
    term, _ = connect(dev)
    known = set(top_thread_names(term.run("top 0").encode())) | TRANSIENT_THREADS
    assert {"StorageSrv", "PowerSrv"} <= known, known

    made = [0]
    stop = threading.Event()

    def churn():
        while made[0] < 2000 and not stop.is_set():
            try:
                socket.create_connection((USB_ADDRESS, dev.shell_port), timeout=5).close()
                made[0] += 1
            except OSError:
                time.sleep(0.01)

    thread = threading.Thread(target=churn)
    term.send("top 10\r")
    term.read_until(b"\x1b[1;1HThreads:")
    started = time.monotonic()
    thread.start()
    output, term.buffer = b"Threads:" + term.buffer, b""
    try:
        # At least 20 s of refreshes, and for as long as the 2000 clients take.
        while time.monotonic() - started < 20 or thread.is_alive():
            assert time.monotonic() - started < 180, f"only {made[0]} connections made"
            term.sock.settimeout(1)
            try:
                data = term.sock.recv(65536)
            except socket.timeout:
                continue
            assert data, f"connection closed after {made[0]} connections; got {(output + data)[-2000:]!r}"
            output += data
    finally:
        stop.set()
        thread.join(30)
    assert made[0] == 2000
    term.send("\x03")
    output += term.read_until(PROMPT, timeout=30)
    names = top_thread_names(output[:-len(PROMPT)])
    assert output.count(b"\x1b[1;1HThreads:") > 100
    # Services that came up meanwhile (the co-processor link) are in a quiet list now.
    known |= set(top_thread_names(term.run("top 0").encode()))
    strange = set(names) - known
    assert not strange, strange
    assert term.run("echo alive") == "alive\r\n"
    term.close()


def test_settings_made_in_the_shell_persist(device):
    term, _ = connect(device)
    assert term.run("sysctl cli_wifi_enabled 1") == "CLI over WiFi enabled.\r\n"
    assert term.run("sysctl debug 1") == "Debug enabled.\r\n"
    # The debug-only subcommand shows up and works.
    assert "\tstorage_bkp_unlock - lock/unlock backup storage (debug only)\r\n" in term.run("sysctl")
    assert term.run("sysctl storage_bkp_unlock 1") == "Backup storage unlocked.\r\n"
    assert term.run("sysctl debug 0") == "Debug disabled.\r\n"
    assert "storage_bkp_unlock" not in term.run("sysctl storage_bkp_unlock 0")
    term.close()
    path = os.path.join(device.state_dir, "sd", "ext", "apps_data", "sysctl", "settings.json")
    with open(path) as f:
        text = f.read().replace(" ", "").replace("\n", "").replace("\t", "")
    assert '"cli_wifi_enabled":true' in text and '"debug_enabled":false' in text


def test_wifi_needs_the_setting_for_the_whole_session(device):
    refused = Terminal(device.shell_port, WIFI_ADDRESS)
    assert refused.wait_closed()
    assert refused.buffer == b""
    device.wait_for_log("Rejected WiFi CLI from")

    usb, _ = connect(device)
    assert usb.run("sysctl cli_wifi_enabled 1") == "CLI over WiFi enabled.\r\n"
    wifi, _ = connect(device, WIFI_ADDRESS)
    assert wifi.run("echo via wifi") == "via wifi\r\n"
    # Withdrawn from another session, the permission ends the running Wi-Fi session.
    assert usb.run("sysctl cli_wifi_enabled 0") == "CLI over WiFi disabled.\r\n"
    assert wifi.wait_closed()
    assert usb.run("echo still here") == "still here\r\n"
    refused = Terminal(device.shell_port, WIFI_ADDRESS)
    assert refused.wait_closed() and refused.buffer == b""


def test_slow_log_reader_under_a_busy_log_keeps_the_firmware_responsive(make_device):
    dev = boot(make_device, "--log-level", "info")
    follower, _ = connect(dev)
    follower.send("log debug\r")
    follower.read_until(b"Press CTRL+C to stop...\r\n")

    # Busy log: every connection logs as it comes and goes.
    stop = threading.Event()
    made = [0]

    def churn():
        while not stop.is_set() and made[0] < 600:
            try:
                with socket.create_connection((USB_ADDRESS, dev.shell_port), timeout=5) as s:
                    s.recv(16)
            except OSError:
                pass
            made[0] += 1

    thread = threading.Thread(target=churn)
    thread.start()
    try:
        other, _ = connect(dev)
        # The follower sips while another session must keep answering at once.
        for i in range(5):
            assert other.run(f"echo responsive {i}", timeout=5) == f"responsive {i}\r\n"
            follower.read_until(b"Accepted", timeout=10, chunk=64, pause=0.05)
    finally:
        stop.set()
        thread.join(30)
    assert made[0] > 20
    # Lines keep coming whole, then Ctrl+C gives the prompt back.
    follower.read_until(b"\r\n", chunk=64)
    follower.send("\x03")
    follower.read_until(PROMPT, timeout=20)
    assert follower.run("echo back") == "back\r\n"
    # The session's level was undone.
    follower.send("log\r")
    assert b"Current log level: info" in follower.read_until(b"Press CTRL+C to stop...\r\n")
    follower.send("\x03")
    follower.read_until(PROMPT)


def test_two_log_sessions_restore_the_level_in_either_order(make_device):
    dev = boot(make_device, "--log-level", "info")
    for first_ends_first in (True, False):
        a, _ = connect(dev)
        b, _ = connect(dev)
        a.send("log debug\r")
        a.read_until(b"Press CTRL+C")
        b.send("log error\r")
        b.read_until(b"Press CTRL+C")
        first, second = (a, b) if first_ends_first else (b, a)
        first.send("\x03")
        first.read_until(PROMPT)
        second.close()  # leaves by hanging up
        probe, _ = connect(dev)
        probe.send("log\r")
        deadline = time.monotonic() + 10
        # The hang-up is noticed within the session's poll; ask until it shows.
        while True:
            out = probe.read_until(b"Press CTRL+C to stop...\r\n")
            if b"Current log level: info" in out or time.monotonic() > deadline:
                break
            probe.send("\x03")
            probe.read_until(PROMPT)
            time.sleep(0.1)
            probe.send("log\r")
        assert b"Current log level: info" in out, (first_ends_first, out)
        probe.close()
        first.close()


def test_switch_off_waits_for_usb_and_ends_with_its_client(make_device):
    dev = boot(make_device, "--log-level", "debug")
    term, _ = connect(dev)
    term.send("power off\r")
    term.read_until(b"Disconnect USB for shutdown\r\n")
    # Regression: the wait outlived its client. Closing ends the command and the session.
    start = len(dev.log())
    term.close()
    dev.wait_for_log("Stopped for", start=start)
    board = dev.board()
    board.call("usb", plugged=False)
    # The switch-off retries once a second: give an abandoned one time to fire.
    time.sleep(2.5)
    assert dev.process.poll() is None, "the abandoned switch-off still ran"

    # With USB gone the switch-off goes through (the device may be gone before its
    # last words reach us).
    term, _ = connect(dev)
    term.send("power off\r")
    assert dev.process.wait(15) == EXIT_POWER_OFF
    board.close()


def test_reboot_restarts_the_program(device):
    term, _ = connect(device)
    term.send("power reboot\r")
    assert device.process.wait(15) == EXIT_RESTART


def test_coprocessor_shell_through_the_bridge(device):
    assert device.use_simulator
    # The bridge needs the link, which comes up on its own time after start-up.
    device.wait_for_log("[Intercom] \x1b[0mLink up", timeout=15)
    term, _ = connect(device)
    assert "sl_cli" in term.run("help")
    # Boot does not wait for the co-processor; before the link is up the bridge
    # answers that the co-processor's shell does not answer.
    device.wait_for_log("Link up")
    term.send("sl_cli\r")
    term.read_until(b"sl> ", timeout=10)
    term.send("echo over the link\r")
    assert b"over the link\r\n" in term.read_until(b"sl> ")
    # Longer than one message each way.
    long_text = "x" * 150
    term.send(f"echo {long_text}\r")
    assert (long_text + "\r\n").encode() in term.read_until(b"sl> ")
    # A second bridge while one is attached is refused.
    other, _ = connect(device)
    assert "can only be run once" in other.run("sl_cli")
    # "exit" on the co-processor side ends the bridge and gives our prompt back.
    term.send("exit\r")
    assert b"bye" in term.read_until(PROMPT)
    assert term.run("echo home") == "home\r\n"
