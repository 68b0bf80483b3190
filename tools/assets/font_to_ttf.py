#!/usr/bin/env python3
"""Builds a TrueType font from one of our pixel-font text sources: every pixel is a
square contour of 100 units and the em is the source's rows, so a rasteriser at
that many pixels gives back exactly the drawn pixels. Used to check our font
writer against the toolkit's own converter (font_crosscheck.sh).
Usage: font_to_ttf.py SOURCE.txt OUT.ttf"""

import os
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zasset import font as fontlib  # noqa: E402

UNITS = 100


def glyph_outline(design, glyph):
    pen = TTGlyphPen(None)
    for x, y in sorted(glyph.pixels()):
        left, top = x * UNITS, (design.ascent - y) * UNITS
        # Clockwise, as TrueType wants filled contours.
        pen.moveTo((left, top - UNITS))
        pen.lineTo((left, top))
        pen.lineTo((left + UNITS, top))
        pen.lineTo((left + UNITS, top - UNITS))
        pen.closePath()
    return pen.glyph()


def build(design, out):
    names = [".notdef"] + [f"u{code:04X}" for code in sorted(design.glyphs)]
    fb = FontBuilder(design.size * UNITS, isTTF=True)
    fb.setupGlyphOrder(names)
    fb.setupCharacterMap({code: f"u{code:04X}" for code in design.glyphs})
    glyphs = {".notdef": TTGlyphPen(None).glyph()}
    metrics = {".notdef": (UNITS, 0)}
    for code, glyph in design.glyphs.items():
        name = f"u{code:04X}"
        glyphs[name] = glyph_outline(design, glyph)
        xs = [x for x, _ in glyph.pixels()]
        metrics[name] = (glyph.advance * UNITS, min(xs) * UNITS if xs else 0)
    fb.setupGlyf(glyphs)
    fb.setupHorizontalMetrics(metrics)
    fb.setupHorizontalHeader(ascent=design.ascent * UNITS, descent=-design.descent * UNITS)
    fb.setupNameTable({"familyName": design.name, "styleName": "Regular"})
    fb.setupOS2(sTypoAscender=design.ascent * UNITS, sTypoDescender=-design.descent * UNITS, sTypoLineGap=0,
                usWinAscent=design.ascent * UNITS, usWinDescent=design.descent * UNITS)
    fb.setupPost()
    fb.save(out)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1]) as f:
        build(fontlib.parse(f.read(), sys.argv[1]), sys.argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main())
