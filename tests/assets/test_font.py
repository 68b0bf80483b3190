"""Our font writer against the toolkit converter's own output for the same design
(the committed fixture of ui_kit, made by tools/font_conv), decoded glyph by glyph."""

import os
import struct

import pytest

from zasset import AssetError, font

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
DESIGN = os.path.join(ROOT, "tools", "font_conv", "zt8_glyphs.txt")
FIXTURE = os.path.join(ROOT, "lib", "ui_kit", "testdata", "fonts", "zt8_1bpp.font")


def tables(data):
    out = {}
    pos = 0
    while pos < len(data):
        size, label = struct.unpack_from("<I4s", data, pos)
        assert size >= 8 and pos + size <= len(data), "table runs past the file"
        out[label.decode()] = data[pos:pos + size]
        pos += size
    return out


def bits(data, pos, count):
    v = 0
    for i in range(pos, pos + count):
        v = (v << 1) | ((data[i >> 3] >> (7 - (i & 7))) & 1)
    return v


def signed(v, count):
    return v - (1 << count) if v & (1 << (count - 1)) else v


def decode(data):
    """{code point: (advance, x, y, rows)} with empty boxes as (0, 0, ()) and rows
    trimmed to the set pixels, plus the head's metrics."""
    t = tables(data)
    head, cmap, loca, glyf = t["head"], t["cmap"], t["loca"], t["glyf"]
    ascent, descent = struct.unpack_from("<Hh", head, 0x10)
    loca_format, _, adv_format, bpp, xy, wh, adv_bits, compression = head[0x22:0x2A]
    assert (bpp, compression, adv_format) == (1, 0, 0)
    gids = {}
    for i in range(struct.unpack_from("<I", cmap, 8)[0]):
        offset, start, span, gid0, entries, kind = struct.unpack_from("<IIHHHB", cmap, 12 + 16 * i)
        if kind == 2:
            gids.update({start + k: gid0 + k for k in range(span)})
        else:
            assert kind == 3
            deltas = struct.unpack_from(f"<{entries}H", cmap, offset)
            gids.update({start + d: gid0 + k for k, d in enumerate(deltas)})
    count = struct.unpack_from("<I", loca, 8)[0]
    offsets = struct.unpack_from(f"<{count}{'I' if loca_format else 'H'}", loca, 12)
    glyphs = {}
    for code, gid in gids.items():
        g = glyf[offsets[gid]:]
        p = 0
        advance = bits(g, p, adv_bits); p += adv_bits
        x = signed(bits(g, p, xy), xy); p += xy
        y = signed(bits(g, p, xy), xy); p += xy
        w = bits(g, p, wh); p += wh
        h = bits(g, p, wh); p += wh
        rows = [[bits(g, p + r * w + c, 1) for c in range(w)] for r in range(h)]
        if not any(map(any, rows)):
            glyphs[code] = (advance, 0, 0, ())
            continue
        # Trim to the set pixels so that a box with empty margins compares equal.
        cols = [c for c in range(w) if any(row[c] for row in rows)]
        lines = [r for r in range(h) if any(rows[r])]
        trimmed = tuple(tuple(rows[r][cols[0]:cols[-1] + 1]) for r in range(lines[0], lines[-1] + 1))
        glyphs[code] = (advance, x + cols[0], y + (h - 1 - lines[-1]), trimmed)
    return (ascent, descent), glyphs


def test_writer_matches_the_toolkit_converter_for_the_same_design():
    with open(DESIGN) as f:
        text = f.read()
    # Half pixels only exist at higher bit depths; compare the glyphs without them.
    design = font.parse(text.replace("+", "."), DESIGN)
    ours_metrics, ours = decode(font.encode(design))
    with open(FIXTURE, "rb") as f:
        theirs_metrics, theirs = decode(f.read())
    assert ours_metrics == theirs_metrics
    assert set(ours) == set(theirs)
    half = {code for code in ours if any("+" in r for r in _raw_rows(text, code))}
    assert len(set(ours) - half) >= 8
    for code in sorted(set(ours) - half):
        assert ours[code] == theirs[code], f"U+{code:04X}"


def _raw_rows(text, code):
    rows, inside = [], False
    for line in text.splitlines():
        if line.startswith("glyph"):
            inside = int(line.split()[1], 0) == code
        elif inside and line and not line.startswith("# "):
            rows.append(line)
    return rows


