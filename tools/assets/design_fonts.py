#!/usr/bin/env python3
"""Our pixel-font family: nine of the text sources of assets/.../fonts are made
here (tovi_regular_5 is drawn by hand in its own source, which also makes the
built-in font). tovi_tiny comes from the 3 x 5 design below; the others from the
5 x 7 design of design_seven.py: taller cuts repeat rows between strokes, bold
doubles every stroke to the right, 14 doubles every pixel, the superscript digits
are those of tovi_regular_5, and the Latin-1 letters of lana_pixel_regular_11
compose marks over the base letters. Run it again after changing a design; the
sources it writes are committed and are what the build converts."""

import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from design_seven import CONDENSED, SEVEN  # noqa: E402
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


def rows_of(pattern):
    return pattern.split(" ")


def base_glyphs():
    return {ord(ch): rows_of(pattern) for ch, pattern in BASE.items()}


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


def seven_glyphs(table, rows_total=9):
    out = {}
    for ch, pattern in table.items():
        rows = rows_of(pattern)
        out[ord(ch)] = rows + ["." * len(rows[0])] * (rows_total - len(rows))
    return out


def regular_5():
    """The hand-drawn 5-pixel source (it also makes the built-in font)."""
    path = os.path.join(os.path.dirname(__file__), "..", "..", "assets", "ext", "apps_assets", "shared",
                        "fonts", "tovi_regular_5.txt")
    with open(path) as f:
        return fontlib.parse(f.read(), path)


def family():
    base = base_glyphs()
    seven = seven_glyphs(SEVEN)
    # Taller cuts repeat rows that lie between horizontal strokes in most letters.
    nine = {c: stretch(r, [0, 1, 1, 2, 3, 4, 5, 5, 6, 7, 8]) for c, r in seven.items()}
    ten = {c: bold(stretch(r, [0, 1, 1, 2, 3, 3, 4, 5, 5, 6, 7, 8])) for c, r in seven.items()}
    five = regular_5()
    digits = [ord(c) for c in "0123456789:"] + [0x20, 0x200A]
    superscript = {c: five.glyphs[c].rows[:5] + ["." * len(five.glyphs[c].rows[0])] * 4 for c in digits}
    return [
        # No descenders; lower case is drawn as small capitals.
        make("tovi_tiny", 5, 0, {c: r[:5] if not 0x61 <= c <= 0x7A else base[c - 0x20][:5]
                                 for c, r in base.items()}, 1),
        make("tovi_regular_7", 7, 2, seven, 1),
        make("tovi_bold_7", 7, 2, {c: bold(r) for c, r in seven.items()}, 1),
        make("tovi_condensed_7", 7, 2, seven_glyphs(CONDENSED), 1),
        make("tovi_superscript_7", 7, 2, superscript, 1),
        make("tovi_regular_9", 9, 2, nine, 1),
        make("tovi_bold_10", 10, 2, ten, 1),
        make("tovi_regular_14", 14, 4, {c: scale(r, 2) for c, r in seven.items()}, 2),
        make("lana_pixel_regular_11", 9, 2, lana(seven), 1),
    ]


def lana(seven):
    """The 5 x 7 design with two rows above the capitals for the marks of Latin-1."""
    glyphs = {c: ["." * len(r[0])] * 2 + r for c, r in seven.items()}
    for code, pattern in LATIN1_SIGNS.items():
        rows = stretch(widen(rows_of(pattern)), [0, 1, 1, 2, 3, 3, 4, 5, 5])
        glyphs[code] = ["....."] * 2 + rows
    for code, (letter, mark) in LATIN1_COMPOSED.items():
        body = glyphs[ord(letter)]
        width = len(body[0])
        # The 5-wide mark, cut to the middle of a narrower letter.
        offset = max(0, (5 - width) // 2)
        marks = [m[offset:offset + width].ljust(width, ".") for m in widen(MARKS[mark])]
        if letter.isupper():
            rows = marks + body[2:]
        else:
            # Lower case starts at row 4; the mark sits on rows 1 and 2.
            rows = body[:1] + marks + body[3:]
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
