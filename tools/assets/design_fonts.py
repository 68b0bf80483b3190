#!/usr/bin/env python3
"""Our pixel-font family, drawn here as a 3 x 5 design (6 rows with the descender)
and grown into nine of the text sources of assets/.../fonts (tovi_regular_5 is
drawn by hand in its own source, which also makes the built-in font): wider and taller cuts
are made by splitting the middle column and the rows between strokes, bold by
doubling every stroke to the right, Latin-1 letters by composing marks over the
base letters. Run it again after changing the design; the sources it writes are
committed and are what the build converts."""

import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from zasset import font as fontlib  # noqa: E402

# Rows top to bottom: five above the baseline, one below. '#' ink.
BASE = {
    " ": "... ... ... ... ... ...", "!": ".#. .#. .#. ... .#. ...", '"': "#.# #.# ... ... ... ...",
    "#": "#.# ### #.# ### #.# ...", "$": ".## ##. .#. .## ##. ...", "%": "#.. ..# .#. #.. ..# ...",
    "&": ".#. #.# .#. #.# .## ...", "'": ".#. .#. ... ... ... ...", "(": "..# .#. .#. .#. ..# ...",
    ")": "#.. .#. .#. .#. #.. ...", "*": "... #.# .#. #.# ... ...", "+": "... .#. ### .#. ... ...",
    ",": "... ... ... .#. .#. #..", "-": "... ... ### ... ... ...", ".": "... ... ... ... .#. ...",
    "/": "..# ..# .#. #.. #.. ...", "0": "### #.# #.# #.# ### ...", "1": ".#. ##. .#. .#. ### ...",
    "2": "##. ..# .#. #.. ### ...", "3": "##. ..# .#. ..# ##. ...", "4": "#.# #.# ### ..# ..# ...",
    "5": "### #.. ##. ..# ##. ...", "6": ".## #.. ### #.# ### ...", "7": "### ..# .#. .#. .#. ...",
    "8": "### #.# ### #.# ### ...", "9": "### #.# ### ..# ##. ...", ":": "... .#. ... .#. ... ...",
    ";": "... .#. ... .#. .#. #..", "<": "..# .#. #.. .#. ..# ...", "=": "... ### ... ### ... ...",
    ">": "#.. .#. ..# .#. #.. ...", "?": "##. ..# .#. ... .#. ...", "@": "### #.# #.# #.. .## ...",
    "A": ".#. #.# ### #.# #.# ...", "B": "##. #.# ##. #.# ##. ...", "C": ".## #.. #.. #.. .## ...",
    "D": "##. #.# #.# #.# ##. ...", "E": "### #.. ##. #.. ### ...", "F": "### #.. ##. #.. #.. ...",
    "G": ".## #.. #.# #.# .## ...", "H": "#.# #.# ### #.# #.# ...", "I": "### .#. .#. .#. ### ...",
    "J": "..# ..# ..# #.# .#. ...", "K": "#.# #.# ##. #.# #.# ...", "L": "#.. #.. #.. #.. ### ...",
    "M": "#.# ### ### #.# #.# ...", "N": "##. #.# #.# #.# #.# ...", "O": ".#. #.# #.# #.# .#. ...",
    "P": "##. #.# ##. #.. #.. ...", "Q": ".#. #.# #.# #.# .#. ..#", "R": "##. #.# ##. #.# #.# ...",
    "S": ".## #.. .#. ..# ##. ...", "T": "### .#. .#. .#. .#. ...", "U": "#.# #.# #.# #.# ### ...",
    "V": "#.# #.# #.# #.# .#. ...", "W": "#.# #.# ### ### #.# ...", "X": "#.# #.# .#. #.# #.# ...",
    "Y": "#.# #.# .#. .#. .#. ...", "Z": "### ..# .#. #.. ### ...", "[": "##. #.. #.. #.. ##. ...",
    "\\": "#.. #.. .#. ..# ..# ...", "]": ".## ..# ..# ..# .## ...", "^": ".#. #.# ... ... ... ...",
    "_": "... ... ... ... ... ###", "`": "#.. .#. ... ... ... ...", "a": "... .## #.# #.# .## ...",
    "b": "#.. ##. #.# #.# ##. ...", "c": "... .## #.. #.. .## ...", "d": "..# .## #.# #.# .## ...",
    "e": "... .#. ### #.. .## ...", "f": "..# .#. ### .#. .#. ...", "g": "... .## #.# .## ..# ##.",
    "h": "#.. ##. #.# #.# #.# ...", "i": ".#. ... .#. .#. .#. ...", "j": "..# ... ..# ..# ..# ##.",
    "k": "#.. #.# ##. #.# #.# ...", "l": "##. .#. .#. .#. .## ...", "m": "... ##. ### #.# #.# ...",
    "n": "... ##. #.# #.# #.# ...", "o": "... .#. #.# #.# .#. ...", "p": "... ##. #.# #.# ##. #..",
    "q": "... .## #.# #.# .## ..#", "r": "... #.# ##. #.. #.. ...", "s": "... .## ##. ..# ##. ...",
    "t": ".#. ### .#. .#. ..# ...", "u": "... #.# #.# #.# .## ...", "v": "... #.# #.# #.# .#. ...",
    "w": "... #.# #.# ### #.# ...", "x": "... #.# .#. .#. #.# ...", "y": "... #.# #.# .## ..# ##.",
    "z": "... ### ..# #.. ### ...", "{": "..# .#. ##. .#. ..# ...", "|": ".#. .#. .#. .#. .#. .#.",
    "}": "#.. .#. .## .#. #.. ...", "~": "... ##. ..# ... ... ...",
    "\u25b6": "#.. ##. ### ##. #.. ...", "\u2039": "... ..# .#. ..# ... ...", "\u203a": "... #.. .#. #.. ... ...",
    "\u221e": "... ... #.# .#. #.# ...", "\u200a": ". . . . . .",
}
# Marks drawn over a letter for Latin-1, two rows each.
MARKS = {"grave": ["#..", ".#."], "acute": ["..#", ".#."], "circ": [".#.", "#.#"],
         "tilde": ["##.", "..#"], "diaer": ["#.#", "..."], "ring": [".#.", ".#."]}
