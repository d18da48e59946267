// Pixels of the real window: the web view's screenshots (PNG) and what the X screen shows (PPM
// from tavrix_window_capture), read into one form, and the colour measures the window test uses.
import { spawn } from 'node:child_process';
import zlib from 'node:zlib';

// An image as { width, height, pixel(x, y) -> [r, g, b] }; `rgb` holds `channels` bytes a pixel.
function image(width, height, rgb, channels) {
  return {
    width,
    height,
    pixel(x, y) {
      if (x < 0 || y < 0 || x >= width || y >= height) throw new Error(`pixel ${x},${y} outside ${width}×${height}`);
      const i = (y * width + x) * channels;
      return [rgb[i], rgb[i + 1], rgb[i + 2]];
    },
  };
}

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Reads an 8-bit, non-interlaced RGB or RGBA PNG (what WebKit's screenshots are).
export function decodePng(buffer) {
  if (buffer.readUInt32BE(0) !== 0x89504e47) throw new Error('not a PNG');
  let offset = 8;
  let header = null;
  const data = [];
  while (offset + 8 <= buffer.length) {
    const length = buffer.readUInt32BE(offset);
    const type = buffer.toString('ascii', offset + 4, offset + 8);
    const body = buffer.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      header = { width: body.readUInt32BE(0), height: body.readUInt32BE(4), depth: body[8], colour: body[9], interlace: body[12] };
    } else if (type === 'IDAT') {
      data.push(body);
    } else if (type === 'IEND') {
      break;
    }
    offset += 12 + length;
  }
  const channels = { 2: 3, 6: 4 }[header?.colour];
  if (!channels || header.depth !== 8 || header.interlace !== 0) throw new Error(`unsupported PNG ${JSON.stringify(header)}`);
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = header.width * channels;
  const out = Buffer.alloc(stride * header.height);
  for (let y = 0; y < header.height; y += 1) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const row = y * stride;
    if (filter > 4) throw new Error(`unknown PNG filter ${filter}`);
    for (let i = 0; i < stride; i += 1) {
      const a = i >= channels ? out[row + i - channels] : 0;
      const b = y > 0 ? out[row - stride + i] : 0;
      let predicted = 0;
      if (filter === 1) predicted = a;
      else if (filter === 2) predicted = b;
      else if (filter === 3) predicted = (a + b) >> 1;
      else if (filter === 4) predicted = paeth(a, b, i >= channels && y > 0 ? out[row - stride + i - channels] : 0);
      out[row + i] = (line[i] + predicted) & 255;
    }
  }
  return image(header.width, header.height, out, channels);
}

// Reads a binary PPM with 8-bit samples.
export function decodePpm(buffer) {
  const match = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(buffer.toString('latin1', 0, 64));
  if (!match) throw new Error('not a binary PPM');
  const width = Number(match[1]);
  const height = Number(match[2]);
  const rgb = buffer.subarray(match[0].length);
  if (rgb.length < width * height * 3) throw new Error('a short PPM');
  return image(width, height, rgb, 3);
}

// What the X screen `display` shows in the rectangle, through the capture program `program`.
export function captureScreen(program, display, { x, y, width, height }) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, [x, y, width, height].map((n) => String(Math.round(n))), {
      env: { ...process.env, DISPLAY: display },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const chunks = [];
    let stderr = '';
    child.stdout.on('data', (chunk) => chunks.push(chunk));
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
    });
    child.once('error', reject);
    child.once('close', (code) => (code === 0 ? resolve(decodePpm(Buffer.concat(chunks))) : reject(new Error(`capture: ${code} ${stderr}`))));
  });
}

export const hex = ([r, g, b]) => `#${[r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('')}`;

// The largest difference between two colours in one channel.
export const distance = (a, b) => Math.max(...a.map((v, i) => Math.abs(v - b[i])));

// WCAG's relative luminance and contrast ratio.
function luminance(rgb) {
  const [r, g, b] = rgb.map((v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}
export function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// The pixels of `img` in the rectangle (whole pixels inside it).
export function pixelsIn(img, { left, top, right, bottom }) {
  const found = [];
  for (let y = Math.ceil(top); y < Math.floor(bottom); y += 1) {
    for (let x = Math.ceil(left); x < Math.floor(right); x += 1) found.push(img.pixel(x, y));
  }
  return found;
}

// The colour most pixels have, and its share.
export function commonest(pixels) {
  const counts = new Map();
  let best = 0;
  let bestCount = 0;
  for (const [r, g, b] of pixels) {
    const key = (r << 16) | (g << 8) | b;
    const count = (counts.get(key) ?? 0) + 1;
    counts.set(key, count);
    if (count > bestCount) [best, bestCount] = [key, count];
  }
  return { rgb: [best >> 16, (best >> 8) & 255, best & 255], share: bestCount / pixels.length };
}

// The best contrast any pixel has against `background`: how well the text on it reads.
export const bestContrast = (pixels, background) => {
  const seen = new Set();
  let best = 1;
  for (const [r, g, b] of pixels) {
    const key = (r << 16) | (g << 8) | b;
    if (seen.has(key)) continue;
    seen.add(key);
    best = Math.max(best, contrast([r, g, b], background));
  }
  return best;
};

// `img` as an RGB PNG (to leave a capture of the screen as a test artefact).
export function encodePng(img) {
  const chunk = (type, body) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(body.length);
    const typed = Buffer.concat([Buffer.from(type, 'ascii'), body]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(typed));
    return Buffer.concat([length, typed, crc]);
  };
  const raw = Buffer.alloc((img.width * 3 + 1) * img.height);
  for (let y = 0; y < img.height; y += 1) {
    for (let x = 0; x < img.width; x += 1) raw.set(img.pixel(x, y), y * (img.width * 3 + 1) + 1 + x * 3);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(img.width, 0);
  header.writeUInt32BE(img.height, 4);
  header[8] = 8;
  header[9] = 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// Whether a focus ring shows on each side of `box` (page coordinates), from two images of the
// rectangle `clip` ({x, y} its top left corner in the page) with the control focused and not:
// the pixels just inside and outside each edge differ along most of that side (corners left out).
export function ringSides(withFocus, without, clip, box) {
  const changed = (x, y) => distance(withFocus.pixel(x, y), without.pixel(x, y)) > 48;
  const inClip = (x, y) => x >= 0 && y >= 0 && x < withFocus.width && y < withFocus.height;
  const band = (fixed, from, to, vertical) => {
    let hit = 0;
    let total = 0;
    for (let along = Math.ceil(from); along < Math.floor(to); along += 1) {
      let any = false;
      let inside = false;
      for (let across = fixed - 5; across <= fixed + 4; across += 1) {
        const [x, y] = vertical ? [across, along] : [along, across];
        if (!inClip(x, y)) continue;
        inside = true;
        if (changed(x, y)) any = true;
      }
      if (!inside) continue;
      total += 1;
      if (any) hit += 1;
    }
    return total > 0 && hit / total >= 0.6;
  };
  const left = box.left - clip.x;
  const right = box.right - clip.x;
  const top = box.top - clip.y;
  const bottom = box.bottom - clip.y;
  const cornerX = Math.min(8, (right - left) / 3);
  const cornerY = Math.min(8, (bottom - top) / 3);
  return {
    top: band(Math.round(top), left + cornerX, right - cornerX, false),
    bottom: band(Math.round(bottom) - 1, left + cornerX, right - cornerX, false),
    left: band(Math.round(left), top + cornerY, bottom - cornerY, true),
    right: band(Math.round(right) - 1, top + cornerY, bottom - cornerY, true),
  };
}
