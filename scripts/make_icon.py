#!/usr/bin/python3
"""Draws the window icon assets/korvex_icon.png: a ship's wheel in the accent colour on a
dark rounded square. Needs only Python's standard library. Run it again after a change."""
import math
import struct
import sys
import zlib

SIZE = 64
SS = 4  # supersampling per axis
BG = (0x1A, 0x1F, 0x36)
EDGE = (0x1E, 0x2A, 0x4A)
ACCENT = (0x00, 0xFF, 0xE1)
GOLD = (0xC9, 0xB4, 0x58)


def shade(x, y):
    """Colour (r, g, b, a) of one sample point, in icon pixels with (0, 0) at the top left."""
    c = SIZE / 2
    # Rounded square background with a 1-pixel border.
    r = 12.0
    qx = max(abs(x - c) - (c - r - 1), 0.0)
    qy = max(abs(y - c) - (c - r - 1), 0.0)
    d_box = math.hypot(qx, qy) - r
    if d_box > 0:
        return (0, 0, 0, 0)
    colour = EDGE if d_box > -1.5 else BG
    dx, dy = x - c, y - c
    dist = math.hypot(dx, dy)
    # Eight spokes with knobs beyond the rim.
    for k in range(8):
        a = k * math.pi / 4 + math.pi / 8
        ux, uy = math.cos(a), math.sin(a)
        along = dx * ux + dy * uy
        across = abs(-dx * uy + dy * ux)
        if 0 <= along <= 25 and across <= 1.6:
            colour = ACCENT
        kx, ky = c + ux * 26.5, c + uy * 26.5
        if math.hypot(x - kx, y - ky) <= 3.2:
            colour = ACCENT
    # Rim and hub.
    if 15.5 <= dist <= 20.5:
        colour = ACCENT
    if dist <= 6.0:
        colour = ACCENT
    if dist <= 3.0:
        colour = GOLD
    return colour + (255,)


def render():
    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # filter type: none
        for px in range(SIZE):
            acc = [0, 0, 0, 0]
            for sy in range(SS):
                for sx in range(SS):
                    r, g, b, a = shade(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SS * SS
            alpha = acc[3] / n
            if acc[3]:
                row += bytes([round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(alpha)])
            else:
                row += bytes([0, 0, 0, 0])
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def main(path):
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(render(), 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "assets/korvex_icon.png")
