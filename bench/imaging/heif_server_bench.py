#!/usr/bin/python3
"""Crafted HEIC files against a real backend (pages_test_server): for each, a
fast analysis of a folder holding it beside a few photos, one 240 px
thumbnail of it, a frame export of the folder's photos (each a winner of its
own group), and thumbnails of 16 copies of it at once while /api/status is
asked every 100 ms (the longest answer is reported). Memory is the server's peak resident set (VmHWM, reset before
each step through clear_refs) above its resident set just before the step,
plus the most the HEIF workers it starts meanwhile held at once: at each look,
every 5 ms, the high-water marks of the workers alive then, added up (a worker
that lives less than that, or peaks in its last moment, is counted short;
the server's and the workers' peaks need not fall together, so the sum is
the most they could have held at once).

    heif_server_bench.py SERVER STATIC_DIR HEIF_DIR [FILE...] [--runs N] [--no-sixteen] [--only]

HEIF_DIR is the output of tests/fixtures/make_heif_files.py; the files are
its crafted ones of each kind (and FILE..., any others to try; with --only,
FILE... alone; --no-sixteen leaves out the 16 thumbnails at once). Each figure
is the median of N runs (3), each run on a fresh server; the load average is
printed beside each file's line.
"""
import concurrent.futures
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from bench_server import Server, status_field  # noqa: E402

CRAFTED = ["two_primaries.heic", "duplicate_infe.heic", "second_iinf.heic",
           "tile_alpha_20000.heic", "nested_grids_7.heic", "many_items.heic", "many_tiles.heic",
           "tiles_512_alpha.heic", "empty_extents.heic", "overlapping_extents.heic",
           "second_meta.heic", "padded_reference.heic", "mime_overlapping_extents.heic",
           "exif_repeated_bytes.heic", "zero_width_extents.heic",
           "tiles_512.heic", "grid.heic"]
NEIGHBOURS = ["grid.heic", "photo_alpha.heic", "tile_0_0.heic"]


def workers_at_once(pid, peak, done):
    """Until done is set, the most the server's workers held together: at
    each look, the high-water marks of the workers alive then, added up."""
    tasks = Path("/proc/%d/task" % pid)
    while not done.is_set():
        try:
            children = [c for t in tasks.iterdir()
                        for c in (t / "children").read_text().split()]
        except OSError:
            children = []
        together = sum(status_field(child, "VmHWM") for child in children)
        peak[0] = max(peak[0], together)
        time.sleep(0.005)


def step(server, act):
    """Seconds and bytes above the resident set before it, with the most the
    workers held at once added."""
    before = server.memory("VmRSS")
    server.reset_peak()
    peaks, done = [0], threading.Event()
    sampler = threading.Thread(target=workers_at_once, args=(server.proc.pid, peaks, done))
    sampler.start()
    start = time.monotonic()
    try:
        act()
    finally:
        elapsed = time.monotonic() - start
        done.set()
        sampler.join()
    return elapsed, max(0, server.memory("VmHWM") - before) + peaks[0]


def one_run(binary, static, heif_dir, path, sixteen_at_once=True):
    folder = Path(tempfile.mkdtemp(prefix="heif-bench-"))
    try:
        for n in NEIGHBOURS:
            shutil.copy(Path(heif_dir) / n, folder / ("neighbour_" + n))
        shutil.copy(path, folder / Path(path).name)
        server = Server(binary, static)
        try:
            skipped = []

            def analyse():
                server.call("/api/start", {"folder": str(folder), "dry_run": True,
                                           "engine": "fast", "prescreen_enabled": False})
                while True:
                    job = server.call("/api/job")
                    if job.get("status") in ("done", "error", "cancelled"):
                        skipped.extend(job.get("skipped_sample", []))
                        return
                    time.sleep(0.02)

            analysis = step(server, analyse)
            query = urllib.parse.urlencode({"path": str(folder / Path(path).name), "w": 240})
            thumb = step(server, lambda: server.request("/api/image?" + query))

            exported = []

            def export():
                try:
                    server.call("/api/watermark/start", {"template": "A"})
                except urllib.error.HTTPError:
                    return  # no winner: the photo shares its group with a neighbour
                exported.append(True)
                while True:
                    status = server.call("/api/watermark/status")
                    if status.get("status") not in ("running", "starting", ""):
                        return
                    time.sleep(0.02)

            framed = step(server, export)
            if not exported:
                framed = (float("nan"), float("nan"))
            if not sixteen_at_once:
                return analysis, thumb, framed, (0.0, 0), 0.0, skipped
            # 16 copies at once (each its own file: no thumbnail comes from the
            # cache), /api/status asked every 100 ms meanwhile.
            copies = []
            for i in range(16):
                copy = folder / ("copy_%02d%s" % (i, Path(path).suffix))
                shutil.copy(path, copy)
                copies.append(urllib.parse.urlencode({"path": str(copy), "w": 240}))
            waits, done = [], threading.Event()

            def poll():
                while not done.is_set():
                    start = time.monotonic()
                    server.call("/api/status", timeout=120)
                    waits.append(time.monotonic() - start)
                    time.sleep(0.1)

            poller = threading.Thread(target=poll)
            poller.start()
            with concurrent.futures.ThreadPoolExecutor(16) as pool:
                sixteen = step(server, lambda: list(
                    pool.map(lambda q: server.request("/api/image?" + q), copies)))
            done.set()
            poller.join()
            return analysis, thumb, framed, sixteen, max(waits, default=0.0), skipped
        finally:
            server.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    args = sys.argv[1:]
    runs = 3
    if "--runs" in args:
        i = args.index("--runs")
        runs = int(args[i + 1])
        del args[i:i + 2]
    sixteen_at_once = "--no-sixteen" not in args
    only_named = "--only" in args
    args = [a for a in args if a not in ("--no-sixteen", "--only")]
    binary, static, heif_dir, *extra = args
    files = ([] if only_named else [str(Path(heif_dir) / n) for n in CRAFTED]) + extra
    print("%-28s %9s %9s %9s %9s %9s %9s %9s %9s %9s  load" %
          ("file", "anal s", "anal MiB", "thumb s", "thumb MiB", "frame s", "frame MiB",
           "16x s", "16x MiB", "status s"))
    for path in files:
        results = [one_run(binary, static, heif_dir, path, sixteen_at_once) for _ in range(runs)]
        med = lambda f: statistics.median(f(r) for r in results)  # noqa: E731
        load = os.getloadavg()[0]
        print("%-28s %9.2f %9.0f %9.2f %9.0f %9.2f %9.0f %9.2f %9.0f %9.2f  %.1f" % (
            Path(path).name[:28], med(lambda r: r[0][0]), med(lambda r: r[0][1]) / 2**20,
            med(lambda r: r[1][0]), med(lambda r: r[1][1]) / 2**20,
            med(lambda r: r[2][0]), med(lambda r: r[2][1]) / 2**20,
            med(lambda r: r[3][0]), med(lambda r: r[3][1]) / 2**20,
            med(lambda r: r[4]), load), flush=True)
        for item in results[0][5]:
            print("    skipped: %s" % json.dumps(item, ensure_ascii=False)[:200], flush=True)


if __name__ == "__main__":
    main()
