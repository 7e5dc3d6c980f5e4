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
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "fixtures"))
from make_ramp_dng import dng, ramp_row  # noqa: E402

SIZES = {"raw_2mp.dng": (1920, 1080), "raw_12mp.dng": (4000, 3000),
         "raw_24mp.dng": (6000, 4000), "raw_45mp.dng": (8256, 5504)}


def pixels(w, h):
    """The ramp, each row shifted from the one above."""
    ramp = ramp_row(w)
    rows = []
    for y in range(h):
        shift = 2 * ((y * 7) % w)
        rows.append(ramp[shift:] + ramp[:shift])
    return b"".join(rows)


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, (w, h) in SIZES.items():
        if not (out / name).exists():
            tmp = out / (name + ".tmp")
            tmp.write_bytes(dng(w, h, pixels=pixels(w, h)))
            tmp.rename(out / name)
    print(out)


if __name__ == "__main__":
    main()
