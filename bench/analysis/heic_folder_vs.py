#!/usr/bin/python3
"""The fast analysis of a folder of HEIC photos by two builds, one run beside
the other: each build's analysis_bench is run on the folder once at a time,
the two taking turns, and the job's seconds of each run are compared
(analysis_bench's own ratio is to a TurboJPEG decode, which has nothing to
decode here). Made for "this build against the one before it": the
baseline's analysis_bench need not know anything new.

    heic_folder_vs.py BASE_BENCH NEW_BENCH FOLDER [--runs N]   (N: 5)

BASE_BENCH and NEW_BENCH are analysis_bench executables; FOLDER is made by
bench/imaging/make_bench_heics.py. Prints each run,
the median of the runs' ratios against the goal (at most 1.2), the same for
the processor time of each analysis_bench process (its job and what it does
besides, children included: steadier than the clock on a busy machine), and
the load average around.
"""
import os
import re
import resource
import statistics
import subprocess
import sys

GOAL = 1.2
RUN_LINE = re.compile(r"run 1: job ([0-9.]+) s \([0-9.]+ photos/s, (\w+), ")


def children_cpu():
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


def job_seconds(bench, folder):
    """The job's seconds of one run, and the processor seconds of the whole
    process."""
    cpu = children_cpu()
    out = subprocess.run([bench, folder, "--runs", "1", "--label", "HEIC folder"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
    m = RUN_LINE.search(out)
    if not m or m.group(2) != "done":
        sys.exit("%s gave no finished run:\n%s" % (bench, out))
    return float(m.group(1)), children_cpu() - cpu


def main():
    args = sys.argv[1:]
    runs = 5
    if "--runs" in args:
        i = args.index("--runs")
        runs = int(args[i + 1])
        del args[i:i + 2]
    base, new, folder = args
    load_before = os.getloadavg()
    base_runs, new_runs = [], []
    for _ in range(runs):
        base_runs.append(job_seconds(base, folder))
        new_runs.append(job_seconds(new, folder))
    wall = statistics.median(n[0] / b[0] for b, n in zip(base_runs, new_runs))
    cpu = statistics.median(n[1] / b[1] for b, n in zip(base_runs, new_runs))
    photos = len([f for f in os.listdir(folder) if f.lower().endswith((".heic", ".heif"))])
    print("HEIC folder of %d photos, job seconds: base %s, new %s" % (
        photos, " ".join("%.2f" % r[0] for r in base_runs),
        " ".join("%.2f" % r[0] for r in new_runs)))
    print("processor seconds of each run: base %s, new %s" % (
        " ".join("%.1f" % r[1] for r in base_runs), " ".join("%.1f" % r[1] for r in new_runs)))
    print("figure: HEIC folder analysed, new / base: %.2f (median of %d runs side by side; goal "
          "at most %.1f) %s" % (wall, runs, GOAL, "met" if wall <= GOAL else "NOT met"))
    print("figure: HEIC folder, processor time new / base: %.2f (median of %d)" % (cpu, runs))
    print("load before: %.2f %.2f %.2f, after: %.2f %.2f %.2f" % (load_before + os.getloadavg()))


if __name__ == "__main__":
    main()
