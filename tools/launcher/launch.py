#!/usr/bin/env python3
"""Runs the host firmware as the device would run: starts the co-processor
simulator (when built) and the firmware, starts the firmware again when it asks
for a restart and the simulator again when it dies, and stops both on Ctrl+C."""

import argparse
import fcntl
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

EXIT_SHUTDOWN = 0
EXIT_HALT = 3
EXIT_RESTART = 4
EXIT_POWER_OFF = 5
EXIT_STATE_DIR_BUSY = 6

USB_ADDRESS = "127.0.0.3"
# How long the firmware and the simulator get to open their sockets before the
# launcher prints what is there.
SOCKETS_WAIT_S = 20
POLL_S = 0.1


def say(text):
    print(f"launcher: {text}", file=sys.stderr, flush=True)


# Where the power service looks for the battery's factory calibration.
CALIBRATION = ("bkp", "recovery", "resources", "power", "factory.bat_cal")
# A sample calibration: the cell's voltage in mV from 0 to 100 % charge in 5 % steps,
# while discharging at 3 A, at rest and while charging at 3 A.
CALIBRATION_RANGE_MA = 3000
CALIBRATION_TOLERANCE = 10
CALIBRATION_CURVES = (
    (2643, 2738, 2849, 2956, 3034, 3094, 3141, 3190, 3239, 3288, 3336,
     3384, 3419, 3472, 3512, 3560, 3609, 3649, 3678, 3705, 3893),
    (3026, 3251, 3338, 3412, 3475, 3530, 3573, 3619, 3663, 3709, 3755,
     3801, 3845, 3884, 3924, 3974, 4020, 4056, 4076, 4094, 4173),
    (3433, 3737, 3787, 3807, 3833, 3859, 3885, 3904, 3925, 3950, 3980,
     4008, 4032, 4053, 4077, 4104, 4133, 4151, 4160, 4182, 4213),
)


def calibration_file():
    """The file's layout: signature and version, then tolerance, current range, points
    and curves (16-bit little-endian); each curve keeps its first two and last two
    points whole and the ones between as signed 8-bit steps from the point before."""
    points = len(CALIBRATION_CURVES[0])
    data = b"qorbcal\0" + struct.pack("<4H", CALIBRATION_TOLERANCE, CALIBRATION_RANGE_MA, points,
                                        len(CALIBRATION_CURVES))
    for curve in CALIBRATION_CURVES:
        steps = [curve[i] - curve[i - 1] for i in range(2, points - 2)]
        data += struct.pack("<2H", curve[0], curve[1]) + struct.pack(f"<{len(steps)}b", *steps)
        data += struct.pack("<2H", curve[-2], curve[-1])
    return data


# Where the Matter service looks for a development certification declaration. A
# device's declarations come signed from its maker; the simulated co-processor
# takes any bytes, so the simulated board gets a marked stand-in.
DECLARATION = ("ext", "apps_assets", "matter", "cd-dev.der")
DECLARATION_STAND_IN = b"simulated board: development declaration stand-in, not signed\0"


def write_missing(path, data):
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.replace(path + ".tmp", path)


def lay_out_card(state_dir):
    """Gives the card what it lacks: both volume folders, a sample battery
    calibration and a stand-in Matter declaration. What the user made by hand stays
    as it is: a hand-made sd/ext must not leave sd/bkp missing."""
    for volume in ("bkp", "ext"):
        os.makedirs(os.path.join(state_dir, "sd", volume), exist_ok=True)
    write_missing(os.path.join(state_dir, "sd", *CALIBRATION), calibration_file())
    write_missing(os.path.join(state_dir, "sd", *DECLARATION), DECLARATION_STAND_IN)


def install_card(card_dir, state_dir):
    """Copies the converted assets (build/card) onto the card: a file is written only
    when missing or different, and nothing else is touched, so what the device wrote
    (apps_data, user_assets) stays."""
    copied = 0
    for base, _, names in os.walk(card_dir):
        for name in names:
            source = os.path.join(base, name)
            target = os.path.join(state_dir, "sd", os.path.relpath(source, card_dir))
            if os.path.exists(target) and os.path.getsize(target) == os.path.getsize(source):
                with open(source, "rb") as a, open(target, "rb") as b:
                    if a.read() == b.read():
                        continue
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(source, target + ".tmp")
            os.replace(target + ".tmp", target)
            copied += 1
    return copied


