#!/usr/bin/env python3
"""The analysis cache of a folder as the fast job meets it, on the real
backend (pages_test_server) over 127.0.0.1:

    cache_file_probe.py SERVER STATIC WORK_DIR [--runs N] [--skip-dense]

sparse:  a folder of 8 photos whose `.quorvel_infos.json` is a sparse file of
         100 GiB (`truncate -s 100G`): the job's end, its time and the
         server's peak memory above its resident set before the start.
small:   the same 8 photos beside a real 4 GiB cache (its records padded with
         the white space a reader skips, every byte on disk): the job's end,
         its time and the peak memory.
large:   the same cache in a folder of 8200 photos (hard links of the 8), so
         many that a cache of 4 GiB is within what they could need; a cancel
         sent 2 s after the start: the time from the cancel to the job's end,
         and the peak memory.

WORK_DIR must hold 4.5 GiB more than it does (checked first); everything
the probe makes goes into WORK_DIR/cache-probe and is removed at the end.
The photos are made with ImageMagick on one thread. Each figure is the
median of N runs (3), each run on a fresh server; the load average is
printed beside each line."""

import json
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from bench_server import Server  # noqa: E402

DENSE_BYTES = 4 << 30
LARGE_PHOTOS = 8200


def run_job(binary, static, folder, cancel_after=None, deadline=600):
    """(end status, error text, seconds from start, seconds from the cancel, peak bytes)."""
    server = Server(binary, static)
    try:
        before = server.memory("VmRSS")
        server.reset_peak()
        start = time.monotonic()
        server.call("/api/start", {"folder": str(folder), "engine": "fast", "dry_run": True})
        cancelled_at = None
        while True:
            job = server.call("/api/job")
            now = time.monotonic()
            if job.get("status") in ("done", "error", "cancelled"):
                after_cancel = None if cancelled_at is None else now - cancelled_at
                peak = max(0, server.memory("VmHWM") - before)
                return job["status"], job.get("error") or "", now - start, after_cancel, peak
            if cancel_after is not None and cancelled_at is None and now - start >= cancel_after:
                server.call("/api/cancel_job", {})
                cancelled_at = time.monotonic()
            if now - start > deadline:
                return "still running", "", now - start, None, 0
            time.sleep(0.01)
    finally:
        server.close()


def make_photos(folder):
    folder.mkdir(parents=True, exist_ok=True)
    for i in range(8):
        subprocess.run(["convert", "-limit", "thread", "1", "-seed", str(i + 1), "-size",
                        "640x480", "plasma:fractal", "-quality", "90",
                        str(folder / ("IMG_%04d.JPG" % i))], check=True)
        # A second apart, as a burst.
        os.utime(folder / ("IMG_%04d.JPG" % i), (1714550400 + i, 1714550400 + i))


def write_dense_cache(path, records_text):
    """The records, then spaces up to DENSE_BYTES, every byte written."""
    block = b" " * (64 << 20)
    with open(path, "wb") as out:
        data = records_text.encode()
        out.write(data)
        left = DENSE_BYTES - len(data)
        while left > 0:
            out.write(block[:min(left, len(block))])
            left -= min(left, len(block))
        out.flush()
        os.fsync(out.fileno())


def line(name, results, with_cancel=False):
    statuses = sorted({r[0] for r in results})
    errors = sorted({r[1] for r in results if r[1]})
    text = "%-7s end %-10s job %6.2f s" % (name, "/".join(statuses),
                                          statistics.median(r[2] for r in results))
    if with_cancel:
        waits = [r[3] for r in results if r[3] is not None]
        text += "  after the cancel %6.2f s" % statistics.median(waits) if waits else \
            "  (ended before the cancel)"
    text += "  peak +%5.0f MiB  load %.1f" % (
        statistics.median(r[4] for r in results) / 2**20, os.getloadavg()[0])
    print(text, flush=True)
    for e in errors:
        print("        error: %s" % e[:200], flush=True)


def main():
    args = sys.argv[1:]
    runs = 3
    if "--runs" in args:
        i = args.index("--runs")
        runs = int(args[i + 1])
        del args[i:i + 2]
    dense = "--skip-dense" not in args
    args = [a for a in args if a != "--skip-dense"]
    binary, static, work = args
    root = Path(work) / "cache-probe"
    if dense:
        free = shutil.disk_usage(work).free
        if free < DENSE_BYTES + (512 << 20):
            sys.exit("cache_file_probe: %s has %.1f GiB free; the dense cache needs 4.5 GiB"
                     % (work, free / 2**30))
    shutil.rmtree(root, ignore_errors=True)
    try:
        small = root / "small"
        make_photos(small)
        # A real cache of the 8 photos: what a finished job leaves.
        status = run_job(binary, static, small)[0]
        if status != "done":
            sys.exit("cache_file_probe: the first analysis ended %s" % status)
        records = (small / ".quorvel_infos.json").read_text()

        cache = small / ".quorvel_infos.json"
        results = []
        for _ in range(runs):
            cache.write_text("[]")
            os.truncate(cache, 100 << 30)
            results.append(run_job(binary, static, small))
        line("sparse", results)
        if not dense:
            return

        write_dense_cache(cache, records)
        dense_copy = root / "dense.json"
        os.link(cache, dense_copy)  # kept while a job replaces the folder's cache
        results = []
        for _ in range(runs):
            if not os.path.samefile(cache, dense_copy):
                cache.unlink()
                os.link(dense_copy, cache)
            results.append(run_job(binary, static, small))
        line("small", results)

        large = root / "large"
        large.mkdir()
        photos = sorted(small.glob("IMG_*.JPG"))
        for i in range(LARGE_PHOTOS):
            os.link(photos[i % len(photos)], large / ("IMG_%05d.JPG" % i))
        results = []
        for _ in range(runs):
            target = large / ".quorvel_infos.json"
            if target.exists():
                target.unlink()
            os.link(dense_copy, target)
            results.append(run_job(binary, static, large, cancel_after=2.0))
        line("large", results, with_cancel=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
