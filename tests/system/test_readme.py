"""A newcomer's walk-through: `make run`'s launcher on a fresh directory, then every
command README.md shows, exactly as written there (only the ports are the test's
own), each checked against what the README says it does. The commands are read
from the README, so a change there that breaks one fails here."""

import json
import os
import pty
import re
import select
import subprocess
import time

from conftest import wait_for

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
README = os.path.join(ROOT, "README.md")
ANSI = re.compile(rb"\x1b\[[0-9;]*[A-Za-z]")
PROMPT = b"\r\n>: "
POSITIONS = ["tovi", "status", "off", "apps", "settings"]


def readme_blocks():
    """(language, lines) of each fenced block in the README."""
    blocks = []
    language, lines = None, None
    with open(README) as f:
        for line in f.read().splitlines():
            fence = re.match(r"^```(\w*)$", line)
            if fence and lines is None:
                language, lines = fence.group(1), []
            elif fence:
                blocks.append((language, lines))
                lines = None
            elif lines is not None:
                lines.append(line)
    return blocks


def shell_commands():
    """Lines of the README's sh blocks without their comments."""
    commands = []
    for language, lines in readme_blocks():
        if language != "sh":
            continue
        for line in lines:
            line = re.sub(r"\s+# .*$", "", line).strip()
            if line and not line.startswith("#"):
                commands.append(line)
    return commands



def control(work_dir, socket_name, request):
    """A request on a control socket the way the README sends it."""
    reply = subprocess.run(f"echo '{json.dumps(request)}' | socat - UNIX-CONNECT:state/{socket_name}",
                           shell=True, cwd=work_dir, capture_output=True, text=True, timeout=10)
    return json.loads(reply.stdout)


def check_control(work_dir, socket_name, request, reply):
    """What the README says each control command does."""
    assert reply.get("ok") is True, (request, reply)
    cmd = request["cmd"]
    if cmd == "help":
        names = {entry["cmd"] for entry in reply["commands"]}
        assert "help" in names and len(names) > 5
    elif cmd == "key":
        assert reply["sent"] is True
    elif cmd == "switch":
        assert reply["sent"] is True
        status = control(work_dir, socket_name, {"cmd": "status"})
        assert POSITIONS[status["switch_position"]] == request["position"]
    elif cmd == "encoder":
        assert reply["sent"] is True
    elif cmd == "status_lights":
        assert {"preset", "brightness"} <= set(reply["lights"])
    elif cmd == "status":
        assert reply["state"] == "framed" and reply["firmware_connected"] is True
    elif cmd == "stall":
        assert control(work_dir, socket_name, {"cmd": "status"})["stalled"] is True
        assert wait_for(lambda: not control(work_dir, socket_name, {"cmd": "status"})["stalled"],
                        timeout=request["ms"] / 1000 + 5)
    elif cmd == "front_picture":
        assert (reply["width"], reply["height"]) == (72, 16) and len(reply["values"]) == 72 * 16 * 3
    elif cmd == "back_display":
        assert 0 <= reply["contrast"] <= 63 and len(reply["values"]) == 160 * 80
    elif cmd == "lux":
        assert reply["lux"] == request["lux"]
    elif cmd == "speaker":
        assert reply["playing"] is False and reply["amplifier"] is False
    elif cmd == "matter_switch":
        # The switch starts off (the default start-up mode); one toggle turns it on.
        assert control(work_dir, socket_name, {"cmd": "matter"})["matter"]["switch"] == 2
    elif cmd == "usb":
        assert reply["plugged"] == request["plugged"]
    elif cmd == "battery":
        assert abs(reply["charge"] - request["charge"]) < 1 and reply["speed"] == request["speed"]
    elif cmd == "rtc":
        assert abs(reply["timestamp_ms"] - time.time() * 1000) < 60000
    elif cmd == "sd_capacity" and request["bytes"] == 1:
        # No free space at all: a full card.
        assert reply["total"] == 1
    elif cmd == "sd_capacity":
        # 0 gives back the size the card was made with.
        assert request["bytes"] == 0 and reply["total"] > 1 << 20
    else:
        raise AssertionError(f"the README shows {request} but the walk-through does not know what it should do")


