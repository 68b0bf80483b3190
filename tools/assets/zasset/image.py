"""Still images (".image"): a 12-byte header (magic 0x19, colour format, flags,
width, height, stride, reserved; little-endian) and uncompressed rows. Direct
colours are stored blue first; palettes are blue, green, red, alpha; sub-byte
pixels are packed with the left pixel in the high bits."""

import struct

from . import AssetError

MAGIC = 0x19

# Colour format codes and bits per pixel.
FORMATS = {
    "L8": (0x06, 8),
    "I1": (0x07, 1), "I2": (0x08, 2), "I4": (0x09, 4), "I8": (0x0A, 8),
    "A1": (0x0B, 1), "A2": (0x0C, 2), "A4": (0x0D, 4), "A8": (0x0E, 8),
    "RGB888": (0x0F, 24), "ARGB8888": (0x10, 32), "XRGB8888": (0x11, 32),
    "RGB565": (0x12, 16), "RGB565A8": (0x14, 16),
}


def _pack_bits(values, bpp):
    out = bytearray((len(values) * bpp + 7) // 8)
    for x, v in enumerate(values):
        bit = x * bpp
        out[bit >> 3] |= v << (8 - bpp - (bit & 7))
    return bytes(out)


def _rgb565(r, g, b):
    return struct.pack("<H", ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3))


def encode(pixels, width, height, fmt):
    """pixels: width * height (r, g, b, a) tuples, rows top first."""
    if fmt not in FORMATS:
        raise AssetError(f"unknown colour format {fmt}")
    if not (0 < width <= 0xFFFF and 0 < height <= 0xFFFF):
        raise AssetError(f"image size {width}x{height} is empty or too large")
    if len(pixels) != width * height:
        raise AssetError("pixel count does not match the size")
    code, bpp = FORMATS[fmt]
    stride = (width * bpp + 7) // 8
    if stride > 0xFFFF:
        raise AssetError(f"a row of {stride} bytes does not fit the 16-bit stride")
    rows = [pixels[y * width:(y + 1) * width] for y in range(height)]
    body = bytearray()
    if fmt.startswith("I"):
        colours = sorted(set(pixels), key=lambda p: (p[3], p[0], p[1], p[2]))
        entries = 1 << bpp
        if len(colours) > entries:
            raise AssetError(f"{len(colours)} colours do not fit {fmt}")
        index = {c: i for i, c in enumerate(colours)}
        for i in range(entries):
            r, g, b, a = colours[i] if i < len(colours) else (0, 0, 0, 0)
            body += bytes((b, g, r, a))
        for row in rows:
            body += _pack_bits([index[p] for p in row], bpp)
    elif fmt in ("A1", "A2", "A4", "A8"):
        for row in rows:
            body += _pack_bits([p[3] >> (8 - bpp) for p in row], bpp)
    elif fmt == "L8":
        for row in rows:
            body += bytes((r * 299 + g * 587 + b * 114 + 500) // 1000 for r, g, b, _ in row)
    elif fmt == "RGB888":
        for row in rows:
            body += b"".join(bytes((b, g, r)) for r, g, b, _ in row)
    elif fmt in ("ARGB8888", "XRGB8888"):
        opaque = fmt == "XRGB8888"
        for row in rows:
            body += b"".join(bytes((b, g, r, 0xFF if opaque else a)) for r, g, b, a in row)
    else:
        for row in rows:
            body += b"".join(_rgb565(r, g, b) for r, g, b, _ in row)
        if fmt == "RGB565A8":
            # The alpha plane follows the colour rows, one byte per pixel.
            for row in rows:
                body += bytes(p[3] for p in row)
    header = struct.pack("<BBHHHHH", MAGIC, code, 0, width, height, stride, 0)
    return header + bytes(body)


def choose_format(pixels, role):
    """Back icons keep only coverage, so the inverted style can recolour them. Front
    art keeps its colours: grey opaque art as L8, few colours through a palette
    (smaller, and the palette carries any transparency), else RGB888, or ARGB8888
    when it has transparency."""
    if role == "back":
        levels = {p[3] for p in pixels}
        if levels <= {0, 255}:
            return "A1"
        return "A4" if all(a % 17 == 0 for a in levels) else "A8"
    opaque = all(p[3] == 255 for p in pixels)
    if opaque and all(p[0] == p[1] == p[2] for p in pixels):
        return "L8"
    colours = len(set(pixels))
    for fmt, entries in (("I1", 2), ("I2", 4), ("I4", 16)):
        if colours <= entries:
            return fmt
    return "RGB888" if opaque else "ARGB8888"


def from_png(path, role="front", fmt=None):
    from PIL import Image
    with Image.open(path) as im:
        rgba = im.convert("RGBA")
        pixels = list(rgba.getdata())
        width, height = rgba.size
    return encode(pixels, width, height, fmt or choose_format(pixels, role))
