"""Starts the host firmware (and the co-processor simulator when it exists) for
system tests, on free ports with a fresh state directory, and talks to it only
from outside: its log, the board's control socket, and the device's ports.

Every child's standard output and error go to a file of the test's own: shown when
the test fails, and a sanitizer report in any of them fails the test."""

import json
import os
import socket
import subprocess
import time

import pytest

BUILD_DIR = os.environ.get("ZENTARI_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
FIRMWARE = os.path.join(BUILD_DIR, "zentari")
SIMULATOR = os.path.join(BUILD_DIR, "coproc_sim")
LAUNCHER = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "launcher", "launch.py")

EXIT_HALT = 3
EXIT_RESTART = 4
EXIT_POWER_OFF = 5

SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer")


class ChildOutputs:
    """The output files of the children one test started."""

    def __init__(self, directory):
        self.directory = str(directory)
        self.paths = []

    def new_path(self, name):
        path = os.path.join(self.directory, f"{len(self.paths):02d}-{name}.out")
        self.paths.append(path)
        return path

    def contents(self):
        for path in self.paths:
            with open(path, "rb") as f:
                yield path, f.read().decode("utf-8", "replace")


_outputs = None


def spawn(args, name, **kwargs):
    """Starts a child with its standard output and error kept for the test's report;
    the file's path is the process's `output_path`."""
    path = _outputs.new_path(name)
    with open(path, "wb") as out:
        process = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, **kwargs)
    process.output_path = path
    return process


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    setattr(item, "report_" + call.when, outcome.get_result())


@pytest.fixture(autouse=True)
def child_outputs(request, tmp_path_factory):
    """Set up before, torn down after every other fixture of the test, so every child
    has ended (and written its last report) when the outputs are read."""
    global _outputs
    _outputs = ChildOutputs(tmp_path_factory.mktemp("children"))
    yield _outputs
    outputs, _outputs = _outputs, None
    failed = any(getattr(request.node, "report_" + when, None) is not None and
                 getattr(request.node, "report_" + when).failed for when in ("setup", "call"))
    reports = []
    for path, text in outputs.contents():
        if failed:
            print(f"===== {os.path.basename(path)} (last 8000 characters)\n{text[-8000:]}")
        for marker in SANITIZER_REPORTS:
            at = text.find(marker)
            if at >= 0:
                reports.append(f"{os.path.basename(path)}:\n{text[max(0, at - 200):at + 6000]}")
                break
    if reports:
        pytest.fail("sanitizer report from a child:\n" + "\n".join(reports), pytrace=False)


def wait_for(predicate, timeout=20):
    """Polls `predicate` until it gives something true or `timeout` seconds passed;
    returns its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    return predicate()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ControlSocket:
    """Line-delimited JSON client of a simulator's control socket."""

    def __init__(self, path, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.sock.settimeout(timeout)
        self.buffer = b""

    def call(self, cmd, **fields):
        request = dict(fields, cmd=cmd)
        self.sock.sendall(json.dumps(request).encode() + b"\n")
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("control socket closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def close(self):
        self.sock.close()


class Device:
    """One running firmware process with its own state directory."""

    def __init__(self, state_dir, extra_args=(), simulator=True):
        self.state_dir = str(state_dir)
        self.http_port = free_port()
        self.shell_port = free_port()
        self.log_path = os.path.join(self.state_dir, "zentari.log")
        self.extra_args = list(extra_args)
        self.simulator = None
        self.process = None
        self.use_simulator = simulator

    def start(self):
        os.makedirs(self.state_dir, exist_ok=True)
        if self.use_simulator and self.simulator is None:
            self.simulator = spawn([SIMULATOR, "--state-dir", self.state_dir], "coproc_sim")
        self.process = spawn(
            [FIRMWARE, "--state-dir", self.state_dir, "--http-port", str(self.http_port),
             "--shell-port", str(self.shell_port)] + self.extra_args, "zentari")
        return self

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def wait_for_log(self, text, timeout=10, start=0):
        """Waits until `text` appears in the log after offset `start`; returns the log."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            log = self.log()
            if text in log[start:]:
                return log
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"{text!r} not in the log:\n{self.log()[-4000:]}")

    def board(self):
        return ControlSocket(os.path.join(self.state_dir, "board.sock"))

    def coproc(self):
        return ControlSocket(os.path.join(self.state_dir, "coproc_ctl.sock"))

    def stop(self, sig=15, timeout=10):
        if self.process and self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode if self.process else None

    def close(self):
        self.stop()
        if self.simulator and self.simulator.poll() is None:
            self.simulator.terminate()
            self.simulator.wait()


@pytest.fixture
def device(tmp_path):
    """A booted firmware with a fresh state directory."""
    dev = Device(tmp_path / "state").start()
    dev.wait_for_log("Startup complete")
    yield dev
    dev.close()


@pytest.fixture
def make_device(tmp_path):
    """Builds devices that the test starts itself."""
    made = []

    def make(**kwargs):
        dev = Device(tmp_path / f"state{len(made)}", **kwargs)
        made.append(dev)
        return dev
    yield make
    for dev in made:
        dev.close()


class Launcher:
    """`make run`'s launcher on its own state directory and free ports. Its output
    goes to files, so a chatty firmware never blocks on a full pipe."""

    def __init__(self, work_dir, state_dir=None):
        self.work_dir = str(work_dir)
        self.state_dir = str(state_dir or os.path.join(self.work_dir, "state"))
        self.http_port = free_port()
        self.shell_port = free_port()
        self.out_path = os.path.join(self.work_dir, "launcher.out")
        self.err_path = os.path.join(self.work_dir, "launcher.err")
        self.process = None

    def start(self):
        os.makedirs(self.work_dir, exist_ok=True)
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = subprocess.Popen(
                ["/usr/bin/python3", LAUNCHER, "--build-dir", BUILD_DIR, "--state-dir", self.state_dir,
                 "--http-port", str(self.http_port), "--shell-port", str(self.shell_port)],
                cwd=self.work_dir, stdout=out, stderr=err)
        # The firmware and simulator it starts print there too: check them like any child's.
        _outputs.paths.extend([self.out_path, self.err_path])
        return self

    def output(self):
        with open(self.out_path, "rb") as out, open(self.err_path, "rb") as err:
            return out.read().decode("utf-8", "replace"), err.read().decode("utf-8", "replace")

    def wait_for_output(self, text, timeout=30):
        """Waits until `text` is in the launcher's standard output or error."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(text in part for part in self.output()) or self.process.poll() is not None:
                break
            time.sleep(0.05)
        out, err = self.output()
        assert text in out or text in err, f"{text!r} not printed:\n{out}\n{err[-3000:]}"

    def children(self):
        """Process ids of the launcher's children (firmware and simulator)."""
        pids = []
        for task in os.listdir(f"/proc/{self.process.pid}/task"):
            with open(f"/proc/{self.process.pid}/task/{task}/children") as f:
                pids += [int(pid) for pid in f.read().split()]
        return pids

    def stop(self, timeout=20):
        if self.process and self.process.poll() is None:
            self.process.send_signal(15)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                for pid in self.children():
                    os.kill(pid, 9)
                self.process.kill()
                self.process.wait()
        return self.process.returncode if self.process else None


@pytest.fixture
def launcher(tmp_path):
    """A launcher the test starts itself; stopped afterwards."""
    made = []

    def make(**kwargs):
        run = Launcher(tmp_path / f"run{len(made)}", **kwargs)
        made.append(run)
        return run
    yield make
    for run in made:
        run.stop()