LATIN1_COMPOSED = {
    0xC0: ("A", "grave"), 0xC1: ("A", "acute"), 0xC2: ("A", "circ"), 0xC3: ("A", "tilde"),
    0xC4: ("A", "diaer"), 0xC5: ("A", "ring"), 0xC8: ("E", "grave"), 0xC9: ("E", "acute"),
    0xCA: ("E", "circ"), 0xCB: ("E", "diaer"), 0xCC: ("I", "grave"), 0xCD: ("I", "acute"),
    0xCE: ("I", "circ"), 0xCF: ("I", "diaer"), 0xD1: ("N", "tilde"), 0xD2: ("O", "grave"),
    0xD3: ("O", "acute"), 0xD4: ("O", "circ"), 0xD5: ("O", "tilde"), 0xD6: ("O", "diaer"),
    0xD9: ("U", "grave"), 0xDA: ("U", "acute"), 0xDB: ("U", "circ"), 0xDC: ("U", "diaer"),
    0xDD: ("Y", "acute"), 0xE0: ("a", "grave"), 0xE1: ("a", "acute"), 0xE2: ("a", "circ"),
    0xE3: ("a", "tilde"), 0xE4: ("a", "diaer"), 0xE5: ("a", "ring"), 0xE8: ("e", "grave"),
    0xE9: ("e", "acute"), 0xEA: ("e", "circ"), 0xEB: ("e", "diaer"), 0xEC: ("i", "grave"),
    0xED: ("i", "acute"), 0xEE: ("i", "circ"), 0xEF: ("i", "diaer"), 0xF1: ("n", "tilde"),
    0xF2: ("o", "grave"), 0xF3: ("o", "acute"), 0xF4: ("o", "circ"), 0xF5: ("o", "tilde"),
    0xF6: ("o", "diaer"), 0xF9: ("u", "grave"), 0xFA: ("u", "acute"), 0xFB: ("u", "circ"),
    0xFC: ("u", "diaer"), 0xFD: ("y", "acute"), 0xFF: ("y", "diaer"),
}
# Latin-1 signs drawn directly (3 x 6 like the base).
LATIN1_SIGNS = {
    0xA0: "... ... ... ... ... ...", 0xA1: ".#. ... .#. .#. .#. ...", 0xA2: ".#. .## #.. .## .#. ...",
    0xA3: ".## .#. ##. .#. ### ...", 0xA4: "#.# .#. #.# .#. #.# ...", 0xA5: "#.# .#. ### .#. .#. ...",
    0xA6: ".#. .#. ... .#. .#. ...", 0xA7: ".## ##. #.# .## ##. ...", 0xA8: "#.# ... ... ... ... ...",
    0xA9: "### #.# #.# ### ... ...", 0xAA: ".## #.# ### ... ... ...", 0xAB: "... #.# ##. #.# ... ...",
    0xAC: "... ### ..# ... ... ...", 0xAD: "... ... ##. ... ... ...", 0xAE: "##. ##. #.# ... ... ...",
    0xAF: "### ... ... ... ... ...", 0xB0: ".#. #.# .#. ... ... ...", 0xB1: ".#. ### .#. ### ... ...",
    0xB2: "##. .#. ### ... ... ...", 0xB3: "##. .#. ##. ... ... ...", 0xB4: "..# .#. ... ... ... ...",
    0xB5: "... #.# #.# #.# ##. #..", 0xB6: "### ### .## .## .## ...", 0xB7: "... ... .#. ... ... ...",
    0xB8: "... ... ... ... .#. ##.", 0xB9: ".#. ##. .#. ... ... ...", 0xBA: ".#. #.# .#. ... ... ...",
    0xBB: "... #.# .## #.# ... ...", 0xBC: "#.. #.. ..# .## ..# ...", 0xBD: "#.. #.. .## ..# .## ...",
    0xBE: "##. ##. ..# .## ..# ...", 0xBF: ".#. ... .#. #.. .## ...", 0xC6: ".## ##. ### ##. ### ...",
    0xC7: ".## #.. #.. .## .#. ##.", 0xD0: "##. #.# ### #.# ##. ...", 0xD7: "... #.# .#. #.# ... ...",
    0xD8: ".## #.# ### #.# ##. ...", 0xDE: "#.. ##. #.# ##. #.. ...", 0xDF: "##. #.# ##. #.# ##. #..",
    0xE6: "... .## ### ##. .## ...", 0xE7: "... .## #.. .## .#. ##.", 0xF0: ".## .#. .## #.# .#. ...",
    0xF7: "... .#. ### .#. ... ...", 0xF8: "... .## ### #.# ##. ...", 0xFE: "#.. ##. #.# ##. #.. #..",
}


