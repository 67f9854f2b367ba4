#!/usr/bin/env python3
"""Draws the application icon and writes it as a Windows .ico.

A coffee-brown rounded square with a cream "M", drawn at 16, 24, 32, 48, 64, 128 and 256
pixels. The sizes up to 128 are stored as 32-bit BMP images (with their AND mask), the 256
one as PNG, as Windows expects. Standard library only, so it runs anywhere:

    python3 tools/make_icon.py src/platform/win/resources/marlune.ico

With --png SIZE it writes the same picture as one PNG instead (the window's brand mark):

    python3 tools/make_icon.py --png 128 src/ui/assets/brand/mark.png
"""

import struct
import sys
import zlib

SIZES = [16, 24, 32, 48, 64, 128, 256]
SUPERSAMPLE = 4

TOP = (0x8B, 0x5E, 0x3C)     # brown, top of the gradient
BOTTOM = (0x4A, 0x2C, 0x1A)  # darker brown, bottom
INK = (0xF6, 0xE7, 0xC8)     # cream letter

INSET = 0.04
RADIUS = 0.22
STROKE = 0.115
# The "M" as a polyline in unit coordinates (y grows downwards).
M_POINTS = [(0.27, 0.74), (0.27, 0.28), (0.50, 0.56), (0.73, 0.28), (0.73, 0.74)]


def in_rounded_square(x, y):
    lo, hi = INSET, 1.0 - INSET
    if x < lo or x > hi or y < lo or y > hi:
        return False
    cx = min(max(x, lo + RADIUS), hi - RADIUS)
    cy = min(max(y, lo + RADIUS), hi - RADIUS)
    return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS ** 2


def near_segment(x, y, a, b, half):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    px, py = ax + t * dx - x, ay + t * dy - y
    return px * px + py * py <= half * half


def in_letter(x, y):
    half = STROKE / 2
    return any(near_segment(x, y, M_POINTS[i], M_POINTS[i + 1], half) for i in range(len(M_POINTS) - 1))


def render(size):
    """Rows of (r, g, b, a) tuples, top row first, straight (not premultiplied) alpha."""
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = []
        for px in range(size):
            cover = 0
            ink = 0
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    y = (py + (sy + 0.5) / n) / size
                    if in_rounded_square(x, y):
                        cover += 1
                        if in_letter(x, y):
                            ink += 1
            if cover == 0:
                row.append((0, 0, 0, 0))
                continue
            t = (py + 0.5) / size
            base = tuple(TOP[i] + (BOTTOM[i] - TOP[i]) * t for i in range(3))
            k = ink / cover
            rgb = tuple(int(round(base[i] + (INK[i] - base[i]) * k)) for i in range(3))
            row.append(rgb + (int(round(255 * cover / (n * n))),))
        rows.append(row)
    return rows


def bmp_entry(rows):
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):  # bottom-up
        for r, g, b, a in row:
            pixels += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(pixels) + bytes(mask)


def png_entry(rows):
    size = len(rows)
    raw = bytearray()
    for row in rows:
        raw.append(0)
        for px in row:
            raw += bytes(px)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + chunk(b"IEND", b""))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--png":
        with open(sys.argv[3], "wb") as f:
            f.write(png_entry(render(int(sys.argv[2]))))
        return
    if len(sys.argv) != 2:
        sys.exit("usage: make_icon.py OUTPUT.ico | make_icon.py --png SIZE OUTPUT.png")
    images = []
    for size in SIZES:
        rows = render(size)
        images.append((size, png_entry(rows) if size == 256 else bmp_entry(rows)))
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size == 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for _, data in images:
        out += data
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
