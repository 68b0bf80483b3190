// Builds a TrueType font from a pixel design file (zt8_glyphs.txt): every pixel
// becomes a square contour, so the converter's rasteriser gives back exactly the
// designed pixels ('+' half pixels give a known partial coverage).
// Usage: node make_ttf.js <design.txt> <out.ttf>   (NODE_PATH must reach opentype.js)
'use strict';
const fs = require('fs');
const opentype = require('opentype.js');

const [design_path, out_path] = process.argv.slice(2);
const lines = fs.readFileSync(design_path, 'utf8').split('\n');
const UNITS = 100; // font units per pixel

let size = 8, ascent = 7, descent = 1;
const glyphs = [];
let cur = null;
for (const raw of lines) {
  const line = raw.trim();
  if (line.startsWith('#') && !cur) continue;
  if (line.startsWith('font ')) {
    const f = line.split(/\s+/);
    size = Number(f[f.indexOf('size') + 1]);
    ascent = Number(f[f.indexOf('ascent') + 1]);
    descent = Number(f[f.indexOf('descent') + 1]);
    continue;
  }
  if (line.startsWith('glyph ')) {
    const f = line.split(/\s+/);
    cur = { code: Number(f[1]), advance: Number(f[2]), rows: [] };
    glyphs.push(cur);
    continue;
  }
  if (cur && line.length && cur.rows.length < size) cur.rows.push(line);
  if (!line.length) cur = null;
}

function rect(path, x0, y0, x1, y1) {
  // Clockwise in a y-up system, the outer-contour direction of TrueType.
  path.moveTo(x0, y0);
  path.lineTo(x0, y1);
  path.lineTo(x1, y1);
  path.lineTo(x1, y0);
  path.close();
}

const out = [new opentype.Glyph({ name: '.notdef', unicode: 0, advanceWidth: 4 * UNITS, path: new opentype.Path() })];
for (const g of glyphs) {
  const path = new opentype.Path();
  g.rows.forEach((row, r) => {
    const top = (ascent - r) * UNITS;
    [...row].forEach((ch, c) => {
      if (ch === '#') rect(path, c * UNITS, top - UNITS, (c + 1) * UNITS, top);
      if (ch === '+') rect(path, c * UNITS, top - UNITS, c * UNITS + UNITS / 2, top);
    });
  });
  out.push(new opentype.Glyph({
    name: 'u' + g.code.toString(16).toUpperCase(),
    unicode: g.code,
    advanceWidth: g.advance * UNITS,
    path,
  }));
}

const font = new opentype.Font({
  familyName: 'ZentariTest',
  styleName: 'Regular',
  unitsPerEm: size * UNITS,
  ascender: ascent * UNITS,
  descender: -descent * UNITS,
  glyphs: out,
});
fs.writeFileSync(out_path, Buffer.from(font.toArrayBuffer()));
