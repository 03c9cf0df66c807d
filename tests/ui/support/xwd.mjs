// Reads the screenshots that xwd writes (ZPixmap, 24 or 32 bits per pixel) and
// writes them as PNG, with nothing but node's own zlib.
import { readFileSync, writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

export function readXwd(path) {
  const buf = readFileSync(path);
  // The header's byte order is the writer's own; its version field is always 7.
  const big = buf.readUInt32BE(4) === 7;
  const field = (i) => (big ? buf.readUInt32BE(i * 4) : buf.readUInt32LE(i * 4));
  const headerSize = field(0);
  const format = field(2);
  const width = field(4);
  const height = field(5);
  const byteOrder = field(7); // of the pixels: 0 least significant byte first
  const bitsPerPixel = field(11);
  const bytesPerLine = field(12);
  const masks = [field(14), field(15), field(16)];
  const colours = field(19);
  if (format !== 2 || (bitsPerPixel !== 32 && bitsPerPixel !== 24)) {
    throw new Error(`${path}: unsupported XWD image (format ${format}, ${bitsPerPixel} bits)`);
  }
  const data = headerSize + colours * 12;
  const bytes = bitsPerPixel / 8;
  const shift = (mask) => Math.log2(mask & -mask);
  const shifts = masks.map(shift);

  const pixel = (x, y) => {
    if (x < 0 || y < 0 || x >= width || y >= height) throw new Error(`pixel ${x},${y} is outside`);
    const at = data + y * bytesPerLine + x * bytes;
    let value = 0;
    for (let i = 0; i < bytes; i++) {
      const b = buf[at + (byteOrder === 0 ? i : bytes - 1 - i)];
      value += b * 2 ** (8 * i);
    }
    return masks.map((mask, i) => Math.floor((value & mask) / 2 ** shifts[i]) & 0xff);
  };
  return { width, height, pixel };
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, body) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(body.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), body])), 0);
  return Buffer.concat([head, body, crc]);
}

export function writePng(image, path) {
  const rows = Buffer.alloc(image.height * (1 + image.width * 3));
  let at = 0;
  for (let y = 0; y < image.height; y++) {
    rows[at++] = 0; // no filter
    for (let x = 0; x < image.width; x++) {
      const [r, g, b] = image.pixel(x, y);
      rows[at++] = r;
      rows[at++] = g;
      rows[at++] = b;
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(image.width, 0);
  header.writeUInt32BE(image.height, 4);
  header[8] = 8; // bits per channel
  header[9] = 2; // RGB
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  writeFileSync(
    path,
    Buffer.concat([signature, chunk('IHDR', header), chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]),
  );
}
