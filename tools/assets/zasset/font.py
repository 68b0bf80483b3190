"""Bitmap fonts: our pixel-font text sources and the toolkit's binary font format
(tables head, cmap, loca and glyf, each led by its size and four-letter label,
little-endian; glyph records are bit streams, most significant bit first), 1 bit
per pixel, uncompressed.

Text source: a line "font <name> size <rows> ascent <a> descent <d>", then per glyph
"glyph <code point> <advance>" followed by <rows> rows from the top, '#' a pixel
and '.' none. Lines starting with "# " (hash, space) are comments."""

import struct

from . import AssetError


class Glyph:
    def __init__(self, code, advance, rows):
        self.code = code
        self.advance = advance
        self.rows = rows  # list of strings of '#' and '.'

    def pixels(self):
        return {(x, y) for y, row in enumerate(self.rows) for x, c in enumerate(row) if c == "#"}


class Font:
    def __init__(self, name, size, ascent, descent, glyphs):
        self.name = name
        self.size = size
        self.ascent = ascent
        self.descent = descent
        self.glyphs = glyphs  # code point -> Glyph


def parse(text, origin="<font>"):
    font = None
    glyph = None
    for number, line in enumerate(text.splitlines(), 1):
        where = f"{origin}:{number}"
        if line.startswith("# ") or line.strip() == "":
            continue
        words = line.split()
        if words[0] == "font":
            if len(words) != 8 or words[2::2] != ["size", "ascent", "descent"]:
                raise AssetError(f"{where}: expected 'font <name> size N ascent A descent D'")
            size, ascent, descent = (int(w) for w in words[3::2])
            if size != ascent + descent or ascent <= 0 or descent < 0:
                raise AssetError(f"{where}: size must be ascent + descent")
            font = Font(words[1], size, ascent, descent, {})
        elif words[0] == "glyph":
            if font is None or len(words) != 3:
                raise AssetError(f"{where}: expected 'glyph <code point> <advance>' after 'font'")
            code, advance = int(words[1], 0), int(words[2])
            if code in font.glyphs:
                raise AssetError(f"{where}: U+{code:04X} drawn twice")
            if advance <= 0:
                raise AssetError(f"{where}: advance must be positive")
            glyph = Glyph(code, advance, [])
            font.glyphs[code] = glyph
        else:
            if glyph is None or len(glyph.rows) >= font.size:
                raise AssetError(f"{where}: a row outside a glyph")
            if set(line) - {"#", "."}:
                raise AssetError(f"{where}: rows hold only '#' and '.'")
            glyph.rows.append(line)
    if font is None or not font.glyphs:
        raise AssetError(f"{origin}: no font or no glyphs")
    for g in font.glyphs.values():
        if len(g.rows) != font.size:
            raise AssetError(f"{origin}: U+{g.code:04X} has {len(g.rows)} rows, not {font.size}")
    return font


def format_source(font):
    lines = [f"font {font.name} size {font.size} ascent {font.ascent} descent {font.descent}"]
    for code in sorted(font.glyphs):
        g = font.glyphs[code]
        width = max([len(r.rstrip(".")) for r in g.rows] + [1])
        lines += ["", f"glyph 0x{code:04X} {g.advance}"]
        lines += [(r + "." * width)[:width] for r in g.rows]
    return "\n".join(lines) + "\n"


class _Bits:
    def __init__(self):
        self.bits = []

    def put(self, value, count):
        self.bits += [(value >> (count - 1 - i)) & 1 for i in range(count)]

    def bytes(self):
        padded = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(int("".join(map(str, padded[i:i + 8])), 2) for i in range(0, len(padded), 8))


def _unsigned_bits(values):
    return max([1] + [v.bit_length() for v in values])


def _signed_bits(values):
    bits = 1
    while any(not -(1 << (bits - 1)) <= v < (1 << (bits - 1)) for v in values):
        bits += 1
    return bits


def _table(label, body):
    body += b"\0" * (-(len(body) + 8) % 4)
    return struct.pack("<I", len(body) + 8) + label + body


