// The characters a WOFF2 font maps to a glyph, from its cmap table (format 4 or 12), for the
// page check's question whether the page's own fonts hold every character of its texts.
import zlib from "node:zlib";

// The tags WOFF2's table directory names by index; only cmap, glyf and loca matter here.
const CMAP = 0, GLYF = 10, LOCA = 11;

function base128(v, at) {
  let n = 0;
  for (let i = 0; i < 5; i++) {
    const b = v.getUint8(at.i++);
    n = n * 128 + (b & 0x7f);
    if ((b & 0x80) === 0) return n;
  }
  throw new Error("bad UIntBase128");
}

// The cmap table's bytes: the tables follow one another in the one Brotli stream, in the
// directory's order, each as long as its transformed form when it has one.
function cmapTable(buf) {
  const v = new DataView(buf.buffer, buf.byteOffset, buf.byteLength);
  if (v.getUint32(0) !== 0x774f4632) throw new Error("not WOFF2");
  const numTables = v.getUint16(12);
  const compressed = v.getUint32(20);
  const at = { i: 48 };
  const tables = [];
  for (let t = 0; t < numTables; t++) {
    const flags = v.getUint8(at.i++);
    const tag = flags & 0x3f;
    if (tag === 63) at.i += 4;
    const version = flags >> 6;
    const length = base128(v, at);
    const transformed = tag === GLYF || tag === LOCA ? version === 0 : version !== 0;
    tables.push({ tag, length: transformed ? base128(v, at) : length });
  }
  const data = zlib.brotliDecompressSync(buf.subarray(at.i, at.i + compressed));
  let offset = 0;
  for (const t of tables) {
    if (t.tag === CMAP) return new DataView(data.buffer, data.byteOffset + offset, t.length);
    offset += t.length;
  }
  throw new Error("no cmap");
}

export function mappedCharacters(buf) {
  const c = cmapTable(buf);
  const chars = new Set();
  for (let r = 0; r < c.getUint16(2); r++) {
    const platform = c.getUint16(4 + 8 * r), encoding = c.getUint16(6 + 8 * r);
    if (platform !== 3 && platform !== 0) continue;
    const s = c.getUint32(8 + 8 * r);
    const format = c.getUint16(s);
    if (format === 12) {
      for (let g = 0, n = c.getUint32(s + 12); g < n; g++) {
        const start = c.getUint32(s + 16 + 12 * g), end = c.getUint32(s + 20 + 12 * g);
        for (let cp = start; cp <= end; cp++) chars.add(cp);
      }
    } else if (format === 4 && (platform === 0 || encoding === 1)) {
      const seg = c.getUint16(s + 6) / 2;
      const ends = s + 14, starts = ends + 2 * seg + 2, deltas = starts + 2 * seg, ranges = deltas + 2 * seg;
      for (let i = 0; i < seg; i++) {
        const end = c.getUint16(ends + 2 * i), start = c.getUint16(starts + 2 * i);
        const delta = c.getUint16(deltas + 2 * i), range = c.getUint16(ranges + 2 * i);
        for (let cp = start; cp <= end && cp !== 0xffff; cp++) {
          const glyph = range === 0 ? (cp + delta) & 0xffff
            : c.getUint16(ranges + 2 * i + range + 2 * (cp - start));
          if (glyph !== 0) chars.add(cp);
        }
      }
    }
  }
  return chars;
}
