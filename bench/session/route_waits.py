#!/usr/bin/env python3
"""How long the routes wait from outside, on the real backend
(pages_test_server) over 127.0.0.1, in four cases:

    route_waits.py leases  SERVER STATIC [PHOTOS]       (default 20)
    route_waits.py listing SERVER STATIC FOLDER
    route_waits.py cache   SERVER STATIC FIXTURES FOLDER
    route_waits.py compare SERVER STATIC [MIB [WORK]]   (default 1000, a folder under /tmp)

leases:  a copy-mode group of PHOTOS photos, each under a lease this script
         holds for the whole step (as a file server sharing the folder
         would): the time of the step that finishes the group, the slowest
         /api/status asked all along it, and how many photos it named in use.
listing: a fast-engine job over FOLDER (a tree slow to list); a cancel sent
         once the job has listed for 0.5 s: the time from the cancel to the
         status "cancelled", and what the job showed meanwhile.
cache:   an expert job over FOLDER with the stand-in components of FIXTURES
         (build/ci/fixtures/models): the slowest /api/status asked every few
         milliseconds from the start to "done", and the cache file's size.
compare: a copy-mode group of two photos, the first of MIB MiB, culled, then
         its copy in winners/ touched (as a backup tool that restores times
         does) and both files dropped from the page cache, so that the
         regroup compares the copy with its original from the disk: the
         regroup's time, and the slowest /api/status and /api/group asked
         all along it. WORK is where the photos are written (a folder on the
         disk to measure).

One line of figures per run; the machine's load (/proc/loadavg) beside it."""

import fcntl
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

F_SETLEASE = 1024


class Server:
    def __init__(self, binary, static, layout=None):
        args = [binary, "--static", static]
        if layout:
            args += ["--session", layout]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = json.loads(self.proc.stdout.readline())
        self.url = ready["url"].rstrip("/")
        self.token = ready["token"]
        self.backend_dir = ready["backend_dir"]

    def call(self, method, path, body=None, timeout=120):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method)
        req.add_header("X-Token", self.token)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        started = time.monotonic()
        try:
            with urllib.request.urlopen(req, timeout=timeout) as res:
                payload = res.read()
        except urllib.error.HTTPError as e:
            payload = e.read()
        return time.monotonic() - started, json.loads(payload or b"null")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class StatusWatch:
    """Asks a route (/api/status unless told) over and over on a thread of its own; keeps
    the slowest answer."""

    def __init__(self, server, pause=0.005, route="/api/status"):
        self.server, self.pause, self.route = server, pause, route
        self.slowest, self.asked, self.done = 0.0, 0, threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            took, _ = self.server.call("GET", self.route)
            self.slowest = max(self.slowest, took)
            self.asked += 1
            time.sleep(self.pause)

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.slowest


def leases(binary, static, photos=20):
    work = tempfile.mkdtemp(prefix="route-waits-")
    folder = os.path.join(work, "photos")
    os.makedirs(folder)
    names = [f"IMG_{i + 1:04}.JPG" for i in range(photos)]
    for n in names:
        with open(os.path.join(folder, n), "w") as f:
            f.write(n)
    layout = os.path.join(work, "layout.json")
    with open(layout, "w") as f:
        json.dump({"folder": folder, "mode": "copy", "groups": [names]}, f)
    server = Server(binary, static, layout)
    try:
        for _ in range(photos - 2):
            server.call("POST", "/api/choose", {"loser": "right"})
        signal.signal(signal.SIGIO, signal.SIG_IGN)
        fds = [os.open(os.path.join(folder, n), os.O_RDONLY) for n in names]
        for fd in fds:
            fcntl.fcntl(fd, F_SETLEASE, fcntl.F_WRLCK)
        watch = StatusWatch(server)
        time.sleep(0.05)
        step, answer = server.call("POST", "/api/choose", {"loser": "right"})
        time.sleep(0.05)
        slowest = watch.stop()
        for fd in fds:
            try:
                fcntl.fcntl(fd, F_SETLEASE, fcntl.F_UNLCK)
            except OSError:
                pass
            os.close(fd)
        in_use = sum(1 for f in answer.get("transfer_failures", []) if "in use" in f["reason"])
        print(f"leases: photos {photos} step {step:.3f} s slowest /api/status {slowest:.3f} s "
              f"({watch.asked} asked) named in use {in_use} load {load()}")
    finally:
        server.close()
        shutil.rmtree(work)


def wait_for_status(server, wanted, deadline):
    while time.monotonic() < deadline:
        _, job = server.call("GET", "/api/job")
        if job["status"] in wanted:
            return job
        time.sleep(0.005)
    return job


