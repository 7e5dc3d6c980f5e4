#!/usr/bin/python3
"""Writes camera-size RAW files for the RAW development benchmark: CFA DNGs
(RGGB, 16 bits, uncompressed) as tests/support/imaging_fixtures.h's
ramp_dng() makes them, whose sensor values rise from left to right, each
row shifted from the one above, at the sizes of common cameras.

    make_bench_raws.py OUT_DIR

  raw_12mp.dng   4000 x 3000      raw_24mp.dng   6000 x 4000
  raw_45mp.dng   8256 x 5504      raw_2mp.dng    1920 x 1080

A file already there is kept.
"""
import struct
import sys
from pathlib import Path

SIZES = {"raw_2mp.dng": (1920, 1080), "raw_12mp.dng": (4000, 3000),
         "raw_24mp.dng": (6000, 4000), "raw_45mp.dng": (8256, 5504)}


def rationals(pairs):
    return b"".join(struct.pack("<iI", n, d) for n, d in pairs)


def dng(w, h):
    ramp = b"".join(struct.pack("<H", x * 65535 // (w - 1)) for x in range(w))
    rows = []
    for y in range(h):
        shift = 2 * ((y * 7) % w)
        rows.append(ramp[shift:] + ramp[:shift])
    pixels = b"".join(rows)
    entries = [
        (254, 4, 1, struct.pack("<I", 0)), (256, 4, 1, struct.pack("<I", w)),
        (257, 4, 1, struct.pack("<I", h)), (258, 3, 1, struct.pack("<HH", 16, 0)),
        (259, 3, 1, struct.pack("<HH", 1, 0)), (262, 3, 1, struct.pack("<HH", 32803, 0)),
        (271, 2, 7, b"Vorpix\0"), (272, 2, 5, b"Ramp\0"), (273, 4, 1, None),
        (274, 3, 1, struct.pack("<HH", 1, 0)), (277, 3, 1, struct.pack("<HH", 1, 0)),
        (278, 4, 1, struct.pack("<I", h)), (279, 4, 1, struct.pack("<I", len(pixels))),
        (284, 3, 1, struct.pack("<HH", 1, 0)), (33421, 3, 2, struct.pack("<HH", 2, 2)),
        (33422, 1, 4, b"\0\1\1\2"), (50706, 1, 4, b"\1\4\0\0"),
        (50708, 2, 12, b"Vorpix Ramp\0"), (50714, 4, 1, struct.pack("<I", 0)),
        (50717, 4, 1, struct.pack("<I", 65535)),
        (50721, 10, 9, rationals([(3240, 1000), (-1537, 1000), (-499, 1000), (-969, 1000),
                                  (1876, 1000), (42, 1000), (56, 1000), (-204, 1000),
                                  (1057, 1000)])),
        (50728, 5, 3, rationals([(1, 1), (1, 1), (1, 1)])),
        (50778, 3, 1, struct.pack("<HH", 21, 0)),
    ]
    ifd_size = 2 + 12 * len(entries) + 4
    extra_at = 8 + ifd_size
    extra = b""
    offsets = {}
    for tag, _, _, data in entries:
        if data is not None and len(data) > 4:
            offsets[tag] = extra_at + len(extra)
            extra += data + (b"\0" if len(data) % 2 else b"")
    strip_at = extra_at + len(extra)
    ifd = struct.pack("<H", len(entries))
    for tag, kind, count, data in entries:
        ifd += struct.pack("<HHI", tag, kind, count)
        if tag == 273:
            ifd += struct.pack("<I", strip_at)
        elif len(data) > 4:
            ifd += struct.pack("<I", offsets[tag])
        else:
            ifd += data.ljust(4, b"\0")
    ifd += struct.pack("<I", 0)
    return b"II*\0" + struct.pack("<I", 8) + ifd + extra + pixels


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, (w, h) in SIZES.items():
        if not (out / name).exists():
            tmp = out / (name + ".tmp")
            tmp.write_bytes(dng(w, h))
            tmp.rename(out / name)
    print(out)


if __name__ == "__main__":
    main()
