"""The link to the network co-processor, seen from outside: the firmware's log,
the simulator's control socket and its frame log."""

import json
import os

from conftest import BUILD_DIR, LAUNCHER, SIMULATOR, ControlSocket, free_port, spawn, wait_for
from test_shell import PROMPT, USB_ADDRESS, Terminal



def test_launcher_brings_the_link_up(tmp_path):
    state = tmp_path / "state"
    launcher = spawn(["/usr/bin/python3", LAUNCHER, "--build-dir", BUILD_DIR, "--state-dir", str(state),
                      "--http-port", str(free_port()), "--shell-port", str(free_port())], "launcher")
    try:
        log_path = state / "zentari.log"
        assert wait_for(lambda: log_path.exists() and "[Intercom] \x1b[0mLink up" in log_path.read_text(errors="replace"))
        coproc = ControlSocket(str(state / "coproc_ctl.sock"))
        status = wait_for(lambda: (lambda s: s if s["heartbeats_rx"] >= 1 else None)(coproc.call("status")))
        assert status["state"] == "framed" and status["rx_errors"] == 0
        coproc.close()
        # The first frame this side sends after the handshake is a valid meta frame.
        with open(state / "coproc_frames.log") as f:
            frames = [json.loads(line) for line in f]
        received = [frame for frame in frames if frame["dir"] == "rx"]
        assert received and all(frame["valid"] for frame in received)
        assert received[0]["channel"] == 11 and received[0]["size"] == 2
    finally:
        launcher.send_signal(15)
        launcher.wait(timeout=15)


def test_firmware_runs_without_the_simulator(make_device):
    dev = make_device(simulator=False).start()
    log = dev.wait_for_log("Failed to sync with the other side", timeout=15)
    assert "No presence signal from the other side" in log
    dev.wait_for_log("Startup complete")
    assert dev.process.poll() is None


def test_other_revision_fails_the_handshake(make_device):
    dev = make_device(simulator=False)
    os.makedirs(dev.state_dir, exist_ok=True)
    simulator = spawn([SIMULATOR, "--state-dir", dev.state_dir, "--githash", "0badc0de"], "coproc_sim")
    try:
        ControlSocket(os.path.join(dev.state_dir, "coproc_ctl.sock")).close()
        dev.start()
        log = dev.wait_for_log("Handshake failure, possible version mismatch", timeout=15)
        assert "Link up" not in log
        assert dev.process.poll() is None
    finally:
        simulator.terminate()
        simulator.wait()


def test_corrupt_frame_takes_the_link_down(device):
    device.wait_for_log("Link up")
    coproc = device.coproc()
    assert coproc.call("corrupt")["ok"]
    assert coproc.call("frame", channel=10, data="01")["ok"]
    log = device.wait_for_log("Corrupt frame received", timeout=15)
    assert "Bad frame from the other side: checksum mismatch" in log
    coproc.close()


def test_shell_restart_of_the_coprocessor_brings_the_link_back(make_device):
    dev = make_device().start()
    dev.wait_for_log("Startup complete", timeout=15)
    dev.wait_for_log("Link up", timeout=15)
    coproc = dev.coproc()
    term = Terminal(dev.shell_port, USB_ADDRESS)
    term.read_until(PROMPT)
    pulses = coproc.call("status")["reset_pulses"]

    def sim_state(state, pulse_count):
        return wait_for(lambda: (lambda s: s if s["state"] == state and s["reset_pulses"] == pulse_count else None)(
            coproc.call("status")))

    def lights_reach_the_coprocessor(red):
        assert term.run(f"status_lights {red} 0 0") == ""
        wanted = f"00010000{red:02x}ff"
        # The history starts empty again after each restart of the co-processor.
        assert wait_for(lambda: coproc.call("status_lights")["history"][-1:] == [wanted]), coproc.call("status_lights")

    # The reset line moves, the link synchronises again and carries the next command.
    start = len(dev.log())
    assert term.run("power reboot 917") == ""
    assert sim_state("framed", pulses + 1), coproc.call("status")
    dev.wait_for_log("Link up", start=start, timeout=15)
    lights_reach_the_coprocessor(255)

    # Into the boot loader and back.
    assert term.run("power boot 917") == ""
    assert sim_state("bootloader", pulses + 2), coproc.call("status")
    start = len(dev.log())
    assert term.run("power reboot 917") == ""
    assert sim_state("framed", pulses + 3), coproc.call("status")
    dev.wait_for_log("Link up", start=start, timeout=15)
    lights_reach_the_coprocessor(128)

    log = dev.log()
    assert "link down until reboot" not in log
    assert dev.process.poll() is None
    term.close()
    coproc.close()
