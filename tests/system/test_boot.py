"""Boot sequence and host process life of the firmware."""

import os
import re
import time

from conftest import BUILD_DIR, EXIT_RESTART, LAUNCHER, free_port, spawn


def test_boot_logs_the_sequence_and_sigterm_ends_cleanly(make_device):
    dev = make_device().start()
    log = dev.wait_for_log("Startup complete")
    assert re.search(r"Firmware version:\t\S+\r\n\tBuild date:\t\t\d{4}-\d{2}-\d{2}", log)
    order = [log.index(t) for t in ("Firmware version:", "Boot mode 0", "Starting ", "Running ", "Startup complete")]
    assert order == sorted(order)
    assert re.search(r"\[I\]\[SvcStartup\] \x1b\[0mStarting \d+ services", log)
    assert re.search(r"\[I\]\[SvcStartup\] \x1b\[0mRunning \d+ startup hooks", log)
    assert dev.stop() == 0


def test_update_boot_mode_is_cleared_and_the_program_restarts(make_device):
    dev = make_device(simulator=False)
    os.makedirs(dev.state_dir, exist_ok=True)
    with open(os.path.join(dev.state_dir, "nvm"), "w") as f:
        f.write("boot_mode=1\ndebug=0\n")
    dev.start()
    assert dev.process.wait(10) == EXIT_RESTART
    log = dev.log()
    assert "Boot mode Update" in log
    assert "Starting " not in log
    with open(os.path.join(dev.state_dir, "nvm")) as f:
        assert "boot_mode=0" in f.read()
    # The next start is a normal boot.
    dev.start()
    dev.wait_for_log("Boot mode 0")


def test_launcher_restarts_the_firmware_after_a_restart_exit(tmp_path):
    state = tmp_path / "state"
    state.mkdir()
    (state / "nvm").write_text("boot_mode=1\ndebug=0\n")
    launcher = spawn(["/usr/bin/python3", LAUNCHER, "--build-dir", BUILD_DIR, "--state-dir", str(state),
                      "--http-port", str(free_port()), "--shell-port", str(free_port())], "launcher")
    log_path = state / "zentari.log"
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if log_path.exists() and "Startup complete" in log_path.read_text(errors="replace"):
            break
        time.sleep(0.05)
    launcher.send_signal(15)
    launcher.wait(timeout=10)
    with open(launcher.output_path, errors="replace") as f:
        out = f.read()
    log = log_path.read_text(errors="replace")
    assert "Boot mode Update" in log and "Startup complete" in log
    assert "firmware restarts" in out
    assert launcher.returncode == 0