def rows_of(spec):
    return spec.split(" ")


def base_glyphs():
    return {ord(ch): rows_of(spec) for ch, spec in BASE.items()}


def widen(rows):
    """3 -> 5 columns: the middle column becomes three; its outer two copies keep a
    pixel only where the stroke runs on to a side."""
    out = []
    for r in rows:
        if len(r) < 3:
            out.append(r)
            continue
        left, mid, right = r[0], r[1], r[2]
        out.append(left + (mid if left == "#" and mid == "#" else ".") + mid +
                   (mid if right == "#" and mid == "#" else ".") + right)
    return out


def stretch(rows, pattern):
    """Rows picked by index: pattern lists, for each output row, its source row."""
    return [rows[i] for i in pattern]


def bold(rows):
    width = max(len(r) for r in rows) + 1
    out = []
    for r in rows:
        r = r.ljust(width, ".")
        out.append("".join("#" if r[x] == "#" or (x and r[x - 1] == "#") else "." for x in range(width)))
    return out


def scale(rows, factor):
    return [("".join(c * factor for c in r)) for r in rows for _ in range(factor)]


def make(name, ascent, descent, glyphs, spacing):
    font = fontlib.Font(name, ascent + descent, ascent, descent, {})
    for code, rows in glyphs.items():
        rows = [r if r.strip(".") else "." * len(r) for r in rows]
        width = max(len(r) for r in rows)
        ink = max([len(r.rstrip(".")) for r in rows])
        advance = (ink + spacing) if ink else width + spacing
        if code == 0x200A:
            advance = 1
        font.glyphs[code] = fontlib.Glyph(code, advance, rows)
    return font


