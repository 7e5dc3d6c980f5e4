#!/usr/bin/python3
"""The backend in a memory cgroup of 4 GiB (pages_test_server, moved into the
cgroup as it starts): 16 thumbnails at once of 16 copies of a flat
13300 x 13300 PNG of about 540 KB (530 MB each decoded), then a fast
analysis of a folder of 16 copies of it, while /api/status is asked every
100 ms. Reported: whether the server was killed (the cgroup's oom_kill
count, the process alive), the answers of the thumbnails, the job's end and
time, the slowest /api/status, and the cgroup's peak memory
(memory.max_usage_in_bytes, reset before each step; memory.peak on v2).

    cgroup_probe.py SERVER [SERVER...] [--limit BYTES] [--runs N] [--no-thumbnails]
                    [--photo FILE]

Each SERVER is a pages_test_server binary (e.g. this tree's
build/release/tests/pages/pages_test_server and an older release's); each
is probed N times (1) on a fresh server, one after the other; with
--no-thumbnails only the analysis runs (an older server that the thumbnails
kill still shows what its analysis does); with --photo, FILE (a HEIC, say)
takes the PNG's place. It needs root
and a memory cgroup it may create a group in (v1 at /sys/fs/cgroup/memory,
or v2 with the memory controller); elsewhere it says so and stops.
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
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from bench_server import Server  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
PYTHON = "/usr/bin/python3"


def fail(text):
    print("cgroup_probe: " + text, file=sys.stderr)
    sys.exit(2)


class Cgroup:
    """A fresh memory cgroup below this process's own, v1 or v2."""

    def __init__(self, limit):
        own = Path("/proc/self/cgroup").read_text().splitlines()
        v1 = [line.split(":", 2)[2] for line in own if "memory" in line.split(":")[1].split(",")]
        v2 = [line.split(":", 2)[2] for line in own if line.startswith("0::")]
        name = "vorpix_probe_%d" % os.getpid()
        if v1 and Path("/sys/fs/cgroup/memory").is_dir():
            self.v2 = False
            self.path = Path("/sys/fs/cgroup/memory" + v1[0].rstrip("/")) / name
        elif v2 and Path("/sys/fs/cgroup/cgroup.controllers").exists():
            self.v2 = True
            self.path = Path("/sys/fs/cgroup" + v2[0].rstrip("/")) / name
        else:
            fail("no memory cgroup hierarchy found")
        try:
            self.path.mkdir()
        except OSError as e:
            fail("cannot make a memory cgroup at %s: %s (run as root)" % (self.path, e))
        self.write("memory.max" if self.v2 else "memory.limit_in_bytes", str(limit))

    def write(self, name, value):
        (self.path / name).write_text(value)

    def read(self, name):
        return (self.path / name).read_text()

    def reset_peak(self):
        if not self.v2:
            self.write("memory.max_usage_in_bytes", "0")
        elif (self.path / "memory.peak").exists():
            try:
                self.write("memory.peak", "0")  # kernels from 6.12 reset it
            except OSError:
                pass

    def peak(self):
        name = "memory.peak" if self.v2 else "memory.max_usage_in_bytes"
        return int(self.read(name)) if (self.path / name).exists() else 0

    def oom_kills(self):
        text = self.read("memory.events" if self.v2 else "memory.oom_control")
        for line in text.splitlines():
            key, _, value = line.partition(" ")
            if key == "oom_kill":
                return int(value)
        return 0

    def remove(self):
        for _ in range(50):
            try:
                self.path.rmdir()
                return
            except OSError:
                time.sleep(0.1)


def analyse(server, folder, timeout=900):
    """The job's end status, its skipped photos and its time."""
    start = time.monotonic()
    server.request("/api/start", {"folder": str(folder), "dry_run": True, "engine": "fast"})
    while time.monotonic() - start < timeout:
        try:
            _, _, body = server.request("/api/job", timeout=60)
        except OSError:
            return "server gone", [], time.monotonic() - start
        job = json.loads(body)
        if job.get("status") in ("done", "error", "cancelled"):
            return job["status"], job.get("skipped_sample", []), time.monotonic() - start
        time.sleep(0.05)
    return "timed out", [], time.monotonic() - start


