"""The font registry of the running firmware, seen through the shell: the start-up
hook has created it and "fontstat" reports its (still empty) cache."""

import os

from test_shell import PROMPT, Terminal


def test_fontstat_reports_the_registry_made_at_start(make_device):
    dev = make_device(simulator=False)
    for volume in ("bkp", "ext"):
        os.makedirs(os.path.join(dev.state_dir, "sd", volume), exist_ok=True)
    dev.start()
    dev.wait_for_log("Startup complete")
    term = Terminal(dev.shell_port)
    term.read_until(PROMPT)
    assert term.run("fontstat") == (
        "Loaded: 0 fonts, 0 bytes\r\n"
        "Font                                Refs     Size\r\n")
    assert term.run("fontstat -x").startswith("Unknown argument: -x\r\nUsage: fontstat [options]\r\n")
