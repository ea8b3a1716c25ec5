#!/usr/bin/env python3
"""Reads a screenshot in the X window dump form (xwd) and answers questions about a box of it.

  xwd_image.py rows FILE X Y W H       prints the number of text rows in the box: runs of pixel
                                       rows that hold anything besides the box's background
                                       (its most common colour), then the runs as TOP+HEIGHT
  xwd_image.py colours FILE X Y W H    prints how often each colour occurs in the box, most
                                       common first, as #rrggbb COUNT
  xwd_image.py png FILE X Y W H OUT    writes the box as a PNG picture to OUT (to look at)

Only the standard library: true-colour dumps of 24 or 32 bits a pixel, as Xvfb makes them.
"""
import struct
import sys
import zlib
from collections import Counter


def load(path):
    with open(path, "rb") as f:
        data = f.read()
    # The header is 25 big-endian 32-bit words, the window name follows up to header_size.
    fields = struct.unpack(">25I", data[:100])
    (header_size, _version, _format, _depth, width, height, _xoffset, byte_order, _unit,
     _bit_order, _pad, bits_per_pixel, bytes_per_line, _visual, red_mask, green_mask,
     blue_mask, _bits_per_rgb, _entries, ncolors) = fields[:20]
    if bits_per_pixel not in (24, 32):
        raise SystemExit(f"{path}: {bits_per_pixel} bits a pixel is not supported")
    start = header_size + ncolors * 12
    pixel_bytes = bits_per_pixel // 8
    order = "little" if byte_order == 0 else "big"

    def shift(mask):
        return (mask & -mask).bit_length() - 1

    shifts = [(mask, shift(mask)) for mask in (red_mask, green_mask, blue_mask)]

    def pixel(x, y):
        at = start + y * bytes_per_line + x * pixel_bytes
        value = int.from_bytes(data[at:at + pixel_bytes], order)
        return tuple((value & mask) >> s for mask, s in shifts)

    return width, height, pixel


def box(arguments):
    path, x, y, w, h = arguments[0], *map(int, arguments[1:5])
    width, height, pixel = load(path)
    x0, y0 = max(x, 0), max(y, 0)
    x1, y1 = min(x + w, width), min(y + h, height)
    if x0 >= x1 or y0 >= y1:
        raise SystemExit(f"the box {w}x{h}+{x}+{y} lies outside the {width}x{height} image")
    return [[pixel(px, py) for px in range(x0, x1)] for py in range(y0, y1)], y0


def rows(arguments):
    lines, top = box(arguments)
    background = Counter(p for line in lines for p in line).most_common(1)[0][0]
    runs = []
    for offset, line in enumerate(lines):
        if any(p != background for p in line):
            if runs and runs[-1][1] == offset:
                runs[-1][1] = offset + 1
            else:
                runs.append([offset, offset + 1])
    print(len(runs), " ".join(f"{top + a}+{b - a}" for a, b in runs))


def colours(arguments):
    lines, _ = box(arguments)
    for (r, g, b), n in Counter(p for line in lines for p in line).most_common():
        print(f"#{r:02x}{g:02x}{b:02x} {n}")


def png(arguments):
    lines, _ = box(arguments[:5])
    raw = b"".join(b"\0" + bytes(c for p in line for c in p) for line in lines)

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", len(lines[0]), len(lines), 8, 2, 0, 0, 0)
    with open(arguments[5], "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    commands = {"rows": (rows, 7), "colours": (colours, 7), "png": (png, 8)}
    if sys.argv[1:2] and sys.argv[1] in commands and len(sys.argv) == commands[sys.argv[1]][1]:
        commands[sys.argv[1]][0](sys.argv[2:])
    else:
        raise SystemExit(__doc__)
