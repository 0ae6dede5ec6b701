#!/usr/bin/python3
"""What folder trees cost the daemon in memory, and whether it keeps it.

Starts the release daemon (build/bench by default) with a home of its own
and asks for four trees of a big folder (default /usr) at once, from
127.0.0.1, then prints the daemon's resident memory before, at its peak,
right after the answers and 5 and 30 s later. Then four more trees whose
clients leave after 0.5 s: the daemon's CPU time in the 3 s after they left
shows whether the walks stopped.

Usage: bench/files/tree_memory.py [build dir] [folder]
"""
import http.client
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "bench")
folder = sys.argv[2] if len(sys.argv) > 2 else "/usr"
j8 = os.path.join(build, "j8", "j8")
if not os.access(j8, os.X_OK):
    sys.exit(f"build the j8 target in {build} first")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


work = tempfile.mkdtemp(prefix="j8-tree-bench.")
port = free_port()
env = {"XDG_CONFIG_HOME": work, "HOME": work, "J8_DAEMON_PORT": str(port), "PATH": "/usr/bin:/bin",
       "J8_NO_NOTIFY": "1"}
# Allocator settings to compare (MIMALLOC_*, GLIBC_TUNABLES) pass through.
env.update({k: v for k, v in os.environ.items() if k.startswith("MIMALLOC_") or k == "GLIBC_TUNABLES"})
log = open(os.path.join(work, "daemon.log"), "w")
daemon = subprocess.Popen([j8, "daemon"], env=env, stderr=log, stdout=subprocess.DEVNULL)
try:
    for _ in range(1000):
        if "listening on http://" in open(os.path.join(work, "daemon.log")).read():
            break
        time.sleep(0.01)
    path = "/v1/files/tree?path=" + urllib.parse.quote(folder, safe="")

    def tree(sizes, leave_after=None):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
        c.request("GET", path)
        if leave_after is not None:
            time.sleep(leave_after)
            c.sock.shutdown(socket.SHUT_RDWR)
            c.close()
            return
        r = c.getresponse()
        body = r.read()
        sizes.append((r.status, len(body)))
        c.close()

    def run(n, leave_after=None):
        sizes, peak = [], [0.0]
        ts = [threading.Thread(target=tree, args=(sizes, leave_after)) for _ in range(n)]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], rss_mib(daemon.pid))
                time.sleep(0.02)

        s = threading.Thread(target=sample)
        s.start()
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        done.set()
        s.join()
        return sizes, peak[0]

    run(1)  # warms the page cache and the daemon's threads
    time.sleep(3)
    alone = rss_mib(daemon.pid)
    _, alone_peak = run(1)
    time.sleep(3)
    print(f"one tree of {folder}: resident MiB before {alone:.0f}, peak {alone_peak:.0f}, "
          f"3 s later {rss_mib(daemon.pid):.0f}")
    # How long one tree takes beside find(1) listing the same folder with
    # the same facts (a yardstick, not a target): the time the give-back
    # at the end of a walk costs shows here.
    def took(fn):
        t = time.time()
        fn()
        return time.time() - t

    tree_s = sorted(took(lambda: run(1)) for _ in range(5))[2]
    find_s = sorted(took(lambda: subprocess.run(["find", folder, "-printf", "%P %y %s %T@ %l\n"],
                                                 stdout=subprocess.DEVNULL)) for _ in range(5))[2]
    print(f"one tree {tree_s * 1000:.0f} ms, find {find_s * 1000:.0f} ms (medians of 5), "
          f"find/tree {find_s / tree_s:.2f}")
    time.sleep(3)
    before = rss_mib(daemon.pid)
    t0 = time.time()
    sizes, peak = run(4)
    took = time.time() - t0
    after = rss_mib(daemon.pid)
    time.sleep(5)
    after5 = rss_mib(daemon.pid)
    time.sleep(25)
    after30 = rss_mib(daemon.pid)
    statuses = sorted({s for s, _ in sizes})
    answer_mb = max(n for _, n in sizes) / 1e6
    print(f"four trees of {folder}: answers {statuses}, {answer_mb:.1f} MB each, {took:.2f} s")
    print(f"resident MiB: before {before:.0f}, peak {peak:.0f}, after {after:.0f}, "
          f"5 s later {after5:.0f}, 30 s later {after30:.0f}")
    print(f"kept 30 s later: {after30 - before:.0f} MiB of a peak growth of {peak - before:.0f} MiB; "
          f"kept right after: {after - before:.0f} MiB, ratio {(after - before) / max(peak - before, 1):.2f}")

    # Clients that leave: the walks should stop, not run to their end.
    cpu0 = cpu_seconds(daemon.pid)
    run(4, leave_after=0.5)
    cpu_left = cpu_seconds(daemon.pid)
    time.sleep(3)
    cpu_after = cpu_seconds(daemon.pid)
    print(f"four trees whose clients left after 0.5 s: daemon CPU {cpu_left - cpu0:.2f} s until they left, "
          f"{cpu_after - cpu_left:.2f} s in the 3 s after")

    # Forty at once, each client leaving after 0.3 to 1 s: the four admitted
    # stop too (the rest are told to retry).
    import random
    random.seed(7)
    cpu0 = cpu_seconds(daemon.pid)
    ts = [threading.Thread(target=tree, args=([], 0.3 + 0.7 * random.random())) for _ in range(40)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    cpu_left = cpu_seconds(daemon.pid)
    time.sleep(3)
    cpu_after = cpu_seconds(daemon.pid)
    print(f"forty trees whose clients left after 0.3-1 s: daemon CPU {cpu_left - cpu0:.2f} s until they left, "
          f"{cpu_after - cpu_left:.2f} s in the 3 s after")
    print(f"load: {open('/proc/loadavg').read().strip()}")
finally:
    daemon.terminate()
    daemon.wait()
    shutil.rmtree(work, ignore_errors=True)
