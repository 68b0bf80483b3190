#!/usr/bin/env bash
# Makes the fixture that checks our font writer against the toolkit's own converter:
# a snapshot of one of our font sources, built into a TrueType font (font_to_ttf.py,
# python3-fonttools) and converted by the npm package lv_font_conv at 1 bit per
# pixel. tests/assets/test_font.py converts the snapshot with our writer and
# compares glyph by glyph. Needs node and the network; the fixture is committed.
# Usage: tools/assets/font_crosscheck.sh [font name]   (default tovi_regular_7)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
name="${1:-tovi_regular_7}"
source="$here/../../assets/ext/apps_assets/shared/fonts/$name.txt"
out="$here/../../tests/assets/data"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

npm install --silent --no-audit --no-fund --prefix "$work" lv_font_conv@1.5.3 >/dev/null
conv="$work/node_modules/lv_font_conv/lv_font_conv.js"

mkdir -p "$out"
cp "$source" "$out/crosscheck.txt"
/usr/bin/python3 "$here/font_to_ttf.py" "$out/crosscheck.txt" "$work/font.ttf"
read -r size ranges < <(/usr/bin/python3 -c "
import sys
sys.path.insert(0, sys.argv[1])
from zasset import font
f = font.parse(open(sys.argv[2]).read())
print(f.size, ','.join(hex(c) for c in sorted(f.glyphs)))" "$here" "$out/crosscheck.txt")
node "$conv" --font "$work/font.ttf" -r "$ranges" --size "$size" --bpp 1 --format bin --no-compress \
  --autohint-off -o "$out/crosscheck_lv_font_conv.font"
echo "wrote $out/crosscheck.txt and $out/crosscheck_lv_font_conv.font"
