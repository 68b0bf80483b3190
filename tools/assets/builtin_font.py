#!/usr/bin/env python3
"""The firmware's built-in 5-pixel font (lib/ui_kit/ui_font_builtin.cpp) is drawn in
the same text source as tovi_regular_5.font, so the file and the fallback look
alike. This writes the C++ design table from that source; `--check` only reports
whether the committed table is what the source gives.
Usage: builtin_font.py [--check]"""

import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from zasset import AssetError, font  # noqa: E402

ROOT = os.path.join(HERE, "..", "..")
SOURCE = os.path.join(ROOT, "assets", "ext", "apps_assets", "shared", "fonts", "tovi_regular_5.txt")
TARGET = os.path.join(ROOT, "lib", "ui_kit", "ui_font_builtin.cpp")
TABLE = re.compile(r"(static const BuiltinDesign k_designs\[\] = \{\n)(.*?)(\n\};)", re.S)
# Glyphs the built-in font gives by code, with their fixed advances.
SPACES = {0x20: 3, 0x2009: 2, 0x200A: 1}
NAMES = {0xB0: "degree sign", 0xB7: "middle dot", 0x2013: "en dash", 0x2014: "em dash", 0x2026: "ellipsis",
         0x2039: "single left-pointing angle quotation mark",
         0x203A: "single right-pointing angle quotation mark", 0x221E: "infinity",
         0x25B6: "black right-pointing triangle"}


def design(f, glyph):
    """"first_row:row/row/..." over the rows with ink, as wide as the advance less
    one: the built-in font spaces its glyphs by one column."""
    inked = [y for y, row in enumerate(glyph.rows) if "#" in row]
    if not inked:
        if SPACES.get(glyph.code) != glyph.advance:
            raise AssetError(f"U+{glyph.code:04X}: a glyph without ink must be a space of the built-in set")
        return ""
    width = glyph.advance - 1
    if any(len(r.rstrip(".")) > width for r in glyph.rows):
        raise AssetError(f"U+{glyph.code:04X}: ink reaches past advance - 1")
    if inked[0] > 9:
        raise AssetError(f"U+{glyph.code:04X}: starts below row 9")
    rows = [(r + "." * width)[:width] for r in glyph.rows[inked[0]:inked[-1] + 1]]
    return f"{inked[0]}:" + "/".join(rows)


def literal(code):
    if code == ord("'"):
        return "'\\''"
    if code == ord("\\"):
        return "'\\\\'"
    if 0x20 <= code < 0x7F:
        return f"'{chr(code)}'"
    return f"0x{code:04X}"


def table(source_text):
    f = font.parse(source_text, SOURCE)
    if (f.ascent, f.descent) != (5, 2):
        raise AssetError("the built-in font has 5 rows above the baseline and 2 below")
    entries = []
    for code in sorted(f.glyphs):
        if code in SPACES and code != 0x20:
            design(f, f.glyphs[code])  # checks its advance; the C++ adds it by code
            continue
        entries.append((code, design(f, f.glyphs[code])))
    return entries


def render(entries):
    lines = []
    for code, d in entries:
        text = f"    {{{literal(code)}, \"{d}\"}},"
        if code in NAMES:
            text += f" // {NAMES[code]}"
        lines.append(text)
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    with open(SOURCE) as f:
        entries = table(f.read())
    with open(TARGET) as f:
        cpp = f.read()
    m = TABLE.search(cpp)
    if not m:
        print(f"{TARGET}: no design table found", file=sys.stderr)
        return 1
    if args.check:
        committed = parse_cpp_table(m.group(2))
        if committed != entries:
            print("built-in font table differs from tovi_regular_5.txt; run tools/assets/builtin_font.py",
                  file=sys.stderr)
            return 1
        return 0
    with open(TARGET, "w") as f:
        f.write(cpp[:m.start(2)] + render(entries) + cpp[m.end(2):])
    subprocess.run(["clang-format", "-i", TARGET], check=True)
    return 0


ENTRY = re.compile(r"\{\s*('(?:\\.|[^'])'|0x[0-9A-Fa-f]+)\s*,\s*\"([^\"]*)\"\s*\}")


def parse_cpp_table(text):
    """(code, design) pairs of the committed table, whatever its formatting."""
    out = []
    for lit, d in ENTRY.findall(text):
        if lit.startswith("0x"):
            code = int(lit, 16)
        else:
            inner = lit[1:-1]
            code = ord(inner[1]) if inner.startswith("\\") else ord(inner)
        out.append((code, d))
    return out


if __name__ == "__main__":
    sys.exit(main())
