#!/usr/bin/env python3
"""Converts one asset by hand (the build converts all of assets/ with build_card.py):
  convert.py image IN.png OUT.image [--format RGB888|ARGB8888|L8|I1..I8|A1..A8|...] [--back]
  convert.py anim STRIP_WxH.png IN.sections OUT.anim
  convert.py font IN.txt OUT.font
  convert.py snd IN.wav OUT.snd
Exits 1 with the reason when the device could not use the result."""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from build_card import make_anim  # noqa: E402
from zasset import AssetError, font, image, sound  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    kinds = parser.add_subparsers(dest="kind", required=True)
    p = kinds.add_parser("image")
    p.add_argument("png")
    p.add_argument("out")
    p.add_argument("--format", choices=sorted(image.FORMATS))
    p.add_argument("--back", action="store_true", help="a back-display icon: alpha only")
    p = kinds.add_parser("anim")
    p.add_argument("png")
    p.add_argument("sections")
    p.add_argument("out")
    for kind, source in (("font", "txt"), ("snd", "wav")):
        p = kinds.add_parser(kind)
        p.add_argument(source)
        p.add_argument("out")
    args = parser.parse_args()
    try:
        if args.kind == "image":
            data = image.from_png(args.png, "back" if args.back else "front", args.format)
        elif args.kind == "anim":
            data = make_anim([args.png, args.sections])
        elif args.kind == "font":
            with open(args.txt) as f:
                data = font.encode(font.parse(f.read(), args.txt))
        else:
            data = sound.from_wav(args.wav)
    except (AssetError, OSError) as e:
        print(f"convert: {e}", file=sys.stderr)
        return 1
    with open(args.out, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
