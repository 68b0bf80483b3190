#!/usr/bin/env bash
# Makes the ".font" test fixtures of ui_kit from our own pixel design
# (zt8_glyphs.txt): a TrueType font built by make_ttf.js, converted by the npm
# package lv_font_conv at every bit depth, compressed and plain. The fixtures are
# committed, so tests need neither node nor the network; run this again only
# when the design changes.
# Usage: tools/font_conv/make_test_fonts.sh [output dir]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="${1:-$here/../../lib/ui_kit/testdata/fonts}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

npm install --silent --no-audit --no-fund --prefix "$work" lv_font_conv@1.5.3 >/dev/null
conv="$work/node_modules/lv_font_conv/lv_font_conv.js"
export NODE_PATH="$work/node_modules/lv_font_conv/node_modules:$work/node_modules"

node "$here/make_ttf.js" "$here/zt8_glyphs.txt" "$work/zt8.ttf"
mkdir -p "$out"
ranges="0x20,0x2E,0x48,0x4F,0x67,0x69,0x7C,0x2588,0x25B6"
for bpp in 1 2 3 4 8; do
  node "$conv" --font "$work/zt8.ttf" -r "$ranges" --autohint-off --size 8 --bpp "$bpp" \
    --format bin --no-compress -o "$out/zt8_${bpp}bpp.font"
  if [ "$bpp" != 1 ]; then
    node "$conv" --font "$work/zt8.ttf" -r "$ranges" --autohint-off --size 8 --bpp "$bpp" \
      --format bin -o "$out/zt8_${bpp}bpp_rle.font"
    node "$conv" --font "$work/zt8.ttf" -r "$ranges" --autohint-off --size 8 --bpp "$bpp" \
      --format bin --no-prefilter -o "$out/zt8_${bpp}bpp_rle_nofilter.font"
  fi
done
ls -l "$out"
