"""The card tree built from assets/: every named file is there, each file reads
back as what its name says, and a second build converts nothing."""

import os
import struct
import subprocess
import sys

import pytest

from zasset import rle

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.join(ROOT, "tools", "assets", "build_card.py")


@pytest.fixture(scope="module")
def card(tmp_path_factory):
    out = tmp_path_factory.mktemp("card")
    first = subprocess.run([sys.executable, BUILD, "--out", str(out)], capture_output=True, text=True)
    assert first.returncode == 0, first.stderr
    return out, first.stdout


def card_files(out, ext):
    for base, _, names in os.walk(out):
        for n in names:
            if n.endswith(ext):
                yield os.path.join(base, n)


def test_every_named_asset_is_on_the_card(card):
    out, _ = card
    with open(os.path.join(ROOT, "tools", "assets", "card_paths.txt")) as f:
        paths = [line.strip() for line in f if line.strip() and not line.startswith("#")]
    missing = [p for p in paths if not os.path.isfile(os.path.join(out, p.lstrip("/")))]
    assert paths and not missing


def test_second_build_converts_nothing(card):
    out, first = card
    assert not first.startswith("card: 0 ")
    again = subprocess.run([sys.executable, BUILD, "--out", str(out)], capture_output=True, text=True)
    assert again.returncode == 0 and again.stdout.startswith("card: 0 files converted"), again.stdout


def test_images_have_the_size_their_names_give(card):
    out, _ = card
    checked = 0
    for path in card_files(out, ".image"):
        magic, _, _, w, h = struct.unpack_from("<BBHHH", open(path, "rb").read())
        name = os.path.basename(path)[:-len(".image")]
        assert magic == 0x19 and name.endswith(f"_{w}x{h}"), path
        checked += 1
    assert checked > 50


def test_animations_read_back_whole(card):
    """Walks each file as the device's reader would: header, sections with
    "default" first, every stored frame decoding to the packed length."""
    out, _ = card
    for path in card_files(out, ".anim"):
        data = open(path, "rb").read()
        sig, flags, w, h, colour, fps, max_enc, _, slen, flen, scount, files, display = \
            struct.unpack_from("<8sBBBBBHBIIIII", data)
        assert sig == b"bicycle0" and flags == 0 and fps > 0 and len(data) == 36 + slen + flen, path
        assert os.path.basename(path)[:-5].endswith(f"_{w}x{h}")
        assert data[36 + slen - 1] == 0
        name_end = data.index(b"\0", 36 + 13)
        assert data[36 + 13:name_end] == b"default"
        assert struct.unpack_from("<III", data, 36) == (0, display - 1, 36 + slen)
        pos, shown = 36 + slen, 0
        packed = w * h * 3 if colour == 0 else w * h // 2
        for _ in range(files):
            encoding, duration, length = struct.unpack_from("<BBH", data, pos)
            body = data[pos + 4:pos + 4 + length]
            assert duration >= 1
            if encoding == 1:
                assert length <= max_enc
                rle.decode(body, 3 if colour == 0 else 1, packed)
            else:
                assert encoding == 0 and length == packed
            pos += 4 + length
            shown += duration
        assert pos == len(data) and shown == display, path


def test_sounds_are_whole_samples(card):
    out, _ = card
    sizes = [os.path.getsize(p) for p in card_files(out, ".snd")]
    assert len(sizes) == 4 and all(s > 0 and s % 2 == 0 for s in sizes)


def test_launcher_lays_out_the_card_without_touching_device_files(card, tmp_path):
    sys.path.insert(0, os.path.join(ROOT, "tools", "launcher"))
    import launch
    out, _ = card
    ext = tmp_path / "sd" / "ext"
    written = {ext / "apps_data" / "tovi" / "state.json": b"{}",
               ext / "user_assets" / "web" / "a.snd": b"\0\0",
               ext / "apps_assets" / "tovi" / "themes" / "mine" / "theme.json": b"{\"bg_path\":\"x.png\"}"}
    for path, data in written.items():
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    stale = ext / "apps_assets" / "shared" / "sounds" / "volume_change.snd"
    stale.parent.mkdir(parents=True, exist_ok=True)
    stale.write_bytes(b"old!")
    total = sum(1 for _ in card_files(out, ""))
    assert launch.install_card(str(out), str(tmp_path)) == total
    assert stale.read_bytes() == (out / "ext" / "apps_assets" / "shared" / "sounds" / "volume_change.snd").read_bytes()
    assert all(path.read_bytes() == data for path, data in written.items())
    assert launch.install_card(str(out), str(tmp_path)) == 0


CONVERT = os.path.join(ROOT, "tools", "assets", "convert.py")


@pytest.mark.parametrize("sections,ok", [
    ('{"fps": 10, "color": "gray4", "sections": [{"name": "loop", "first": 1, "last": 1}]}', True),
    ('{"fps": 0, "color": "gray4"}', False),
    ('{"fps": 10, "color": "rgb565"}', False),
    ('{"fps": 10, "color": "gray4", "sections": [{"name": "loop", "first": 0, "last": 2}]}', False),
])
def test_convert_tool_writes_or_refuses_an_animation(tmp_path, sections, ok):
    from PIL import Image
    strip = tmp_path / "dot_2x1.png"
    Image.new("RGB", (4, 1), (255, 255, 255)).save(strip)
    (tmp_path / "dot.sections").write_text(sections)
    out = tmp_path / "dot.anim"
    result = subprocess.run([sys.executable, CONVERT, "anim", str(strip), str(tmp_path / "dot.sections"), str(out)],
                            capture_output=True, text=True)
    assert (result.returncode == 0) == ok, result.stderr
    assert out.exists() == ok
    if ok:
        assert out.read_bytes()[:8] == b"bicycle0"
    else:
        assert result.stderr.startswith("convert: ")
