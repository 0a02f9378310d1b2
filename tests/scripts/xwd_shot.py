#!/usr/bin/env python3
"""Reads an X frame buffer dump (XWD, as Xvfb -fbdir writes it), saves it as PNG and prints how
many colours a region holds and a digest of its pixels: xwd_shot.py DUMP OUT.png X Y W H.
Plain Python: no imaging library."""
import hashlib
import struct
import sys
import zlib


def read_xwd(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = struct.unpack(">25I", data[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    bits_per_pixel, bytes_per_line, ncolors = fields[11], fields[12], fields[19]
    byte_order = fields[7]
    if bits_per_pixel != 32:
        raise SystemExit(f"unsupported depth: {bits_per_pixel} bits per pixel")
    start = header_size + ncolors * 12
    order = "<" if byte_order == 0 else ">"
    rows = []
    for y in range(height):
        line = data[start + y * bytes_per_line : start + y * bytes_per_line + width * 4]
        pixels = struct.unpack(f"{order}{width}I", line)
        rows.append([((p >> 16) & 255, (p >> 8) & 255, p & 255) for p in pixels])
    return width, height, rows


def write_png(path, width, height, rows):
    raw = b"".join(b"\0" + bytes(c for pixel in row for c in pixel) for row in rows)
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def main():
    dump, out, x, y, w, h = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:7])
    width, height, rows = read_xwd(dump)
    write_png(out, width, height, rows)
    region = [pixel for row in rows[y : y + h] for pixel in row[x : x + w]]
    digest = hashlib.sha1(bytes(c for pixel in region for c in pixel)).hexdigest()[:12]
    print(len(set(region)), digest)


if __name__ == "__main__":
    main()
