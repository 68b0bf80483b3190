"""The displays seen from outside: a PNG shown with the shell's `display show` and
read back from the simulated back panel and front driver chain over the board
socket, the brightness the command sets on both, and what the command says on bad
input."""

import base64
import math
import os
import struct
import zlib

from conftest import wait_for
from test_shell import boot, connect

WIDTH, HEIGHT = 160, 80


def boot_with_gui(make_device):
    # The GUI comes up after both display services, a little after start-up.
    dev = boot(make_device)
    dev.wait_for_log("Gui service started")
    return dev


def png(pixels, width, height, color_type):
    """An 8-bit PNG of `pixels` (rows of bytes): color type 0 gray, 2 RGB."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\x00" + bytes(row) for row in pixels)
    header = struct.pack(">IIBBBBB", width, height, 8, color_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw))
            + chunk(b"IEND", b""))


def gray_png(pixels, width, height):
    return png(pixels, width, height, 0)


def checkerboard():
    # Levels in the middle of each 4-bit band, so the panel's value is exact; squares
    # of odd width, so neighbours in one packed byte differ and a nibble swap shows.
    return [[16 * ((x // 5 + y // 10) % 16) + 8 for x in range(WIDTH)] for y in range(HEIGHT)]


def panel_values(board):
    reply = board.call("back_display")
    values = reply["values"]
    return reply, [[int(values[y * WIDTH + x], 16) for x in range(WIDTH)] for y in range(HEIGHT)]


def test_display_show_back_puts_the_png_on_the_panel_until_ctrl_c(make_device):
    dev = boot_with_gui(make_device)
    picture = checkerboard()
    path = os.path.join(dev.state_dir, "sd", "ext", "pictures", "board.png")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(gray_png(picture, WIDTH, HEIGHT))
    expected = [[value >> 4 for value in row] for row in picture]
    board = dev.board()
    try:
        reply, _ = panel_values(board)
        assert reply["asleep"] is False
        term, _ = connect(dev)
        term.send("display show back /ext/pictures/board.png\r\n")
        term.read_until("Press CTRL+C to stop")
        # Shown at the next render and sent at the next frame-sync edge.
        assert wait_for(lambda: panel_values(board)[1] == expected, timeout=10)
        png = base64.b64decode(board.call("back_display", format="png")["png"])
        assert png.startswith(b"\x89PNG")

        term.send(b"\x03")
        term.read_until(b">: ")
        assert wait_for(lambda: not any(any(row) for row in panel_values(board)[1]), timeout=10)
        term.close()
    finally:
        board.close()


def test_display_reports_bad_input(make_device):
    dev = boot_with_gui(make_device)
    term, _ = connect(dev)
    cases = [
        ("display show back /ext/none.png", "Error! File not found '/ext/none.png'"),
        ("display show side /ext/none.png", "Usage: display <action> <action_args>"),
        ("display", "\tshow <front|back> <path_file> - show image from path_file"),
        ("display blink", "\tbrightness <0-100|auto> - set display brightness value or 'auto'"),
    ]
    for command, expected in cases:
        term.send(command + "\r\n")
        output = term.read_until(b">: ").decode()
        assert expected in output, (command, output)
    # A file that is not an image is refused and nothing is left on the display.
    path = os.path.join(dev.state_dir, "sd", "ext", "not_an_image.png")
    with open(path, "wb") as f:
        f.write(b"plain text")
    term.send("display show back /ext/not_an_image.png\r\n")
    output = term.read_until(b">: ").decode()
    assert "Error! Unable to set '/ext/not_an_image.png' as image source" in output
    term.close()


FRONT_WIDTH, FRONT_HEIGHT = 72, 16


def front_gamma(value, percent):
    # The driver's curve, written apart from it: 16-bit light for an 8-bit level.
    scale = percent * 65535 // 100
    return 0 if value == 0 else int(scale * math.pow(value / 255.0, 1 / 0.35))


def test_display_shows_a_png_on_the_front_chain_at_the_brightness_set(make_device):
    dev = boot_with_gui(make_device)
    # Every channel differs from its neighbours, so a swapped colour or slot shows.
    rgb = [[((x * 3 + y * 17 + c * 85) * 7) % 256 for x in range(FRONT_WIDTH) for c in range(3)]
           for y in range(FRONT_HEIGHT)]
    path = os.path.join(dev.state_dir, "sd", "ext", "pictures", "front.png")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(png(rgb, FRONT_WIDTH, FRONT_HEIGHT, 2))
    board = dev.board()
    term, _ = connect(dev)
    try:
        # Manual 55 % is 43 % on the front matrix and contrast 17 on the back panel.
        # Brightness control comes up once the status lights have.
        assert wait_for(lambda: term.run("display brightness 55") == "", timeout=10)
        assert wait_for(lambda: board.call("back_display")["contrast"] == 17, timeout=10)
        # The chain shows blue, green, red per pixel.
        expected = [front_gamma(row[x * 3 + c], 43) for row in rgb for x in range(FRONT_WIDTH) for c in (2, 1, 0)]
        term.send("display show front /ext/pictures/front.png\r\n")
        term.read_until("Press CTRL+C to stop")
        assert wait_for(lambda: board.call("front_picture")["values"] == expected, timeout=10)
        term.send(b"\x03")
        term.read_until(b">: ")
        assert "Error! Unable to parse '55x' as brightness value" in term.run("display brightness 55x")
    finally:
        term.close()
        board.close()

