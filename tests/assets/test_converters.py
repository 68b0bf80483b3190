"""The asset writers against hand-worked bytes, and what they must refuse."""

import io
import struct
import wave

import pytest

from zasset import AssetError, anim, image, rle, sound

RED, GREEN_HALF, BLUE_CLEAR, WHITE = (255, 0, 0, 255), (0, 255, 0, 128), (0, 0, 255, 0), (255, 255, 255, 255)
PIXELS_2X2 = [RED, GREEN_HALF, BLUE_CLEAR, WHITE]


def header(code, stride):
    return bytes([0x19, code, 0, 0, 2, 0, 2, 0, stride, 0, 0, 0])


@pytest.mark.parametrize("fmt,code,stride,body", [
    ("RGB888", 0x0F, 6, "0000ff00ff00" "ff0000ffffff"),
    ("ARGB8888", 0x10, 8, "0000ffff00ff0080" "ff000000ffffffff"),
    ("XRGB8888", 0x11, 8, "0000ffff00ff00ff" "ff0000ffffffffff"),
    ("RGB565", 0x12, 4, "00f8e007" "1f00ffff"),
    ("RGB565A8", 0x14, 4, "00f8e007" "1f00ffff" "ff80" "00ff"),
    ("L8", 0x06, 2, "4c96" "1dff"),
    ("A8", 0x0E, 2, "ff80" "00ff"),
    ("A4", 0x0D, 1, "f8" "0f"),
    ("A2", 0x0C, 1, "e0" "30"),
    ("A1", 0x0B, 1, "c0" "40"),
    # Palette blue, green, red, alpha, ordered by alpha then colour; left pixel high.
    ("I2", 0x08, 1, "ff000000" "00ff0080" "0000ffff" "ffffffff" "90" "30"),
])
def test_image_golden_bytes_per_colour_format(fmt, code, stride, body):
    assert image.encode(PIXELS_2X2, 2, 2, fmt) == header(code, stride) + bytes.fromhex(body)


def test_image_refuses_what_cannot_be_shown():
    with pytest.raises(AssetError):
        image.encode([], 0, 2, "RGB888")
    with pytest.raises(AssetError):
        image.encode(PIXELS_2X2, 2, 2, "I1")  # four colours, two entries
    with pytest.raises(AssetError):
        image.encode(PIXELS_2X2[:3], 2, 2, "A8")


@pytest.mark.parametrize("pixels,role,expected", [
    ([WHITE, (0, 0, 0, 0)], "back", "A1"),
    ([(9, 9, 9, 0x44), WHITE], "back", "A4"),
    ([(9, 9, 9, 0x45), WHITE], "back", "A8"),
    ([WHITE, (10, 10, 10, 255)], "front", "L8"),
    ([WHITE, RED], "front", "I1"),
    ([WHITE, RED, GREEN_HALF], "front", "I2"),
    (PIXELS_2X2 + [(9, 9, 9, 255)], "front", "I4"),
    ([(i, 0, 0, 255) for i in range(17)], "front", "RGB888"),
    ([(i, 0, 0, 200) for i in range(17)], "front", "ARGB8888"),
])
def test_image_format_follows_role_and_content(pixels, role, expected):
    assert image.choose_format(pixels, role) == expected


def packed_rgb(*colours):
    return b"".join(bytes((b, g, r)) for r, g, b in colours)


def test_anim_golden_two_sections():
    red = (255, 0, 0)
    a = packed_rgb(red, red, red, red)
    b = packed_rgb(red, (0, 255, 0), (0, 0, 255), (255, 255, 255))
    data = anim.encode([a, a, b], 4, 1, anim.RGB888, 12, [("loop", 0, 1), ("end", 2, 2)])
    expected = (b"bicycle0" + bytes.fromhex("00 04 01 00 0c 0400 00") +
                struct.pack("<5I", 56, 24, 3, 2, 3) +
                struct.pack("<IIIB", 0, 2, 92, 0) + b"default\0" +
                struct.pack("<IIIB", 0, 1, 92, 0) + b"loop\0" +
                struct.pack("<IIIB", 2, 2, 100, 0) + b"end\0" +
                # The red frame shown twice, run-length coded (4 < 12 bytes).
                bytes.fromhex("01 02 0400 04 0000ff") +
                # Four different pixels code longer than they pack: raw.
                bytes.fromhex("00 01 0c00") + b)
    assert data == expected


def test_anim_frames_do_not_merge_across_section_edges():
    frame = bytes([0x11])
    data = anim.encode([frame] * 4, 2, 1, anim.GRAY4, 5, [("b", 2, 3)])
    file_frames, display_frames = struct.unpack_from("<II", data, 28)
    assert (file_frames, display_frames) == (2, 4)
    # Section "b" points at the second stored frame, which lasts two display frames.
    sections_len = struct.unpack_from("<I", data, 16)[0]
    second = 36 + sections_len + 5
    assert struct.unpack_from("<III", data, 36 + 21) == (2, 3, second)
    assert data[second:second + 2] == bytes([anim.RAW, 2])


