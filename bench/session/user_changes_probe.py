#!/usr/bin/env python3
"""Drives a real backend from outside, as the pages do, through a culling
session whose sorted folders the user changed with other programs, and
prints what the session answered and left on disk.

  bench/session/user_changes_probe.py BUILD_DIR [--runs 3]

BUILD_DIR holds tests/pages/pages_test_server (the real backend, analysing
with the fast engine) and the job tests' shoot (test-data/job-shoot-*, made
by tests/job_e2e/make_shoot.sh: three bursts, distinct singles, RAW pairs
and an undecodable file). Every scenario works on a fresh copy of it,
analysed with the pre-screen off, culled to the end (the right photo giving
up each time), changed, regrouped and culled again:

  copy-touched     copy mode: one copy touched, one rewritten with the same
                   bytes and renamed over, one put back by the user (copied
                   away, deleted, copied back): copies of each photo at the end
  move-dropped     move mode: one winner deleted, one edited, one touched, one
                   replaced: paths answers name where nothing is, "No such
                   file" met while culling the new groups
  move-picked      move mode: winners/ moved to picked/: the same
  copy-immutable   copy mode, a loser in each of three groups immutable
  move-immutable   move mode, the same: files named by the refusal, files
                   moved, copied, deleted or made again by it

Each scenario runs --runs times; the figures of each run are printed, with
the median time of the first regroup and `uptime` before each run.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

PATH_KEYS_NOT_OPENED = {"samples", "best_path", "origin_path"}  # the analysis's names, compared only


class Backend:
    def __init__(self, build_dir, static_dir):
        exe = os.path.join(build_dir, "tests/pages/pages_test_server")
        self.proc = subprocess.Popen([exe, "--static", static_dir], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        hello = json.loads(self.proc.stdout.readline())
        self.url = hello["url"].rstrip("/")
        self.token = hello["token"]

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"X-Token": self.token,
                                              "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=120) as res:
                return res.status, json.loads(res.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def copy_shoot(build_dir, root):
    shoots = sorted(d for d in os.listdir(os.path.join(build_dir, "test-data"))
                    if d.startswith("job-shoot-"))
    if not shoots:
        raise RuntimeError("no job shoot in BUILD_DIR/test-data: run the job tests once")
    src = os.path.join(build_dir, "test-data", shoots[0])
    for n in os.listdir(src):
        shutil.copy2(os.path.join(src, n), os.path.join(root, n))


def wait_for_job(api):
    deadline = time.time() + 300
    while time.time() < deadline:
        _, job = api.call("GET", "/api/job")
        status = (job or {}).get("status")
        if status in ("done", "error", "cancelled"):
            if status != "done":
                raise RuntimeError(f"analysis ended {status}: {job}")
            return status
        time.sleep(0.2)
    raise RuntimeError("analysis did not finish")


def cull(api, seen):
    failures = []
    for _ in range(500):
        code, step = api.call("POST", "/api/choose", {"loser": "right"})
        seen.append(step)
        failures += (step or {}).get("transfer_failures", [])
        if code != 200 or step.get("done"):
            break
    return failures


def missing_paths(value, root, out, key=None):
    if isinstance(value, str):
        if key not in PATH_KEYS_NOT_OPENED and value.startswith(root + "/") \
                and not os.path.lexists(value):
            out.add(value)
    elif isinstance(value, dict):
        for k, v in value.items():
            if k not in PATH_KEYS_NOT_OPENED:
                missing_paths(v, root, out, k)
    elif isinstance(value, list):
        for v in value:
            missing_paths(v, root, out, key)


def answers_missing(api, root):
    out = set()
    for route in ("/api/status", "/api/group", "/api/winners", "/api/preview_groups"):
        missing_paths(api.call("GET", route)[1], root, out)
    return out


def files_of(root):
    out = {}
    for dirpath, _, names in os.walk(root):
        for n in names:
            if n.startswith(".quorvel_"):
                continue
            p = os.path.join(dirpath, n)
            st = os.lstat(p)
            with open(p, "rb") as f:
                out[os.path.relpath(p, root)] = (st.st_ino, st.st_mtime_ns, f.read())
    return out


def copies_per_photo(root, originals):
    sorted_bytes = [v[2] for k, v in files_of(root).items()
                    if k.startswith("winners/") or k.startswith("losers/")]
    return {name: sorted_bytes.count(data) for name, data in originals.items()}


def chattr(flag, paths):
    if paths:
        subprocess.run(["chattr", flag, *paths], check=True)


def run_scenario(api, name, root):
    mode = "copy" if name.startswith("copy") else "move"
    originals = {k: v[2] for k, v in files_of(root).items() if "/" not in k}
    code, body = api.call("POST", "/api/start", {"folder": root, "mode": mode,
                                                  "prescreen_enabled": False})
    assert code == 200, body
    wait_for_job(api)
    seen = []
    first_failures = cull(api, seen)
    result = {"photos": len(originals), "first_cull_failures": len(first_failures)}
    winners = sorted(k for k in files_of(root) if k.startswith("winners/"))
    losers = sorted(k for k in files_of(root) if k.startswith("losers/"))
    held = []
    if name == "copy-touched":
        a, b, c = (os.path.join(root, w) for w in winners[:3])
        st = os.stat(a)
        os.utime(a, ns=(st.st_atime_ns, st.st_mtime_ns - 3600 * 10**9))
        with open(b, "rb") as f:
            data = f.read()
        with open(b + ".sync", "wb") as f:
            f.write(data)
        os.rename(b + ".sync", b)
        away = tempfile.mkdtemp()
        shutil.copyfile(c, os.path.join(away, "x"))
        os.remove(c)
        shutil.copyfile(os.path.join(away, "x"), c)
        shutil.rmtree(away)
    elif name == "move-dropped":
        a, b, c, d = (os.path.join(root, w) for w in winners[:4])
        os.remove(a)
        with open(b, "ab") as f:
            f.write(b"edited")
        st = os.stat(c)
        os.utime(c, ns=(st.st_atime_ns, st.st_mtime_ns - 3600 * 10**9))
        os.remove(d)
        with open(d, "wb") as f:
            f.write(b"the user's own")
    elif name == "move-picked":
        os.rename(os.path.join(root, "winners"), os.path.join(root, "picked"))
    elif name.endswith("immutable"):
        with open(os.path.join(root, ".quorvel_state.json")) as f:
            state = json.load(f)
        for g in state["groups"]:
            if g.get("losers") and len(held) < 3:
                entry = [e for e in g["move_log"] if e["kind"] == "loser"][0]
                held.append(entry["dst"])
        chattr("+i", held)
    before = files_of(root)

    started = time.monotonic()
    code1, reply1 = api.call("POST", "/api/regroup", {})
    regroup_s = time.monotonic() - started
    result["regroup_status"] = code1
    result["regroup_s"] = regroup_s
    failed = (reply1 or {}).get("failed", [])
    result["named"] = len(failed)
    result["told_kept"] = sum(1 for f in failed if f.get("note"))
    if name.endswith("immutable"):
        after = files_of(root)
        result["held"] = len(held)
        result["files_changed_by_refusal"] = sum(
            1 for k in set(before) | set(after) if before.get(k) != after.get(k))
        chattr("-i", held)
    result["missing_after_refusal"] = len(answers_missing(api, root))
    if code1 != 200:
        code2, _ = api.call("POST", "/api/regroup", {})
        result["second_regroup_status"] = code2
    result["missing_after_regroup"] = len(answers_missing(api, root))
    seen = []
    failures = cull(api, seen)
    result["cull_failures"] = len(failures)
    result["no_such_file"] = sum("No such file" in json.dumps(s, ensure_ascii=False)
                                 for s in seen)
    result["missing_after_cull"] = len(answers_missing(api, root))
    copies = copies_per_photo(root, originals)
    result["photos_with_two_copies"] = sum(1 for n in copies.values() if n > 1)
    result["sorted_files"] = sum(copies.values())
    result["left_in_folder"] = sum(1 for k in files_of(root) if "/" not in k)
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--scenarios", default="copy-touched,move-dropped,move-picked,"
                                           "copy-immutable,move-immutable")
    args = ap.parse_args()
    static_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../static")
    api = Backend(args.build_dir, static_dir)
    try:
        for name in args.scenarios.split(","):
            times = []
            for run in range(args.runs):
                load = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
                root = tempfile.mkdtemp(prefix="vorpix-probe-")
                try:
                    copy_shoot(args.build_dir, root)
                    result = run_scenario(api, name, root)
                finally:
                    subprocess.run(["chattr", "-R", "-i", root], capture_output=True)
                    shutil.rmtree(root, ignore_errors=True)
                times.append(result["regroup_s"])
                print(json.dumps({"scenario": name, "run": run + 1, "uptime": load, **result}))
                sys.stdout.flush()
            print(json.dumps({"scenario": name, "median_first_regroup_s": statistics.median(times)}))
    finally:
        api.close()


if __name__ == "__main__":
    main()