def state_dir_busy(state_dir):
    """True while a firmware holds the state directory's lock (it takes it at start)."""
    fd = os.open(os.path.join(state_dir, "zentari.lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def port_taken(port):
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind((USB_ADDRESS, port))
            return False
        except OSError:
            return True


def listening(port):
    """Whether something listens on the USB address and `port`, read from the
    kernel's table so that no connection (and no shell session) is opened."""
    address = struct.unpack("<I", socket.inet_aton(USB_ADDRESS))[0]
    wanted = {f"{address:08X}:{port:04X}", f"00000000:{port:04X}"}
    try:
        with open("/proc/net/tcp") as table:
            rows = [line.split() for line in table.readlines()[1:]]
    except OSError:
        return False
    return any(len(row) > 3 and row[1] in wanted and row[3] == "0A" for row in rows)


def accepts(path):
    """Whether a Unix socket is served (a socket file can outlive its server)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
        try:
            probe.connect(path)
            return True
        except OSError:
            return False


class Simulator:
    """The co-processor simulator, started again when it dies."""

    MAX_RESTARTS_PER_MINUTE = 5

    def __init__(self, build_dir, state_dir):
        self.program = os.path.join(build_dir, "coproc_sim")
        self.state_dir = state_dir
        self.process = None
        self.restarts = []
        self.given_up = False

    def start(self):
        if os.path.exists(self.program):
            self.process = subprocess.Popen([self.program, "--state-dir", self.state_dir])
        return self.process is not None

    def running(self):
        return self.process is not None and self.process.poll() is None

    def check(self):
        """Restarts a simulator that ended; false when the launcher must stop."""
        if self.process is None or self.given_up or self.process.poll() is None:
            return True
        code = self.process.returncode
        if code == EXIT_STATE_DIR_BUSY:
            say(f"another co-processor simulator runs on {self.state_dir}; stop it first")
            return False
        now = time.monotonic()
        self.restarts = [t for t in self.restarts if now - t < 60] + [now]
        if len(self.restarts) > self.MAX_RESTARTS_PER_MINUTE:
            say("the co-processor simulator keeps dying; going on without it")
            self.given_up = True
            return True
        how = f"was killed by signal {-code}" if code < 0 else f"exited with {code}"
        say(f"the co-processor simulator {how}; starting it again")
        self.start()
        return True

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait()


def print_banner(args, state_dir, firmware, simulator):
    """Where everything is, once the firmware and the simulator have opened it;
    only what runs."""
    def ready():
        return listening(args.shell_port) and (
            not simulator.running() or accepts(os.path.join(state_dir, "coproc_ctl.sock")))
    deadline = time.monotonic() + SOCKETS_WAIT_S
    while not ready() and firmware.poll() is None and time.monotonic() < deadline:
        time.sleep(POLL_S)
    if firmware.poll() is not None:
        return
    lines = [f"Zentari host firmware, state in {state_dir}"]
    if listening(args.shell_port):
        lines.append(f"  Shell:         socat -,rawer TCP:{USB_ADDRESS}:{args.shell_port}")
    else:
        say(f"the shell is not listening on {USB_ADDRESS}:{args.shell_port}; "
            f"see {os.path.join(state_dir, 'zentari.log')}")
    if listening(args.http_port):
        lines.append(f"  HTTP API:      http://{USB_ADDRESS}:{args.http_port}/api/")
    for name, what in (("board.sock", "Board control: "), ("coproc_ctl.sock", "Co-processor:  ")):
        path = os.path.join(state_dir, name)
        if accepts(path):
            lines.append(f"  {what}{path} (JSON lines; {{\"cmd\":\"help\"}} lists the commands)")
    lines.append(f"  Log:           {os.path.join(state_dir, 'zentari.log')}")
    print("\n".join(lines), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--state-dir", default="state")
    parser.add_argument("--http-port", type=int, default=8080)
    parser.add_argument("--shell-port", type=int, default=2323)
    parser.add_argument("--log-level", default=None)
    parser.add_argument("--card-dir", default=None, help="converted assets (default: <build dir>/card)")
    parser.add_argument("--max-restarts", type=int, default=20,
                        help="give up after this many restarts in a row within a minute")
    args = parser.parse_args()

    state_dir = os.path.abspath(args.state_dir)
    os.makedirs(state_dir, exist_ok=True)
    lay_out_card(state_dir)
    if state_dir_busy(state_dir):
        say(f"another firmware runs on {state_dir}; stop it first or choose another STATE_DIR")
        return 1
    card_dir = args.card_dir or os.path.join(args.build_dir, "card")
    if os.path.isdir(card_dir):
        say(f"card: {install_card(card_dir, state_dir)} asset files copied from {card_dir}")
    else:
        say(f"no converted assets in {card_dir}; the card has no art, fonts or sounds")
    if port_taken(args.shell_port):
        say(f"port {args.shell_port} on {USB_ADDRESS} is already taken, so the shell could not listen; "
            "stop what uses it or choose another SHELL_PORT")
        return 1
    firmware_command = [os.path.join(args.build_dir, "zentari"), "--state-dir", state_dir,
                        "--http-port", str(args.http_port), "--shell-port", str(args.shell_port)]
    if args.log_level:
        firmware_command += ["--log-level", args.log_level]

    simulator = Simulator(args.build_dir, state_dir)
    if not simulator.start():
        say(f"no co-processor simulator in {args.build_dir}; the firmware runs without its link")
    firmware = None
    stopping = False

    def stop(signum, frame):
        nonlocal stopping
        stopping = True
        if firmware and firmware.poll() is None:
            firmware.send_signal(signal.SIGTERM)
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)

    restarts = []
    code = EXIT_SHUTDOWN
    try:
        while True:
            firmware = subprocess.Popen(firmware_command)
            if not restarts:
                print_banner(args, state_dir, firmware, simulator)
            while firmware.poll() is None:
                if not stopping and not simulator.check():
                    stop(None, None)
                time.sleep(POLL_S)
            code = firmware.returncode
            if code != EXIT_RESTART or stopping:
                break
            now = time.monotonic()
            restarts = [t for t in restarts if now - t < 60] + [now]
            if len(restarts) > args.max_restarts:
                say("firmware keeps restarting; giving up")
                break
            say("firmware restarts")
    finally:
        simulator.stop()
    if code == EXIT_STATE_DIR_BUSY:
        say(f"another firmware runs on {state_dir}; stop it first or choose another STATE_DIR")
        return 1
    names = {EXIT_SHUTDOWN: "shut down", EXIT_HALT: "halted", EXIT_POWER_OFF: "powered off"}
    say(f"firmware {names.get(code, f'exited with {code}')}")
    return 0 if code in names else 1


if __name__ == "__main__":
    sys.exit(main())
