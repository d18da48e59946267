#!/usr/bin/env python3
"""Draws the application icons from the crest (a view box of 100 × 100).

Writes apps/desktop/native/icons/: 32x32.png, 128x128.png, icon.png (512), icon.icns (the 128
and 512 images) and icon.ico (the 32 and 128 images). Pure Python, 4 × 4 samples per pixel.
Run it again only when the crest changes.
"""
import math
import pathlib
import struct
import zlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
ICONS = ROOT / "apps/desktop/native/icons"

CYAN, BLUE, WHITE = (0x00, 0xF0, 0xFF), (0x00, 0x77, 0xFF), (0xFF, 0xFF, 0xFF)
OUTER = [(50, 6), (91, 31), (81, 84), (50, 96), (19, 84), (9, 31)]
INNER = [(50, 18), (79, 38), (71, 77), (50, 87), (29, 77), (21, 38)]


def inside(poly, x, y):
    hit = False
    for (x1, y1), (x2, y2) in zip(poly, poly[1:] + poly[:1]):
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            hit = not hit
    return hit


def edge_distance(poly, x, y):
    best = math.inf
    for (x1, y1), (x2, y2) in zip(poly, poly[1:] + poly[:1]):
        dx, dy = x2 - x1, y2 - y1
        t = max(0.0, min(1.0, ((x - x1) * dx + (y - y1) * dy) / (dx * dx + dy * dy)))
        best = min(best, math.hypot(x - x1 - t * dx, y - y1 - t * dy))
    return best


def in_round_rect(x, y, left, top, width, height, radius):
    cx = min(max(x, left + radius), left + width - radius)
    cy = min(max(y, top + radius), top + height - radius)
    return math.hypot(x - cx, y - cy) <= radius and left <= x <= left + width and top <= y <= top + height


def colour_at(x, y):
    """The crest's colour at a point of the view box, or None where it is transparent."""
    colour = None
    if inside(OUTER, x, y):
        colour = (0x04, 0x0B, 0x18)
    if edge_distance(OUTER, x, y) <= 2.25:
        colour = CYAN
    if inside(INNER, x, y):
        colour = (0x07, 0x15, 0x2A)
    if edge_distance(INNER, x, y) <= 1.25:
        colour = BLUE
    if inside([(28, 45), (45, 50), (28, 54)], x, y) or inside([(72, 45), (55, 50), (72, 54)], x, y):
        colour = CYAN
    if math.hypot(x - 50, y - 49) <= 3.5:
        colour = WHITE
    if in_round_rect(x, y, 40, 67, 20, 3.5, 1.5) or in_round_rect(x, y, 44, 75, 12, 3, 1.5):
        colour = CYAN
    return colour


def render(size):
    samples = 4
    rows = []
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            r = g = b = a = 0
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) * 100 / size
                    y = (py + (sy + 0.5) / samples) * 100 / size
                    c = colour_at(x, y)
                    if c is not None:
                        r, g, b, a = r + c[0], g + c[1], b + c[2], a + 1
            n = samples * samples
            row += bytes([r // a, g // a, b // a, 255 * a // n] if a else [0, 0, 0, 0])
        rows.append(bytes(row))
    raw = zlib.compress(b"".join(rows), 9)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", raw) + chunk(b"IEND", b""))


def icns(images):
    body = b"".join(tag + struct.pack(">I", len(png) + 8) + png for tag, png in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def ico(pngs):
    header = struct.pack("<HHH", 0, 1, len(pngs))
    offset = 6 + 16 * len(pngs)
    entries, data = b"", b""
    for size, png in pngs:
        side = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(png), offset + len(data))
        data += png
    return header + entries + data


def main():
    ICONS.mkdir(parents=True, exist_ok=True)
    small, medium, large = render(32), render(128), render(512)
    (ICONS / "32x32.png").write_bytes(small)
    (ICONS / "128x128.png").write_bytes(medium)
    (ICONS / "icon.png").write_bytes(large)
    (ICONS / "icon.icns").write_bytes(icns([(b"ic07", medium), (b"ic09", large)]))
    (ICONS / "icon.ico").write_bytes(ico([(32, small), (128, medium)]))


if __name__ == "__main__":
    main()
