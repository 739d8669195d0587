#!/usr/bin/env python3
"""Draws the app's lantern mark and writes desktop/icons/ (run by hand; the files are committed).

Only the standard library: the shapes are sampled 4x4 per pixel for smooth edges, and the PNG,
Apple icon and Windows icon containers are written directly.
  python3 tools/icons/make_icons.py desktop/icons
"""
import math
import struct
import sys
import zlib

PAPER = (247, 245, 240)
INK = (28, 27, 25)
GLOW = (242, 179, 90)
FLAME = (194, 73, 28)


def rounded_box(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and x0 <= x <= x1 and y0 <= y <= y1


def colour_at(x, y):
    """The mark in a unit square: None where transparent."""
    if not rounded_box(x, y, 0.04, 0.04, 0.96, 0.96, 0.2):
        return None
    # handle: the upper half of a ring
    d = math.hypot(x - 0.5, y - 0.24)
    if 0.06 <= d <= 0.095 and y <= 0.25:
        return INK
    # cap: a trapezoid narrowing upwards
    if 0.24 <= y <= 0.32:
        half = 0.08 + (y - 0.24) / 0.08 * 0.1
        if abs(x - 0.5) <= half:
            return INK
    # base
    if rounded_box(x, y, 0.29, 0.73, 0.71, 0.81, 0.02):
        return INK
    # glass with its frame and the flame inside
    if rounded_box(x, y, 0.32, 0.31, 0.68, 0.74, 0.05):
        if not rounded_box(x, y, 0.355, 0.345, 0.645, 0.725, 0.03):
            return INK
        # flame: pointed at the top, round at the bottom
        t = (y - 0.44) / 0.24
        if 0 <= t <= 1 and abs(x - 0.5) <= 0.07 * math.sin(math.pi * t ** 1.8):
            return FLAME
        return GLOW
    return PAPER


def render(size):
    """RGBA bytes, rows from the top."""
    n = 4
    out = bytearray()
    for py in range(size):
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(n):
                for sx in range(n):
                    c = colour_at((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 1
            a = acc[3] / (n * n)
            if acc[3]:
                out += bytes(round(acc[i] / acc[3]) for i in range(3))
            else:
                out += b"\0\0\0"
            out.append(round(a * 255))
    return bytes(out)


def png(size, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\0" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def icns(images, rgba16):
    """Apple icon file: PNG elements and one 16x16 ARGB element (literal runs only)."""
    def literal_runs(channel):
        out = bytearray()
        for i in range(0, len(channel), 128):
            part = channel[i:i + 128]
            out.append(len(part) - 1)
            out += part
        return bytes(out)

    argb = b"ARGB" + b"".join(literal_runs(rgba16[c::4]) for c in (3, 0, 1, 2))
    elements = [(kind, data) for kind, data in images] + [(b"ic04", argb)]
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in elements)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def ico(pngs):
    """Windows icon file holding PNG images."""
    header = struct.pack("<HHH", 0, 1, len(pngs))
    offset = len(header) + 16 * len(pngs)
    entries, data = b"", b""
    for size, image in pngs:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
        data += image
    return header + entries + data


def main(folder):
    images = {size: render(size) for size in (16, 32, 128, 256)}
    pngs = {size: png(size, images[size]) for size in images}
    files = {
        "32x32.png": pngs[32],
        "128x128.png": pngs[128],
        "128x128@2x.png": pngs[256],
        "icon.icns": icns([(b"ic08", pngs[256]), (b"ic07", pngs[128]), (b"icp5", pngs[32])],
                          images[16]),
        "icon.ico": ico([(16, pngs[16]), (32, pngs[32]), (256, pngs[256])]),
    }
    for name, data in files.items():
        with open(f"{folder}/{name}", "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "desktop/icons")