def test_gray4_packs_left_pixel_high():
    grey = [(0xA0, 0xA0, 0xA0), (0x50, 0x50, 0x50)]
    assert anim.pack_frame(grey, 2, 1, anim.GRAY4) == bytes([0xA5])


FRAME_2X1 = bytes([0x12])


@pytest.mark.parametrize("kwargs,message", [
    (dict(fps=0), "fps"),
    (dict(width=0), "size"),
    (dict(height=0, frames=[b""]), "size"),
    (dict(width=3, frames=[b"\0\0"]), "odd"),
    (dict(frames=[]), "at least one"),
    (dict(frames=[b"\1\2"]), "packs to"),
    (dict(sections=[("x", 0, 1)]), "outside"),
    (dict(sections=[("x", 1, 0)]), "outside"),
    (dict(sections=[("default", 0, 0)]), "reserved"),
    (dict(sections=[("x", 0, 0), ("x", 0, 0)]), "repeated"),
])
def test_anim_refuses_what_the_device_refuses(kwargs, message):
    args = dict(frames=[FRAME_2X1], width=2, height=1, color=anim.GRAY4, fps=10, sections=[])
    args.update(kwargs)
    with pytest.raises(AssetError, match=message):
        anim.encode(**args)


@pytest.mark.parametrize("encoding,duration,data,message", [
    (anim.RUN_LENGTH, 1, bytes([0x02, 0x12]), "not 3"),  # decodes to 2 bytes of 3
    (anim.RUN_LENGTH, 1, bytes([0x04, 0x12]), "overruns"),
    (anim.RAW, 1, bytes([1, 2]), "packs to"),
    (anim.RAW, 0, bytes([1, 2, 3]), "duration"),
    (2, 1, bytes([1, 2, 3]), "encoding"),
])
def test_anim_frame_record_refuses_bad_frames(encoding, duration, data, message):
    with pytest.raises(AssetError, match=message):
        anim.frame_record(encoding, duration, data, 6, 1, anim.GRAY4)


DISTINCT = bytes(range(200))


@pytest.mark.parametrize("data,expected", [
    (b"\7" * 2, "82 07 07"),  # two equal blocks stay literal
    (b"\7" * 3, "03 07"),
    (b"\7" * 127, "7f 07"),
    (b"\7" * 128, "7f 07 81 07"),
    (DISTINCT[:127], "ff" + DISTINCT[:127].hex()),
    (DISTINCT[:128], "ff" + DISTINCT[:127].hex() + "81" + DISTINCT[127:128].hex()),
    (b"\1\1\2\2\2", "82 01 01 03 02"),
])
def test_rle_run_boundaries_single_byte_blocks(data, expected):
    coded = rle.encode(data, 1)
    assert coded == bytes.fromhex(expected)
    assert rle.decode(coded, 1, len(data)) == data


def test_rle_three_byte_blocks_compare_whole_blocks():
    # The bytes repeat with period 1 inside a block but the blocks differ.
    data = b"\1\1\1" * 3 + b"\1\1\2"
    coded = rle.encode(data, 3)
    assert coded == bytes.fromhex("03 010101 81 010102")
    assert rle.decode(coded, 3, len(data)) == data


@pytest.mark.parametrize("coded,size,message", [
    (bytes([0x05, 9]), 4, "overruns"),
    (bytes([0x03, 9]), 4, "not 4"),
    (bytes([0x83, 1, 2]), 3, "literal run past"),
    (bytes([0x03]), 3, "repeat run past"),
])
def test_rle_decode_refuses_malformed_streams(coded, size, message):
    with pytest.raises(AssetError, match=message):
        rle.decode(coded, 1, size)


def wav_bytes(channels=1, width=2, rate=44100, samples=b"\x01\x00\xff\x7f"):
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(samples)
    return out.getvalue()


def test_sound_keeps_samples_and_refuses_other_formats(tmp_path):
    good = tmp_path / "good.wav"
    good.write_bytes(wav_bytes())
    assert sound.from_wav(good) == b"\x01\x00\xff\x7f"
    for name, kwargs in (("stereo", dict(channels=2)), ("8bit", dict(width=1, samples=b"\1\2")),
                         ("rate", dict(rate=22050)), ("empty", dict(samples=b""))):
        path = tmp_path / f"{name}.wav"
        path.write_bytes(wav_bytes(**kwargs))
        with pytest.raises(AssetError):
            sound.from_wav(path)