def glyph_box(font, glyph):
    """(x, y, w, h, rows of 0/1): the box of the set pixels, y of its bottom row
    above the baseline."""
    pixels = glyph.pixels()
    if not pixels:
        return 0, 0, 0, 0, []
    x0 = min(x for x, _ in pixels)
    x1 = max(x for x, _ in pixels)
    y0 = min(y for _, y in pixels)
    y1 = max(y for _, y in pixels)
    bitmap = [[int((x, y) in pixels) for x in range(x0, x1 + 1)] for y in range(y0, y1 + 1)]
    return x0, font.ascent - 1 - y1, x1 - x0 + 1, y1 - y0 + 1, bitmap


def _cmap(codes):
    """Runs of four or more consecutive code points get a table without data; the
    rest are gathered into sparse tables of 16-bit deltas (a table's range length
    is 16-bit too, so a sparse table spans fewer than 65535 code points). Glyph ids follow the
    sorted code points from 1."""
    groups = []  # (kind, first index, last index)
    i = 0
    while i < len(codes):
        j = i
        while j + 1 < len(codes) and codes[j + 1] == codes[j] + 1:
            j += 1
        if j - i + 1 >= 4:
            groups.append(["run", i, j])
        elif groups and groups[-1][0] == "sparse" and codes[j] - codes[groups[-1][1]] < 0xFFFF:
            groups[-1][2] = j
        else:
            groups.append(["sparse", i, j])
        i = j + 1
    headers = b""
    data = b""
    data_start = 12 + 16 * len(groups)
    for kind, first, last in groups:
        start = codes[first]
        span = codes[last] - start + 1
        if kind == "run":
            headers += struct.pack("<IIHHHBB", 0, start, span, first + 1, 0, 2, 0)
        else:
            offset = data_start + len(data)
            entries = last - first + 1
            headers += struct.pack("<IIHHHBB", offset, start, span, first + 1, entries, 3, 0)
            data += struct.pack(f"<{entries}H", *(c - start for c in codes[first:last + 1]))
            data += b"\0" * (-len(data) % 4)
    return _table(b"cmap", struct.pack("<I", len(groups)) + headers + data)


def encode(font):
    codes = sorted(font.glyphs)
    if len(codes) > 0xFFFE:
        raise AssetError("too many glyphs")
    boxes = [glyph_box(font, font.glyphs[c]) for c in codes]
    advances = [font.glyphs[c].advance for c in codes]
    xy_bits = _signed_bits([b[0] for b in boxes] + [b[1] for b in boxes])
    wh_bits = _unsigned_bits([b[2] for b in boxes] + [b[3] for b in boxes])
    adv_bits = _unsigned_bits(advances)

    records = []
    for advance, (x, y, w, h, bitmap) in zip(advances, boxes):
        bits = _Bits()
        bits.put(advance, adv_bits)
        bits.put(x & ((1 << xy_bits) - 1), xy_bits)
        bits.put(y & ((1 << xy_bits) - 1), xy_bits)
        bits.put(w, wh_bits)
        bits.put(h, wh_bits)
        for row in bitmap:
            for v in row:
                bits.put(v, 1)
        records.append(bits.bytes())
    offsets = [8]  # glyph 0 stands for a missing glyph and is empty
    position = 8
    for r in records:
        offsets.append(position)
        position += len(r)
    long_offsets = position > 0xFFFF
    glyf = _table(b"glyf", b"".join(records))
    loca = _table(b"loca", struct.pack("<I", len(offsets)) +
                  struct.pack(f"<{len(offsets)}{'I' if long_offsets else 'H'}", *offsets))

    bottoms = [b[1] for b in boxes if b[3]]
    tops = [b[1] + b[3] for b in boxes if b[3]]
    head = struct.pack("<IHHHhHhHhhHHBBBBBBBBBBhH",
                       1, 3, font.size, font.ascent, -font.descent, font.ascent, -font.descent, 0,
                       min(bottoms, default=0), max(tops, default=0), 0, 16,
                       1 if long_offsets else 0, 0 if len(offsets) < 256 else 1, 0, 1,
                       xy_bits, wh_bits, adv_bits, 0, 0, 0, 0, 0)
    return _table(b"head", head) + _cmap(codes) + loca + glyf
