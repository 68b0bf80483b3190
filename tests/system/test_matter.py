"""The smart-home switch from outside: the firmware with the co-processor simulator,
the `matter` shell on the device's shell port, and the simulator's controller on
its control socket. The switch set in the shell reaches the simulator, the
controller's toggles come back as notifications, pairing prints its codes, and the
certification selection is written to the card."""

import os
import re

from conftest import wait_for
from test_shell import PROMPT, Terminal

ANSI = re.compile(rb"\x1b\[[0-9;]*[A-Za-z]")
MATTER_PROMPT = b"matter>: "
DECLARATION = bytes((0x30 + i * 7) & 0xFF for i in range(321))


def plain(data):
    return ANSI.sub(b"", data).decode("utf-8", "replace")


def boot_with_declaration(make_device):
    dev = make_device()
    assets = os.path.join(dev.state_dir, "sd", "ext", "apps_assets", "matter")
    os.makedirs(assets, exist_ok=True)
    os.makedirs(os.path.join(dev.state_dir, "sd", "bkp"), exist_ok=True)
    with open(os.path.join(assets, "cd-production.der"), "wb") as f:
        f.write(DECLARATION)
    dev.start()
    dev.wait_for_log("Startup complete", timeout=15)
    dev.wait_for_log("Backend ready", timeout=15)
    return dev


def sim_matter(coproc):
    return coproc.call("matter")


def test_matter_shell_switch_controller_pairing_and_selection(make_device):
    dev = boot_with_declaration(make_device)
    coproc = dev.coproc()
    # The co-processor got the declaration as it is on the card.
    assert sim_matter(coproc)["declaration"] == DECLARATION.hex()
    # Its start-up mode (off) is the first report.
    dev.wait_for_log("Switch state: OFF", timeout=10)

    term = Terminal(dev.shell_port)
    term.read_until(PROMPT)
    term.send("matter\r")
    greeting = plain(term.read_until(MATTER_PROMPT))
    assert "Matter" in greeting and "CLI" in greeting
    assert "Switch: OFF" in greeting

    # The device turns the switch on: the co-processor applies it and echoes it,
    # which the shell shows as a notification.
    start = len(dev.log())
    # Notifications redraw the prompt, so each step reads up to its own text.
    term.send("switch on\r")
    term.read_until(b"Switch: \x1b[32mON")
    assert wait_for(lambda: sim_matter(coproc)["matter"]["switch"] == 2, timeout=10)
    dev.wait_for_log("Switch state: ON", timeout=10, start=start)

    # A smart-home controller toggles it back off.
    reply = coproc.call("matter_switch", state="toggle")
    assert reply.get("ok") and reply["switch"] == 1
    term.read_until(b"Switch: \x1b[31mOFF")
    dev.wait_for_log("Switch state: OFF", timeout=10, start=start)

    term.send("switch sideways\r")
    assert "Usage: switch <state>" in plain(term.read_until(b"state: on|off"))

    # Pairing prints the codes the co-processor gave, then its progress.
    term.send("comm\r")
    out = plain(term.read_until(b" seconds", timeout=15))
    assert "Manual pairing code : " in out
    assert re.search(r"QR code payload     : MT:\S+", out), out
    assert "Ready to pair for   : 900 seconds" in out
    rest = plain(term.read_until(b"Commissioning status: complete", timeout=10))
    assert "Commissioning status: started" in out + rest
    term.send("fabrics\r")
    term.read_until(b"device is ")
    assert plain(term.read_until(b"\r\n")) == "commissioned to 1 fabrics\r\n"

    # The selection is written for the next start; the running one stays.
    term.send("cd development\r")
    assert "Done. Please do a manual hardware reset of both chips." in plain(term.read_until(b"both chips."))
    with open(os.path.join(dev.state_dir, "sd", "ext", "apps_data", "matter", "cd_selection.txt")) as f:
        assert f.read() == "dev"
    term.send("cd\r")
    out = plain(term.read_until(b"for performing certification testing"))
    assert "configured CD : (not set)" in out
    assert "effective  CD : production" in out

    term.send("exit\r")
    # Back in the device's own shell.
    term.read_until(PROMPT)
    assert "uptime" in term.run("help")
    term.close()
