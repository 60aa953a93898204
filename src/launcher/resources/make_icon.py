#!/usr/bin/env python3
"""Writes a Windows icon file (.ico) from PNG images, one image per size.

    make_icon.py OUT.ico IMAGE.png...

Each PNG goes into the icon as it is (icons hold PNG images since Windows
Vista); the directory entry takes the size from the PNG's header. Images
must be square and at most 256 pixels wide.
"""

import os
import struct
import sys


def png_size(data, name):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        sys.exit("make_icon: %s is not a PNG image" % name)
    width, height = struct.unpack(">II", data[16:24])
    if width != height or not 1 <= width <= 256:
        sys.exit("make_icon: %s is %dx%d, not a square of at most 256" % (name, width, height))
    return width


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: make_icon.py OUT.ico IMAGE.png...")
    images = []
    for name in sys.argv[2:]:
        with open(name, "rb") as f:
            data = f.read()
        images.append((png_size(data, name), data))
    images.sort(key=lambda i: -i[0])  # largest first, as Windows lists them
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, data in images:
        # Width and height 0 mean 256; 32 bits per pixel, one plane.
        side = 0 if size == 256 else size
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out = sys.argv[1]
    with open(out + ".tmp", "wb") as f:
        f.write(header + entries + b"".join(d for _, d in images))
    os.replace(out + ".tmp", out)


if __name__ == "__main__":
    main()