def listing(binary, static, folder):
    server = Server(binary, static)
    try:
        server.call("POST", "/api/start", {"folder": folder, "engine": "fast"})
        time.sleep(0.5)
        _, before = server.call("GET", "/api/job")
        sent = time.monotonic()
        server.call("POST", "/api/cancel_job")
        job = wait_for_status(server, {"cancelled", "done", "error"}, sent + 600)
        took = time.monotonic() - sent
        print(f"listing: status at the cancel {before['status']} (total {before['total']}) "
              f"cancel to {job['status']} {took:.3f} s load {load()}")
    finally:
        server.close()


def cache(binary, static, fixtures, folder):
    server = Server(binary, static)
    try:
        for cid in ("expert", "expert-quality"):
            source = os.path.join(fixtures, "model_components", cid)
            server.call("POST", "/api/model_components/install", {"id": cid, "source_dir": source})
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            _, listed = server.call("GET", "/api/model_components")
            if json.dumps(listed).count('"status": "installed"') >= 2:
                break
            time.sleep(0.1)
        cache_file = os.path.join(folder, ".quorvel_infos.json")
        if os.path.exists(cache_file):
            os.remove(cache_file)
        _, started = server.call("POST", "/api/start", {"folder": folder, "engine": "expert"})
        watch = StatusWatch(server, pause=0.002)
        began = time.monotonic()
        job = wait_for_status(server, {"done", "error", "cancelled"}, began + 1800)
        took = time.monotonic() - began
        slowest = watch.stop()
        size = os.path.getsize(cache_file) if os.path.exists(cache_file) else 0
        print(f"cache: job {job['status']} in {took:.1f} s, cache {size / 1e6:.1f} MB, "
              f"slowest /api/status {slowest:.3f} s ({watch.asked} asked) load {load()}"
              + ("" if job["status"] == "done" else f" start answered {started}"))
    finally:
        server.close()


def uncached(path):
    """Writes the file's pages back and drops them from the page cache."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def compare(binary, static, mib=1000, parent=None):
    work = tempfile.mkdtemp(prefix="route-waits-", dir=parent)
    folder = os.path.join(work, "photos")
    os.makedirs(folder)
    big = os.path.join(folder, "IMG_0001.JPG")
    block = bytes(range(256)) * 4096  # 1 MiB
    with open(big, "wb") as f:
        for i in range(mib):
            f.write(i.to_bytes(8, "little") + block[8:])
    with open(os.path.join(folder, "IMG_0002.JPG"), "w") as f:
        f.write("IMG_0002")
    layout = os.path.join(work, "layout.json")
    with open(layout, "w") as f:
        json.dump({"folder": folder, "mode": "copy", "groups": [["IMG_0001.JPG", "IMG_0002.JPG"]]}, f)
    server = Server(binary, static, layout)
    try:
        server.call("POST", "/api/choose", {"loser": "right"})
        copy = os.path.join(folder, "winners", "IMG_0001.JPG")
        stat = os.stat(copy)
        os.utime(copy, ns=(stat.st_atime_ns, stat.st_mtime_ns - 3600 * 10**9))
        for path in (big, copy):
            uncached(path)
        status, group = StatusWatch(server), StatusWatch(server, route="/api/group")
        time.sleep(0.05)
        took, answer = server.call("POST", "/api/regroup", {}, timeout=3600)
        time.sleep(0.05)
        slowest_status, slowest_group = status.stop(), group.stop()
        gone = not os.path.exists(copy)
        print(f"compare: copy {mib} MiB regroup {took:.3f} s ({'ok' if answer.get('ok') else answer}) "
              f"copy deleted {gone} slowest /api/status {slowest_status:.3f} s ({status.asked} asked) "
              f"slowest /api/group {slowest_group:.3f} s ({group.asked} asked) load {load()}")
    finally:
        server.close()
        shutil.rmtree(work)


if __name__ == "__main__":
    what = sys.argv[1] if len(sys.argv) > 1 else ""
    if what == "leases" and len(sys.argv) >= 4:
        leases(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 20)
    elif what == "listing" and len(sys.argv) == 5:
        listing(*sys.argv[2:5])
    elif what == "cache" and len(sys.argv) == 6:
        cache(*sys.argv[2:6])
    elif what == "compare" and 4 <= len(sys.argv) <= 6:
        compare(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 1000,
                sys.argv[5] if len(sys.argv) > 5 else None)
    else:
        sys.exit(__doc__)