def family():
    base = base_glyphs()
    five = {c: r for c, r in base.items()}
    seven = {c: stretch(widen(r), [0, 1, 1, 2, 3, 3, 4, 5, 5]) for c, r in base.items()}
    nine = {c: stretch(widen(r), [0, 0, 1, 1, 2, 3, 3, 4, 4, 5, 5]) for c, r in base.items()}
    digits = [ord(c) for c in "0123456789:"] + [0x20, 0x200A]
    fonts = [
        # Capitals only, no descender: the smallest labels.
        # No descenders; lower case is drawn as small capitals.
        make("tovi_tiny", 5, 0, {c: r[:5] if not 0x61 <= c <= 0x7A else five[c - 0x20][:5]
                                 for c, r in five.items()}, 1),
        make("tovi_regular_7", 7, 2, seven, 1),
        make("tovi_bold_7", 7, 2, {c: bold(r) for c, r in seven.items()}, 1),
        make("tovi_condensed_7", 7, 2, {c: seven_narrow(five[c]) for c in digits}, 1),
        make("tovi_superscript_7", 7, 2, {c: five[c][:5] + ["...", "...", "...", "..."] for c in digits}, 1),
        make("tovi_regular_9", 9, 2, nine, 1),
        make("tovi_bold_10", 9, 2, {c: bold(r) for c, r in nine.items()}, 2),
        make("tovi_regular_14", 10, 4, {c: scale(r, 2)[:14] if len(r) > 1 else ["."] * 14
                                        for c, r in {c: stretch(r, [0, 1, 2, 3, 4, 5, 5]) for c, r in five.items()}.items()}, 2),
        make("lana_pixel_regular_11", 9, 2, lana(nine, base), 1),
    ]
    return fonts


def seven_narrow(rows):
    """Condensed: the 3-wide design, taller (rows between strokes doubled)."""
    return stretch(rows, [0, 1, 1, 2, 3, 3, 4, 5, 5])


def lana(nine, base):
    glyphs = dict(nine)
    for code, spec in LATIN1_SIGNS.items():
        glyphs[code] = stretch(widen(rows_of(spec)), [0, 0, 1, 1, 2, 3, 3, 4, 4, 5, 5])
    for code, (letter, mark) in LATIN1_COMPOSED.items():
        body = nine[ord(letter)]
        mark_rows = widen(MARKS[mark])
        if letter.isupper():
            # Capitals shrink to make room: rows 2.. of the body, mark on top.
            rows = mark_rows + stretch(widen(base[ord(letter)]), [0, 1, 2, 2, 3, 4, 5, 5, 5])
            rows = rows[:11]
        else:
            # The body's x-height starts at row 3, the mark sits above it.
            rows = ["....."] + mark_rows + body[3:]
            rows = (rows + ["....."] * 11)[:11]
        glyphs[code] = rows
    return glyphs


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    for f in family():
        with open(os.path.join(out_dir, f.name + ".txt"), "w") as fh:
            fh.write(f"# {f.name}: drawn by tools/assets/design_fonts.py from our 3 x 5 design.\n")
            fh.write(fontlib.format_source(f))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(__file__), "..", "..", "assets", "ext", "apps_assets", "shared", "fonts"))
