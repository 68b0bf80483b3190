"""The front matrix and the light sensor of the running firmware, seen through the
board's control socket: the picture the simulated driver chain shows, the display
supply taken away and given back, the lux the sensor reads, and the light_sensor
shell command."""

import struct
import zlib

from conftest import wait_for
from test_shell import boot, connect


def png_size(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = struct.unpack(">II", data[16:24])
    assert zlib.crc32(data[12:29]) == struct.unpack(">I", data[29:33])[0]
    return width, height


def test_front_chain_runs_and_follows_its_supply(make_device, tmp_path):
    dev = boot(make_device)
    dev.wait_for_log("Front Display Service started")
    board = dev.board()
    try:
        picture = board.call("front_picture", png=str(tmp_path / "front.png"))
        assert picture["ok"] and picture["powered"] and picture["operating"]
        assert (picture["width"], picture["height"]) == (72, 16)
        assert len(picture["values"]) == 72 * 16 * 3
        assert wait_for(lambda: board.call("front_picture")["frames"] > 0)
        assert png_size(tmp_path / "front.png") == (72, 16)

        assert "error" in board.call("front_picture", png=5)
        assert "error" in board.call("front_supply", dropped="yes")
        reply = board.call("front_supply", dropped=True)
        assert reply["ok"] and reply["enabled"] and not reply["powered"]
        assert not board.call("front_picture")["operating"]
        reply = board.call("front_supply", dropped=False)
        assert reply["ok"] and reply["dropped"] is False
        # Power comes back once the service has switched its supply on again (it
        # may already have switched it off on losing power).
        assert wait_for(lambda: board.call("front_picture")["powered"])
        # On resets the supply and brings the chain up again.
        assert wait_for(lambda: board.call("front_picture")["operating"])
        frames = board.call("front_picture")["frames"]
        assert wait_for(lambda: board.call("front_picture")["frames"] > frames)
    finally:
        board.close()


def test_light_sensor_command_reads_the_chip(make_device):
    dev = boot(make_device, "--log-level", "debug")
    board = dev.board()
    term, _ = connect(dev)
    try:
        assert board.call("lux", lux=1000)["lux"] == 1000
        out = term.run("light_sensor")
        assert out.splitlines() == ["data0: 4000", "data1: 1000", "lux  : 1000.00"]
        # Five seconds of 1000 lux take the averaged level to 7.
        dev.wait_for_log(" -> 7", timeout=20)

        board.call("lux", present=False)
        assert term.run("light_sensor").strip() == "Error: Can't reach sensor via I2C."
        board.call("lux", present=True, fail=1)
        assert term.run("light_sensor").strip() == "Error: Can't reach sensor via I2C."
        assert "error" in board.call("lux", lux=-1)
    finally:
        term.close()
        board.close()


def test_lux_change_moves_automatic_brightness(make_device):
    dev = boot(make_device, "--log-level", "debug")
    board = dev.board()
    try:
        # Automatic by default; bright light takes the level, and with it the
        # brightness of every output, up to 10.
        start = len(dev.log())
        board.call("lux", lux=50000)
        dev.wait_for_log("Light sensor brightness: 10", timeout=20, start=start)
        dev.wait_for_log("Set brightness 10", timeout=10, start=start)
        start = len(dev.log())
        board.call("lux", lux=10)
        dev.wait_for_log("Set brightness 0", timeout=20, start=start)
    finally:
        board.close()
