#!/usr/bin/env python3
"""Draws kvupdate's application icon and writes it as a Windows .ico.

The icon is ours, drawn here from a few shapes: a rounded blue tile, a drive body
across it and a green arrow pointing up into the drive (new firmware going in).
Sizes 16, 32 and 48 pixels, 32-bit BGRA with the AND mask. The build uses the
committed kvupdate.ico; run this only to change the picture:

    python3 platform/win32/resources/make-icon.py platform/win32/resources/kvupdate.ico
"""
import struct
import sys

TILE = (0x1F, 0x4E, 0x8C)
TILE_EDGE = (0x15, 0x36, 0x63)
DRIVE = (0xEE, 0xF1, 0xF5)
DRIVE_SHADE = (0xB8, 0xC2, 0xCF)
LED = (0x2E, 0xB8, 0x4B)
ARROW = (0x3B, 0xD1, 0x5C)


def inside_rounded(x, y, x0, y0, x1, y1, r):
    """Whether pixel centre (x, y) lies in the rounded rectangle [x0, x1) x [y0, y1)."""
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def pixel(u, v):
    """Colour and alpha at unit coordinates (u, v) in [0, 1), v growing downwards."""
    if not inside_rounded(u, v, 0.02, 0.02, 0.98, 0.98, 0.18):
        return None
    colour = TILE if inside_rounded(u, v, 0.07, 0.07, 0.93, 0.93, 0.14) else TILE_EDGE
    # The arrow: a shaft and a head, above the drive and reaching into it.
    shaft = 0.44 <= u < 0.56 and 0.30 <= v < 0.62
    head = v >= 0.10 and v < 0.36 and abs(u - 0.5) <= (v - 0.10) * 0.95
    # The drive: a flat box in the lower half with a shaded front and a lit LED.
    drive = inside_rounded(u, v, 0.14, 0.56, 0.86, 0.86, 0.05)
    if drive:
        colour = DRIVE_SHADE if v >= 0.76 else DRIVE
        if 0.68 <= u < 0.78 and 0.64 <= v < 0.72:
            colour = LED
    if (shaft or head) and v < 0.66:
        colour = ARROW
    return colour


def image(size):
    """One icon image: BITMAPINFOHEADER, BGRA rows bottom-up, AND mask bottom-up."""
    samples = 4  # 4 x 4 samples per pixel smooth the edges
    rows, mask_rows = [], []
    for y in range(size):
        row, mask = bytearray(), 0
        mask_bytes = bytearray()
        for x in range(size):
            r = g = b = a = 0
            for sy in range(samples):
                for sx in range(samples):
                    c = pixel((x + (sx + 0.5) / samples) / size, (y + (sy + 0.5) / samples) / size)
                    if c is not None:
                        r += c[0]
                        g += c[1]
                        b += c[2]
                        a += 1
            n = samples * samples
            if a:
                row += bytes((b // a, g // a, r // a, 255 * a // n))
            else:
                row += bytes(4)
            mask = (mask << 1) | (0 if a else 1)
            if x % 8 == 7:
                mask_bytes.append(mask)
                mask = 0
        while len(mask_bytes) % 4:
            mask_bytes.append(0)
        rows.append(bytes(row))
        mask_rows.append(bytes(mask_bytes))
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, 0, 0, 0, 0, 0)
    return header + b"".join(reversed(rows)) + b"".join(reversed(mask_rows))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make-icon.py OUT.ico")
    sizes = (16, 32, 48)
    images = [image(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(sys.argv[1], "wb") as f:
        f.write(out + b"".join(images))


if __name__ == "__main__":
    main()
