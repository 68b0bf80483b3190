"""Frame animations (".anim"): a 36-byte header, the sections chunk and the frames
chunk, little-endian. Equal consecutive frames become one stored frame with a
duration; each stored frame is raw or run-length coded, whichever is shorter.
Stored frames never straddle a section's first or last frame, so every section
starts on a stored frame of its own and needs no duration override."""

import struct

from . import AssetError, rle

SIGNATURE = b"bicycle0"
HEADER = struct.Struct("<8sBBBBBHBIIIII")
RGB888, GRAY4 = 0, 1
RAW, RUN_LENGTH = 0, 1
MAX_DURATION = 255
MAX_ENCODED = 0xFFFF


def packed_length(width, height, color):
    return width * height * 3 if color == RGB888 else width * height // 2


def pack_frame(pixels, width, height, color):
    """pixels: width * height (r, g, b) tuples. RGB888 is stored blue first; Gray4
    keeps the top nibble of the grey level, the left pixel in the high nibble."""
    if color == RGB888:
        return b"".join(bytes((b, g, r)) for r, g, b in pixels)
    grey = [(r * 299 + g * 587 + b * 114 + 500) // 1000 >> 4 for r, g, b in pixels]
    return bytes((grey[i] << 4) | grey[i + 1] for i in range(0, width * height, 2))


def frame_record(encoding, duration, data, width, height, color):
    """One stored frame; refuses what the device's reader refuses."""
    if not 1 <= duration <= MAX_DURATION:
        raise AssetError(f"frame duration {duration} is outside 1..{MAX_DURATION}")
    size = packed_length(width, height, color)
    if encoding == RAW:
        if len(data) != size:
            raise AssetError(f"raw frame of {len(data)} bytes, the frame packs to {size}")
    elif encoding == RUN_LENGTH:
        rle.decode(data, 3 if color == RGB888 else 1, size)
    else:
        raise AssetError(f"unknown frame encoding {encoding}")
    if len(data) > MAX_ENCODED:
        raise AssetError(f"frame data of {len(data)} bytes does not fit a 16-bit length")
    return struct.pack("<BBH", encoding, duration, len(data)) + data


def encode(frames, width, height, color, fps, sections):
    """frames: packed display frames. sections: (name, first, last) display frames,
    in file order after "default", which is added here."""
    if fps <= 0 or fps > 255:
        raise AssetError(f"fps {fps} is outside 1..255")
    if not (0 < width <= 255 and 0 < height <= 255):
        raise AssetError(f"frame size {width}x{height} is empty or above 255")
    if color not in (RGB888, GRAY4):
        raise AssetError(f"unknown colour format {color}")
    if color == GRAY4 and width % 2:
        raise AssetError(f"Gray4 width {width} is odd")
    if not frames:
        raise AssetError("an animation needs at least one frame")
    size = packed_length(width, height, color)
    for f in frames:
        if len(f) != size:
            raise AssetError(f"a frame of {len(f)} bytes, the frame packs to {size}")
    names = set()
    cuts = {0}
    for name, first, last in sections:
        if not name or "\0" in name or name == "default" or name in names:
            raise AssetError(f"section name {name!r} is empty, reserved or repeated")
        if not 0 <= first <= last < len(frames):
            raise AssetError(f"section {name!r} {first}..{last} is outside 0..{len(frames) - 1}")
        names.add(name)
        cuts.update((first, last + 1))

    # Stored frames: runs of equal display frames, cut at section edges.
    runs = []  # (first display frame, duration)
    for i, f in enumerate(frames):
        if runs and i not in cuts and frames[runs[-1][0]] == f and runs[-1][1] < MAX_DURATION:
            runs[-1] = (runs[-1][0], runs[-1][1] + 1)
        else:
            runs.append((i, 1))

    block = 3 if color == RGB888 else 1
    records = []
    max_encoded = 0
    for first, duration in runs:
        raw = frames[first]
        coded = rle.encode(raw, block)
        if len(coded) < len(raw):
            records.append(frame_record(RUN_LENGTH, duration, coded, width, height, color))
            max_encoded = max(max_encoded, len(coded))
        else:
            records.append(frame_record(RAW, duration, raw, width, height, color))

    all_sections = [("default", 0, len(frames) - 1)] + list(sections)
    chunk_len = sum(13 + len(n.encode()) + 1 for n, _, _ in all_sections)
    frames_start = HEADER.size + chunk_len
    offset_of = {}
    offset = frames_start
    for (first, _), record in zip(runs, records):
        offset_of[first] = offset
        offset += len(record)
    sections_chunk = b"".join(
        struct.pack("<IIIB", first, last, offset_of[first], 0) + name.encode() + b"\0"
        for name, first, last in all_sections)
    frames_chunk = b"".join(records)
    header = HEADER.pack(SIGNATURE, 0, width, height, color, fps, max_encoded, 0,
                         len(sections_chunk), len(frames_chunk), len(all_sections),
                         len(records), len(frames))
    return header + sections_chunk + frames_chunk


def from_strip(png_path, width, height, color, fps, sections):
    """A PNG of frames side by side, each width x height."""
    from PIL import Image
    with Image.open(png_path) as im:
        strip = im.convert("RGB")
    if strip.height != height or strip.width % width or strip.width == 0:
        raise AssetError(f"{png_path}: {strip.size} is not a row of {width}x{height} frames")
    frames = []
    for x in range(0, strip.width, width):
        frame = strip.crop((x, 0, x + width, height))
        frames.append(pack_frame(list(frame.getdata()), width, height, color))
    return encode(frames, width, height, color, fps, sections)
