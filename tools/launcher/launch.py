#!/usr/bin/env python3
"""Runs the host firmware as the device would run: starts the co-processor
simulator (when built) and the firmware, starts the firmware again when it asks
for a restart, and stops both on Ctrl+C."""

import argparse
import os
import signal
import subprocess
import sys
import time

EXIT_SHUTDOWN = 0
EXIT_HALT = 3
EXIT_RESTART = 4
EXIT_POWER_OFF = 5


def lay_out_card(state_dir):
    """A fresh state directory gets a formatted, empty SD card: one folder per
    volume. An existing card is left as it is."""
    for volume in ("bkp", "ext"):
        os.makedirs(os.path.join(state_dir, "sd", volume), exist_ok=True)


def start_simulator(build_dir, state_dir):
    simulator = os.path.join(build_dir, "coproc_sim")
    if not os.path.exists(simulator):
        return None
    return subprocess.Popen([simulator, "--state-dir", state_dir])


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--state-dir", default="state")
    parser.add_argument("--http-port", type=int, default=8080)
    parser.add_argument("--shell-port", type=int, default=2323)
    parser.add_argument("--log-level", default=None)
    parser.add_argument("--max-restarts", type=int, default=20,
                        help="give up after this many restarts in a row within a minute")
    args = parser.parse_args()

    state_dir = os.path.abspath(args.state_dir)
    os.makedirs(state_dir, exist_ok=True)
    if not os.path.exists(os.path.join(state_dir, "sd")):
        lay_out_card(state_dir)
    firmware = [os.path.join(args.build_dir, "zentari"), "--state-dir", state_dir,
                "--http-port", str(args.http_port), "--shell-port", str(args.shell_port)]
    if args.log_level:
        firmware += ["--log-level", args.log_level]

    print(f"Zentari host firmware, state in {state_dir}")
    print(f"  HTTP API:     http://127.0.0.3:{args.http_port}/api/")
    print(f"  Shell:        nc 127.0.0.3 {args.shell_port}")
    print(f"  Board socket: {os.path.join(state_dir, 'board.sock')} (line-delimited JSON)")
    print(f"  Log file:     {os.path.join(state_dir, 'zentari.log')}")
    sys.stdout.flush()

    simulator = start_simulator(args.build_dir, state_dir)
    process = None

    def stop(signum, frame):
        if process and process.poll() is None:
            process.send_signal(signal.SIGTERM)
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)

    restarts = []
    code = EXIT_SHUTDOWN
    try:
        while True:
            process = subprocess.Popen(firmware)
            code = process.wait()
            if code != EXIT_RESTART:
                break
            now = time.monotonic()
            restarts = [t for t in restarts if now - t < 60] + [now]
            if len(restarts) > args.max_restarts:
                print("launcher: firmware keeps restarting; giving up", file=sys.stderr)
                break
            print("launcher: firmware restarts", file=sys.stderr)
    finally:
        if simulator and simulator.poll() is None:
            simulator.terminate()
            simulator.wait()
    names = {EXIT_SHUTDOWN: "shut down", EXIT_HALT: "halted", EXIT_POWER_OFF: "powered off"}
    print(f"launcher: firmware {names.get(code, f'exited with {code}')}")
    return 0 if code in names else code


if __name__ == "__main__":
    sys.exit(main())