def one_run(binary, limit, png, thumbnails=True):
    cgroup = Cgroup(limit)
    work = Path(tempfile.mkdtemp(prefix="vorpix-cgroup-"))
    result = {"server": binary}
    server = None
    try:
        session = work / "session"
        session.mkdir()
        subprocess.run([PYTHON, str(ROOT / "tests/fixtures/make_flat_png.py"),
                        str(session / "first.png"), "64", "48"], check=True)
        copies = work / "copies"
        copies.mkdir()
        for i in range(16):
            shutil.copy(png, copies / ("IMG_%02d%s" % (i, png.suffix)))
        procs = cgroup.path / "cgroup.procs"
        # The server joins the cgroup before it runs a line of its own.
        server = Server(binary, ROOT / "static",
                        preexec_fn=lambda: procs.write_text(str(os.getpid())))
        # A session to ask thumbnails in: the analysis of a folder of one
        # photo, the 16 copies put into it afterwards.
        status, _, _ = analyse(server, session)
        for i in range(16):
            shutil.copy(png, session / ("T_%02d%s" % (i, png.suffix)))

        waits, done = [], threading.Event()

        def poll():
            while not done.is_set():
                start = time.monotonic()
                try:
                    server.request("/api/status", timeout=120)
                    waits.append(time.monotonic() - start)
                except OSError:
                    waits.append(float("inf"))
                    return
                time.sleep(0.1)

        poller = threading.Thread(target=poll)
        poller.start()
        cgroup.reset_peak()
        start = time.monotonic()

        def thumbnail(i):
            query = urllib.parse.urlencode({"path": str(session / ("T_%02d%s" % (i, png.suffix))),
                                            "w": 240})
            try:
                code, headers, body = server.request("/api/image?" + query)
            except OSError as e:
                return "no answer (%s)" % e.__class__.__name__
            if code == 200 and headers.get("X-Image-Status") != "failed" and body[:2] == b"\xff\xd8":
                return "thumbnail"
            return "%d %s" % (code, body[:80].decode("utf-8", "replace"))

        answers = []
        if thumbnails:
            with concurrent.futures.ThreadPoolExecutor(16) as pool:
                answers = list(pool.map(thumbnail, range(16)))
        result["thumbnails_s"] = time.monotonic() - start
        result["thumbnails"] = answers
        result["thumbnails_peak"] = cgroup.peak()
        result["thumbnail_status_max_s"] = max(waits) if waits else None
        waits.clear()
        cgroup.reset_peak()
        status, skipped, seconds = analyse(server, copies) if server.alive() else ("server gone", [], 0)
        result["job"] = status
        result["job_skipped"] = skipped
        result["job_s"] = seconds
        result["job_peak"] = cgroup.peak()
        done.set()
        poller.join()
        result["job_status_max_s"] = max(waits) if waits else None
        result["alive"] = server.alive()
        result["oom_kills"] = cgroup.oom_kills()
    finally:
        if server:
            server.close()
        shutil.rmtree(work, ignore_errors=True)
        cgroup.remove()
    return result


def main():
    args = sys.argv[1:]
    limit, runs, servers, thumbnails, photo = 4 << 30, 1, [], True, None
    while args:
        a = args.pop(0)
        if a == "--no-thumbnails":
            thumbnails = False
        elif a == "--limit":
            limit = int(args.pop(0))
        elif a == "--runs":
            runs = int(args.pop(0))
        elif a == "--photo":
            photo = Path(args.pop(0)).resolve()
        else:
            servers.append(a)
    if not servers:
        fail(__doc__)
    if os.geteuid() != 0:
        fail("needs root to make a memory cgroup")
    data = ROOT / "build" / "bench-data" / "cgroup"
    data.mkdir(parents=True, exist_ok=True)
    png = photo or data / "flat_13300.png"
    if not png.exists():
        subprocess.run([PYTHON, str(ROOT / "tests/fixtures/make_flat_png.py"), str(png), "13300",
                        "13300"], check=True)
    mib = 1 << 20
    print("limit %d MiB, %s: %d bytes; load %s" % (limit // mib, png.name, png.stat().st_size,
                                                  os.getloadavg()))
    for binary in servers:
        for run in range(runs):
            r = one_run(binary, limit, png, thumbnails)
            made = sum(1 for a in r["thumbnails"] if a == "thumbnail")
            others = sorted(set(a for a in r["thumbnails"] if a != "thumbnail"))
            print("%s run %d (load %.1f):" % (binary, run + 1, os.getloadavg()[0]))
            if thumbnails:
                print("  16 thumbnails: %d made in %.1f s%s, peak %.0f MiB, slowest status %.2f s" % (
                    made, r["thumbnails_s"], (" (others: %s)" % others) if others else "",
                    r["thumbnails_peak"] / mib, r["thumbnail_status_max_s"] or 0))
            print("  analysis of 16 copies: %s in %.1f s (%d skipped), peak %.0f MiB, "
                  "slowest status %.2f s" % (r["job"], r["job_s"], len(r["job_skipped"]),
                                             r["job_peak"] / mib, r["job_status_max_s"] or 0))
            print("  server alive at the end: %s, oom kills in the cgroup: %d" % (
                r["alive"], r["oom_kills"]))
            for s in r["job_skipped"][:3]:
                print("    skipped: %s" % json.dumps(s, ensure_ascii=False)[:200])
            sys.stdout.flush()


if __name__ == "__main__":
    main()
