#!/usr/bin/env python3
"""One PNG of every still image, every animation frame and every font of assets/,
enlarged, on a grey ground (transparent pixels show as the ground), for looking
over the art.
Usage: contact_sheet.py [--assets DIR] OUT.png"""

import argparse
import glob
import json
import os
import re

import sys

from PIL import Image, ImageDraw

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zasset import font as fontlib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SCALE = 3
WIDTH = 1400


def pictures(assets):
    for png in sorted(glob.glob(os.path.join(assets, "**", "*.png"), recursive=True)):
        rel = os.path.relpath(png, assets)
        with Image.open(png) as im:
            im = im.convert("RGBA")
        sections = png[:-4] + ".sections"
        if os.path.exists(sections):
            w, h = (int(v) for v in re.search(r"_(\d+)x(\d+)\.png$", png).groups())
            with open(sections) as f:
                fps = json.load(f)["fps"]
            frames = [im.crop((x, 0, x + w, h)) for x in range(0, im.width, w)]
            yield f"{rel} ({len(frames)} frames, {fps} fps)", frames
        else:
            yield rel, [im]
    for source in sorted(glob.glob(os.path.join(assets, "**", "fonts", "*.txt"), recursive=True)):
        with open(source) as f:
            design = fontlib.parse(f.read(), source)
        yield os.path.relpath(source, assets), list(font_lines(design))


def font_lines(design, width=440):
    """The font's glyphs in code point order, set as lines of text."""
    line, x = Image.new("RGBA", (width, design.size), (0, 0, 0, 255)), 0
    for code in sorted(design.glyphs):
        glyph = design.glyphs[code]
        if x + glyph.advance > width:
            yield line
            line, x = Image.new("RGBA", (width, design.size), (0, 0, 0, 255)), 0
        for px, py in glyph.pixels():
            line.putpixel((x + px, py), (255, 255, 255, 255))
        x += glyph.advance
    yield line


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--assets", default=os.path.join(HERE, "..", "..", "assets"))
    parser.add_argument("out")
    args = parser.parse_args()
    rows = []
    for label, frames in pictures(args.assets):
        row = []
        x = 0
        for frame in frames:
            scale = SCALE if frame.width <= 72 or frame.height <= 14 else 1
            big = frame.resize((frame.width * scale, frame.height * scale), Image.NEAREST)
            if x + big.width > WIDTH and row:
                rows.append((label, row))
                label, row, x = "", [], 0
            row.append((x, big))
            x += big.width + 2
        rows.append((label, row))
    height = sum(12 + max(b.height for _, b in r) + 4 for _, r in rows)
    sheet = Image.new("RGBA", (WIDTH, height), (90, 90, 90, 255))
    d = ImageDraw.Draw(sheet)
    y = 0
    for label, row in rows:
        d.text((2, y), label, fill=(255, 255, 255, 255))
        y += 12
        for x, big in row:
            sheet.alpha_composite(big, (x, y))
        y += max(b.height for _, b in row) + 4
    sheet.save(args.out)
    print(f"{args.out}: {len(rows)} rows, {WIDTH}x{height}")


if __name__ == "__main__":
    main()
