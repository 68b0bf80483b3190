"""The tools around the firmware under ordinary use: the launcher, the two control
sockets and the co-processor simulator as a newcomer drives them."""

import os
import signal
import socket
import subprocess

from conftest import FIRMWARE, SIMULATOR, ControlSocket, free_port, spawn, wait_for

LOG_CAP = 8 << 20



def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def test_second_firmware_on_one_state_directory_is_refused(device):
    # It used to take over the first one's sockets and co-processor link silently.
    second = subprocess.run(
        [FIRMWARE, "--state-dir", device.state_dir, "--http-port", str(free_port()),
         "--shell-port", str(free_port())], capture_output=True, text=True, timeout=20)
    assert second.returncode == 6
    assert f"another firmware is running on the state directory {device.state_dir}" in second.stderr
    assert device.process.poll() is None
    board = device.board()
    assert board.call("rtc")["ok"] is True
    board.close()
    coproc = device.coproc()
    assert wait_for(lambda: coproc.call("status")["firmware_connected"])
    coproc.close()


def test_second_simulator_on_one_state_directory_is_refused(device):
    # It would unlink the first one's sockets and take its firmware.
    second = subprocess.run([SIMULATOR, "--state-dir", device.state_dir], capture_output=True, text=True, timeout=20)
    assert second.returncode == 6
    assert "another simulator is running on this state directory" in second.stderr
    coproc = device.coproc()
    assert wait_for(lambda: coproc.call("status")["firmware_connected"])
    coproc.close()


def test_launcher_refuses_a_state_directory_in_use(device, launcher):
    run = launcher(state_dir=device.state_dir).start()
    assert run.process.wait(20) == 1
    assert f"another firmware runs on {device.state_dir}" in run.output()[1]
    # Neither its simulator nor its firmware disturbed the running pair.
    coproc = device.coproc()
    assert coproc.call("status")["firmware_connected"] is True
    coproc.close()


def test_launcher_says_when_the_shell_port_is_taken(launcher):
    run = launcher()
    with socket.socket() as taken:
        taken.bind(("127.0.0.3", run.shell_port))
        taken.listen()
        run.start()
        assert run.process.wait(20) == 1
    assert f"port {run.shell_port} on 127.0.0.3 is already taken" in run.output()[1]
    assert not os.path.exists(os.path.join(run.state_dir, "zentari.log"))


def test_launcher_prints_what_runs(launcher):
    run = launcher().start()
    run.wait_for_output("Log:")
    out = run.output()[0]
    # The raw form: nc cooks the line, so Ctrl+C, Tab and the arrows would not work.
    assert f"Shell:         socat -,rawer TCP:127.0.0.3:{run.shell_port}\n" in out
    assert f"Board control: {run.state_dir}/board.sock" in out
    assert f"Co-processor:  {run.state_dir}/coproc_ctl.sock" in out
    with socket.socket() as probe:
        http_listens = probe.connect_ex(("127.0.0.3", run.http_port)) == 0
    assert ("HTTP API" in out) == http_listens


def test_launcher_restarts_a_killed_simulator(launcher):
    run = launcher().start()
    run.wait_for_output("Co-processor:")
    path = os.path.join(run.state_dir, "coproc_ctl.sock")
    simulators = [pid for pid in run.children() if os.readlink(f"/proc/{pid}/exe").endswith("coproc_sim")]
    assert len(simulators) == 1
    os.kill(simulators[0], signal.SIGKILL)
    run.wait_for_output("the co-processor simulator was killed by signal 9; starting it again")
    again = [pid for pid in wait_for(lambda: [p for p in run.children()
                                              if os.readlink(f"/proc/{p}/exe").endswith("coproc_sim")])]
    assert again and again != simulators
    coproc = ControlSocket(path)
    assert coproc.call("status")["ok"] is True
    coproc.close()


def test_launcher_completes_a_hand_made_card(launcher):
    # A hand-made sd/ext used to make the launcher skip sd/bkp; then neither mounted.
    run = launcher()
    os.makedirs(os.path.join(run.state_dir, "sd", "ext"))
    run.start()
    log_path = os.path.join(run.state_dir, "zentari.log")
    assert wait_for(lambda: os.path.exists(log_path) and "Startup complete" in open(log_path, errors="replace").read(),
                    timeout=30)
    log = open(log_path, errors="replace").read()
    assert os.path.isdir(os.path.join(run.state_dir, "sd", "bkp"))
    assert "mount failed" not in log
    # The sample calibration the launcher lays out is accepted.
    assert "Loaded cal: -3000mA<=I<=3000mA" in log


def test_simulator_descriptors_stay_after_300_control_connections(tmp_path):
    # Each control connection used to keep its descriptor and thread for good.
    simulator = spawn([SIMULATOR, "--state-dir", str(tmp_path)], "coproc_sim")
    try:
        path = str(tmp_path / "coproc_ctl.sock")
        ControlSocket(path).close()
        before = wait_for(lambda: descriptors(simulator.pid))
        for _ in range(300):
            coproc = ControlSocket(path)
            assert coproc.call("status")["ok"] is True
            coproc.close()
        # The first connection's descriptor may still be open when `before` was read.
        assert wait_for(lambda: descriptors(simulator.pid) <= before), descriptors(simulator.pid)
        assert simulator.poll() is None
    finally:
        simulator.terminate()
        simulator.wait()


def test_control_sockets_refuse_unknown_fields_and_answer_help(device):
    board = device.board()
    coproc = device.coproc()
    try:
        for sock, expected in ((board, {"usb", "battery", "charger", "rtc", "sd_capacity", "sd_fault", "help"}),
                               (coproc, {"key", "switch", "encoder", "stall", "status", "raw", "frame", "config"})):
            commands = {entry["cmd"]: entry["fields"] for entry in sock.call("help")["commands"]}
            assert expected <= set(commands)
        plugged = board.call("usb")["plugged"]
        refused = board.call("usb", pluged=not plugged)
        assert refused == {"error": "unknown field \"pluged\" for \"usb\"; it takes plugged"}
        assert board.call("usb")["plugged"] == plugged
        # Not truncated to 20: refused.
        assert "whole number" in board.call("battery", speed=20.5)["error"]
        # A bad "ms" used to stall the link anyway.
        assert "error" in coproc.call("stall", ms="soon")
        assert coproc.call("status")["stalled"] is False
        assert "it takes position" in coproc.call("switch", positon="apps")["error"]
    finally:
        board.close()
        coproc.close()


def test_board_socket_caps_its_clients(device):
    # A thread per client without limit let a flood of clients end the firmware.
    clients = [device.board() for _ in range(16)]
    for client in clients:
        assert client.call("rtc")["ok"] is True
    extra = ControlSocket(os.path.join(device.state_dir, "board.sock"))
    extra.sock.settimeout(5)
    assert b"too many control clients (16)" in extra.sock.recv(4096)
    extra.close()
    for client in clients:
        client.close()
    assert device.process.poll() is None
    assert wait_for(lambda: "ok" in ControlSocket(os.path.join(device.state_dir, "board.sock")).call("rtc"))


def test_log_file_rotates_at_its_cap(make_device):
    dev = make_device(simulator=False)
    os.makedirs(dev.state_dir)
    with open(dev.log_path, "wb") as f:
        f.write(b"old line\n" * (LOG_CAP // 9))
    dev.start()
    dev.wait_for_log("Startup complete")
    older = dev.log_path + ".1"
    assert os.path.getsize(older) >= LOG_CAP
    assert os.path.getsize(dev.log_path) < LOG_CAP // 8
    assert open(older, "rb").read(9) == b"old line\n"
