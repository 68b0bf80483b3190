#!/usr/bin/env python3
"""Converts assets/ into the card tree the firmware reads: <out>/ext/apps_assets/...
and <out>/bkp/recovery/resources/.... Only what is older than its sources (or than
the converters) is made again; prints how many files it converted.
Usage: build_card.py [--assets DIR] --out DIR"""

import argparse
import glob
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from zasset import AssetError, anim, font, image, sound  # noqa: E402

COLOURS = {"rgb888": anim.RGB888, "gray4": anim.GRAY4}


def size_of(path):
    m = re.search(r"_(\d+)x(\d+)\.[a-z]+$", path)
    if not m:
        raise AssetError(f"{path}: the name carries no WxH size")
    return int(m.group(1)), int(m.group(2))


def image_role(rel):
    """Back-display pictures keep only their coverage, so the inverted style can
    recolour them; everything else keeps its colours."""
    name = os.path.basename(rel)
    if "/status_bar/" in rel or "_back" in name or "_11x11" in name or name.startswith("active_indicator"):
        return "back"
    return "front"


def plan(assets):
    """(source files, output relative path, maker) for every card file."""
    jobs = []
    for path in sorted(glob.glob(os.path.join(assets, "**", "*"), recursive=True)):
        if not os.path.isfile(path):
            continue
        rel = os.path.relpath(path, assets)
        stem, ext = os.path.splitext(rel)
        if ext == ".png" and os.path.exists(os.path.join(assets, stem + ".sections")):
            jobs.append(([path, os.path.join(assets, stem + ".sections")], stem + ".anim", make_anim))
        elif ext == ".png" and "/themes/" in rel:
            jobs.append(([path], rel, copy))  # theme pictures are read as PNG
        elif ext == ".png":
            jobs.append(([path], stem + ".image", lambda src, rel=rel: image.from_png(src[0], image_role(rel))))
        elif ext == ".txt" and "/fonts/" in rel:
            jobs.append(([path], stem + ".font", lambda src: font.encode(font.parse(open(src[0]).read(), src[0]))))
        elif ext == ".wav":
            jobs.append(([path], stem + ".snd", lambda src: sound.from_wav(src[0])))
        elif ext in (".json", ".pem", ".der"):
            jobs.append(([path], rel, copy))
        elif ext != ".sections":
            raise AssetError(f"{rel}: no converter for this kind of file")
    return jobs


def copy(src):
    with open(src[0], "rb") as f:
        return f.read()


def make_anim(src):
    with open(src[1]) as f:
        description = json.load(f)
    w, h = size_of(src[0])
    sections = [(s["name"], s["first"], s["last"]) for s in description.get("sections", [])]
    colour = description.get("color")
    if colour not in COLOURS:
        raise AssetError(f"{src[1]}: color must be one of {sorted(COLOURS)}")
    return anim.from_strip(src[0], w, h, COLOURS[colour], description.get("fps", 0), sections)


def build(assets, out):
    tools = [os.path.join(HERE, "build_card.py")] + glob.glob(os.path.join(HERE, "zasset", "*.py"))
    tools_time = max(os.path.getmtime(t) for t in tools)
    converted = 0
    for sources, rel, maker in plan(assets):
        target = os.path.join(out, rel)
        newest = max([tools_time] + [os.path.getmtime(s) for s in sources])
        if os.path.exists(target) and os.path.getmtime(target) >= newest:
            continue
        try:
            data = maker(sources)
        except AssetError as e:
            raise AssetError(f"{os.path.relpath(sources[0], assets)}: {e}") from None
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target + ".tmp", "wb") as f:
            f.write(data)
        os.replace(target + ".tmp", target)
        converted += 1
    return converted


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--assets", default=os.path.join(HERE, "..", "..", "assets"))
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    try:
        converted = build(args.assets, args.out)
    except AssetError as e:
        print(f"build_card: {e}", file=sys.stderr)
        return 1
    print(f"card: {converted} files converted into {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
