#!/usr/bin/python3
"""Makes a folder of phone-like HEIC photos for the HEIF benchmarks: each a
12 MP picture (4032 x 3024) stored as a grid of 512 x 512 tiles, 8 columns
by 6 rows, with an Exif item, as phones store their photos. The pictures
come from Debian's plasma wallpapers, enlarged, with sensor-like noise
(seeded), in bursts of four frames per scene (small crops and exposure
steps); every fourth photo is tagged Orientation 6. Tiles are coded by
heif-enc on one x265 thread each, several tiles at a time; the grid and its
items are put together by tests/fixtures/make_heif_files.py.

    make_bench_heics.py OUT_DIR [N]      (N photos, 16 by default)

A photo already there is kept.
"""
import concurrent.futures
import os
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "fixtures"))
import make_heif_files as heif  # noqa: E402

WIDTH, HEIGHT, TILE = 4032, 3024, 512
COLS, ROWS = (WIDTH + TILE - 1) // TILE, (HEIGHT + TILE - 1) // TILE
SCENES = ["ColorfulCups", "EveningGlow", "ColdRipple", "BytheWater", "Path", "Grey", "Kite",
          "OneStandsOut", "Autumn", "FallenLeaf", "DarkestHour", "PastelHills"]
ENV = dict(os.environ, MAGICK_THREAD_LIMIT="1")


def exif_tiff(orientation):
    """A little-endian TIFF structure whose first directory holds Orientation."""
    entries = struct.pack("<HHII", 0x0112, 3, 1, orientation)
    return b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", 1) + entries + struct.pack("<I", 0)


def code_tile(png, heic):
    heif.encode(png, heic, "-q", "70", "-p", "x265:pools=none", "-p", "x265:frame-threads=1")
    return heif.coded_image(heic)


def make_photo(index, out, work):
    dst = out / ("IMG_%04d.heic" % index)
    if dst.exists():
        return
    scene = SCENES[(index // 4) % len(SCENES)]
    src = Path("/usr/share/wallpapers") / scene / "contents/images/2560x1600.jpg"
    if not src.exists():
        src = Path("/usr/share/wallpapers") / scene / "contents/images/1440x900.jpg"
    k = index % 4
    picture = work / ("photo_%d.png" % index)
    source = [str(src)] if src.exists() else ["-seed", str(index), "-size", "4200x3150",
                                              "plasma:fractal"]
    subprocess.run([heif.CONVERT, *source, "-resize", "%dx%d^" % (WIDTH + 120, HEIGHT + 90),
                    "-gravity", "center", "-extent", "%dx%d" % (WIDTH + 120, HEIGHT + 90),
                    "-gravity", "northwest", "-crop",
                    "%dx%d+%d+%d" % (WIDTH, HEIGHT, 20 * k + 10, 15 * k + 10), "+repage",
                    "-modulate", str(97 + 2 * k), "-seed", str(index), "-attenuate", "0.2",
                    "+noise", "Gaussian", "PNG24:" + str(picture)], check=True, env=ENV)
    jobs = []
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        for row in range(ROWS):
            for col in range(COLS):
                png = work / ("tile_%d_%d_%d.png" % (index, row, col))
                subprocess.run([heif.CONVERT, str(picture), "-virtual-pixel", "edge", "-define",
                                "distort:viewport=%dx%d+%d+%d" % (TILE, TILE, col * TILE,
                                                                  row * TILE),
                                "-filter", "point", "-distort", "SRT", "0", "+repage",
                                "PNG24:" + str(png)], check=True, env=ENV)
                jobs.append(pool.submit(code_tile, png, png.with_suffix(".heic")))
        tiles = [j.result() for j in jobs]
    items, properties, associations = [], [], []
    for n, (hvcc, (w, h), data) in enumerate(tiles):
        properties += [hvcc, heif.ispe_box(w, h)]
        items.append((n + 1, b"hvc1", True, data, False))
        associations.append((n + 1, [(len(properties) - 1, True), (len(properties), False)]))
    grid_id, exif_id = len(tiles) + 1, len(tiles) + 2
    properties += [heif.ispe_box(WIDTH, HEIGHT), heif.pixi_box()]
    items.append((grid_id, b"grid", False, heif.grid_data(ROWS, COLS, WIDTH, HEIGHT), True))
    associations.append((grid_id, [(len(properties) - 1, False), (len(properties), False)]))
    items.append((exif_id, b"Exif", True,
                  struct.pack(">I", 0) + exif_tiff(6 if index % 4 == 3 else 1), False))
    data = heif.write_heif(None, items, grid_id, properties, associations,
                           [(b"dimg", grid_id, list(range(1, len(tiles) + 1))),
                            (b"cdsc", exif_id, [grid_id])])
    tmp = dst.with_suffix(".heic.tmp")
    tmp.write_bytes(data)
    os.utime(tmp, (1714550400 + 600 * (index // 4) + k,) * 2)
    tmp.rename(dst)


def main():
    out = Path(sys.argv[1])
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 16
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        for i in range(n):
            make_photo(i, out, Path(work))
    print(out)


if __name__ == "__main__":
    main()
