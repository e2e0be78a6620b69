#!/usr/bin/env python3
# make_icons.py -- draws the sample bundle's icons (res/icon/*.png, *.ico) from code.
# SPDX-License-Identifier: MIT
# Run from the sample folder; the output is committed, so the build needs no Python.
import math
import struct
import zlib


def png(size, pixel):
    """A truecolour+alpha PNG of size x size pixels; pixel(x, y) gives (r, g, b, a)."""
    rows = b"".join(
        b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(size)) for y in range(size))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def ico(size, pixel):
    """An ICO file holding one PNG image."""
    image = png(size, pixel)
    return (struct.pack("<HHH", 0, 1, 1) +
            struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), 6 + 16) + image)


def badge(size, fill, ring=(255, 255, 255), dot=None):
    """A rounded square in `fill` with an open ring (a "C") and an optional dot."""
    centre = (size - 1) / 2

    def pixel(x, y):
        dx, dy = x - centre, y - centre
        corner = size * 0.22
        qx = max(abs(dx) - (size / 2 - corner), 0)
        qy = max(abs(dy) - (size / 2 - corner), 0)
        if math.hypot(qx, qy) > corner:
            return (0, 0, 0, 0)
        r = math.hypot(dx, dy)
        angle = math.degrees(math.atan2(dy, dx))
        if size * 0.22 <= r <= size * 0.34 and not -40 <= angle <= 40:
            return ring + (255,)
        if dot and math.hypot(dx - size * 0.26, dy - size * 0.26) <= size * 0.12:
            return dot + (255,)
        return fill + (255,)

    return pixel


if __name__ == "__main__":
    files = {
        "res/icon/corvexia_client.png": png(48, badge(48, (32, 112, 160))),
        "res/icon/online.ico": ico(16, badge(16, (40, 150, 70))),
        "res/icon/offline.ico": ico(16, badge(16, (128, 128, 128))),
        "res/icon/online_ctrl.ico": ico(16, badge(16, (40, 150, 70), dot=(240, 180, 30))),
    }
    for path, data in files.items():
        with open(path, "wb") as out:
            out.write(data)
