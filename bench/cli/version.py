#!/usr/bin/python3
"""`j8 --version` against `git --version`, alternated runs: median wall time
and page faults per run (target: at most 1.5x git's time).

Usage: bench/cli/version.py [build dir, default build/bench] [runs, default 300]
"""
import os
import resource
import statistics
import subprocess
import sys
import time

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build/bench")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 300
j8 = os.path.join(build, "j8/j8")
if not os.access(j8, os.X_OK):
    sys.exit("build the j8 target in " + build)


def once(argv):
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt
    began = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    took = time.perf_counter() - began
    return took * 1000, resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt - before


ours, theirs = [], []
for _ in range(runs):
    ours.append(once([j8, "--version"]))
    theirs.append(once(["git", "--version"]))
o, t = statistics.median(r[0] for r in ours), statistics.median(r[0] for r in theirs)
print(f"--version, median of {runs} alternated runs (load {os.getloadavg()[0]:.1f}):")
print(f"  j8:  {o:.2f} ms, {statistics.median(r[1] for r in ours):.0f} page faults")
print(f"  git: {t:.2f} ms, {statistics.median(r[1] for r in theirs):.0f} page faults")
print(f"  ratio {o / t:.2f} (target <= 1.5)")