def test_many_glyphs_use_long_offsets_and_two_byte_ids():
    glyphs = "".join(f"glyph {0x100 + i} 4\n" + "####\n" * 8 for i in range(300))
    data = font.encode(font.parse("font big size 8 ascent 7 descent 1\n" + glyphs))
    head = tables(data)["head"]
    assert head[0x23] == 1  # glyph ids above 255
    _, decoded = decode(data)
    assert len(decoded) == 300 and decoded[0x100 + 299][3] == ((1,) * 4,) * 8


@pytest.mark.parametrize("far", [0xFFFD, 0xFFFE, 0xFFFF, 0x10000])
def test_sparse_code_points_stay_within_a_16_bit_range(far):
    codes = [0x41, 0x43, 0x41 + far]
    glyphs = "".join(f"glyph {c} 2\n#\n" for c in codes)
    data = font.encode(font.parse("font f size 1 ascent 1 descent 0\n" + glyphs))
    cmap = tables(data)["cmap"]
    for i in range(struct.unpack_from("<I", cmap, 8)[0]):
        _, start, span, _, entries, _ = struct.unpack_from("<IIHHHB", cmap, 12 + 16 * i)
        last = struct.unpack_from("<H", cmap, struct.unpack_from("<I", cmap, 12 + 16 * i)[0] + 2 * (entries - 1))[0]
        assert last < span
    assert sorted(decode(data)[1]) == codes


@pytest.mark.parametrize("source,message", [
    ("glyph 0x41 3\n#\n", "after 'font'"),
    ("font f size 3 ascent 2 descent 0\nglyph 0x41 3\n#\n#\n#\n", "ascent"),
    ("font f size 2 ascent 2 descent 0\nglyph 0x41 3\n#\n", "1 rows"),
    ("font f size 1 ascent 1 descent 0\nglyph 0x41 3\n#+\n", "only"),
    ("font f size 1 ascent 1 descent 0\nglyph 0x41 3\n#\nglyph 0x41 3\n#\n", "twice"),
    ("font f size 1 ascent 1 descent 0\nglyph 0x41 0\n#\n", "advance"),
    ("font f size 1 ascent 1 descent 0\n", "no glyphs"),
])
def test_source_errors(source, message):
    with pytest.raises(AssetError, match=message):
        font.parse(source)


def test_source_round_trips_through_its_text_form():
    text = "font f size 3 ascent 2 descent 1\nglyph 0x41 4\n.#.\n#.#\n...\nglyph 0x20 2\n...\n...\n...\n"
    parsed = font.parse(text)
    again = font.parse(font.format_source(parsed))
    assert font.encode(again) == font.encode(parsed)


def test_built_in_font_table_is_made_from_the_regular_5_source():
    import subprocess
    import sys
    tool = os.path.join(ROOT, "tools", "assets", "builtin_font.py")
    result = subprocess.run([sys.executable, tool, "--check"], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("rows,advance,message", [
    (["##...", ".....", ".....", ".....", ".....", ".....", "....."], 2, "past advance"),
    (["."] * 7, 4, "without ink"),
])
def test_built_in_font_refuses_what_it_cannot_draw(rows, advance, message):
    import builtin_font
    source = "font t size 7 ascent 5 descent 2\nglyph 0x41 %d\n%s\n" % (advance, "\n".join(rows))
    with pytest.raises(AssetError, match=message):
        builtin_font.table(source)


def test_writer_matches_the_toolkit_converter_on_one_of_our_fonts():
    """data/crosscheck.txt is a snapshot of one of our fonts; the .font beside it is
    that snapshot as a TrueType outline converted by the toolkit's own converter
    (tools/assets/font_crosscheck.sh)."""
    data = os.path.join(os.path.dirname(__file__), "data")
    with open(os.path.join(data, "crosscheck.txt")) as f:
        design = font.parse(f.read())
    ours_metrics, ours = decode(font.encode(design))
    with open(os.path.join(data, "crosscheck_lv_font_conv.font"), "rb") as f:
        theirs_metrics, theirs = decode(f.read())
    assert ours_metrics == theirs_metrics
    assert sorted(ours) == sorted(theirs) and len(ours) > 95
    differing = [f"U+{c:04X}" for c in sorted(ours) if ours[c] != theirs[c]]
    assert not differing