class Terminal:
    """The README's shell command on a terminal of its own, as a user would run it."""

    def __init__(self, command, cwd):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(cwd)
            os.execvp("sh", ["sh", "-c", command])
        self.buffer = b""

    def read_until(self, marker, timeout=15):
        deadline = time.monotonic() + timeout
        while marker not in self.buffer:
            remaining = deadline - time.monotonic()
            assert remaining > 0, f"{marker!r} not received; got {self.buffer[-2000:]!r}"
            if select.select([self.fd], [], [], remaining)[0]:
                try:
                    data = os.read(self.fd, 4096)
                except OSError:
                    data = b""
                assert data, f"terminal closed before {marker!r}; got {self.buffer[-2000:]!r}"
                self.buffer += data
        at = self.buffer.index(marker) + len(marker)
        head, self.buffer = self.buffer[:at], self.buffer[at:]
        return ANSI.sub(b"", head).decode("utf-8", "replace")

    def run(self, line):
        os.write(self.fd, line.encode() + b"\r")
        return self.read_until(PROMPT)

    def wait_closed(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.05)
        os.kill(self.pid, 9)
        os.waitpid(self.pid, 0)
        raise AssertionError("the shell client did not end")


def check_shell_line(line, out):
    """What the README says each shell command shows."""
    assert "could not find command" not in out, out
    if line == "help":
        assert "Available commands:" in out and "sysctl" in out
    elif line == "uptime":
        assert "Uptime: " in out
    elif line == "sysctl":
        assert "Current values:\r\n\tdebug = 0\r\n" in out
    elif line.startswith("display brightness "):
        # Nothing but the echo and the next prompt.
        assert out.replace(line, "").strip() == ">:", out
    elif line == "heap":
        assert re.search(r"^Free heap size: \d+\r$", out, re.M) and "Maximum heap block: " in out, out
    elif line == "fontstat":
        # Nothing is drawn with a font from the card yet: an empty table.
        assert re.search(r"^Loaded: \d+ fonts, \d+ bytes\r$", out, re.M) and "Refs" in out, out
    elif line.startswith("sysctl "):
        name = line.split()[1]
        assert re.search(rf"^{name} = \d+\r$", out, re.M), out
    else:
        raise AssertionError(f"the README shows `{line}` but the walk-through does not know what it shows")


def test_readme_walk_through(launcher):
    commands = shell_commands()
    with open(os.path.join(ROOT, "Makefile")) as f:
        targets = set(re.findall(r"^([\w-]+):", f.read(), re.M))
    assert "make run" in [re.sub(r"\s+", " ", c) for c in commands]

    # `make run` is the launcher, here on a fresh directory and free ports.
    run = launcher().start()
    run.wait_for_output("Log:", timeout=60)
    out = run.output()[0]
    with open(README) as f:
        readme = f.read()
    shell = re.search(r"`(socat -,rawer TCP:127\.0\.0\.3:2323)`", readme).group(1)
    ours = shell.replace(":2323", f":{run.shell_port}")
    assert f"Shell:         {ours}\n" in out
    state = os.path.join(run.work_dir, "state")
    assert os.path.isdir(os.path.join(state, "sd", "bkp")) and os.path.isdir(os.path.join(state, "sd", "ext"))
    coproc = {"cmd": "status"}
    assert wait_for(lambda: "Input" in control(run.work_dir, "coproc_ctl.sock", coproc).get("announced", []))

    checked = 0
    for command in commands:
        if command.startswith("make"):
            words = command.split()
            target = words[1] if len(words) > 1 and "=" not in words[1] else "all"
            assert target in targets, command
            continue
        socket_use = re.fullmatch(r"echo '(.*)'\s*\| socat - UNIX-CONNECT:state/(board\.sock|coproc_ctl\.sock)",
                                  command)
        assert socket_use, f"the walk-through does not know how to check: {command}"
        reply = subprocess.run(command, shell=True, cwd=run.work_dir, capture_output=True, text=True, timeout=10)
        assert reply.returncode == 0, reply.stderr
        check_control(run.work_dir, socket_use.group(2), json.loads(socket_use.group(1)), json.loads(reply.stdout))
        checked += 1
    assert checked >= 10

    # The shell, typed in as the README shows it.
    typed = [line[len(">: "):] for language, lines in readme_blocks() if language == "text"
             for line in lines if line.startswith(">: ")]
    assert typed and typed[-1] == "exit"
    terminal = Terminal(ours, run.work_dir)
    terminal.read_until(PROMPT)
    for line in typed[:-1]:
        check_shell_line(line, terminal.run(line))
    os.write(terminal.fd, b"exit\r")
    assert terminal.wait_closed() == 0
