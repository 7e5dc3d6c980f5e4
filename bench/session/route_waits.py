#!/usr/bin/env python3
"""How long the routes wait from outside, on the real backend
(pages_test_server) over 127.0.0.1, in three cases:

    route_waits.py leases  SERVER STATIC [PHOTOS]       (default 20)
    route_waits.py listing SERVER STATIC FOLDER
    route_waits.py cache   SERVER STATIC FIXTURES FOLDER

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
    """Asks /api/status over and over on a thread of its own; keeps the slowest."""

    def __init__(self, server, pause=0.005):
        self.server, self.pause = server, pause
        self.slowest, self.asked, self.done = 0.0, 0, threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            took, _ = self.server.call("GET", "/api/status")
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


if __name__ == "__main__":
    what = sys.argv[1] if len(sys.argv) > 1 else ""
    if what == "leases" and len(sys.argv) >= 4:
        leases(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 20)
    elif what == "listing" and len(sys.argv) == 5:
        listing(*sys.argv[2:5])
    elif what == "cache" and len(sys.argv) == 6:
        cache(*sys.argv[2:6])
    else:
        sys.exit(__doc__)
