#!/usr/bin/env python3
"""Turns an Xvfb frame buffer (XWD, 32 bits per pixel) into a PNG cropped to what is not the
black root window: xwd2png.py SCREEN.xwd OUT.png"""
import struct, sys, zlib

data = open(sys.argv[1], "rb").read()
h = struct.unpack(">25I", data[:100])
header_size, width, height = h[0], h[4], h[5]
byte_order, bpp, bytes_per_line = h[7], h[11], h[12]
masks, ncolors = h[14:17], h[19]
if bpp != 32:
    sys.exit("unexpected frame buffer depth: %d bits per pixel" % bpp)
pixels = data[header_size + 12 * ncolors:]
fmt = "<I" if byte_order == 0 else ">I"

def shift(mask):
    return (mask & -mask).bit_length() - 1

shifts = [shift(m) for m in masks]
rows = []
for y in range(height):
    line = pixels[y * bytes_per_line:y * bytes_per_line + 4 * width]
    rows.append([tuple((v & m) >> s for m, s in zip(masks, shifts))
                 for (v,) in struct.iter_unpack(fmt, line)])
# Crop to what is not the black root.
ys = [y for y in range(height) if any(p != (0, 0, 0) for p in rows[y])]
if not ys:
    sys.exit("the window did not appear on the virtual screen")
xs = [x for x in range(width) if any(rows[y][x] != (0, 0, 0) for y in ys)]
x0, x1, y0, y1 = xs[0], xs[-1] + 1, ys[0], ys[-1] + 1
raw = b"".join(b"\0" + bytes(c for p in rows[y][x0:x1] for c in p) for y in range(y0, y1))

def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", x1 - x0, y1 - y0, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
open(sys.argv[2], "wb").write(png)
print("%s: %dx%d" % (sys.argv[2], x1 - x0, y1 - y0))
