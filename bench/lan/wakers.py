"""Who wakes whom, from a daemon's wake-ups recorded with call chains:
  J8_BENCH_PERF=DIR J8_BENCH_PERF_ARGS='-e sched:sched_waking --call-graph dwarf,16384' bench/lan/run.sh
  perf script -i DIR/serving.data -F trace,ip,sym | python3 bench/lan/wakers.py
Each wake-up is put under how it was given (the runtime signalling an idle
worker because more handlers wait, the runtime interrupting its reactor, a
socket write waking the reader of the other end, ...), with the woken
program and the nearest function of ours on the waker's stack."""
import collections
import re
import sys

samples = []
cur = None
for line in sys.stdin:
    if not line.strip():
        if cur:
            samples.append(cur)
        cur = None
        continue
    if not line.startswith((" ", "\t")):
        m = re.search(r"comm=(\S+) pid=(\d+)", line)
        cur = {"target": m.group(1) if m else "?", "frames": []}
        continue
    if cur is not None:
        parts = line.strip().split(" ", 1)
        if len(parts) == 2:
            cur["frames"].append(parts[1])
if cur:
    samples.append(cur)
if not samples:
    sys.exit("no wake-ups in the input")


def how(frames):
    text = " | ".join(frames)
    if "cond_signal" in text or "condvar" in text:
        return "runtime signals an idle worker"
    if "eventfd" in text or "interrupt" in text:
        return "runtime interrupts its reactor"
    if "tcp_sendmsg" in text or "sendto" in text or "sendmsg" in text:
        return "socket write wakes its reader"
    if "tcp_recvmsg" in text or "recvfrom" in text:
        return "socket read wakes its writer"
    if "timer" in text:
        return "timer"
    return "other"


kinds = collections.Counter()
sites = collections.Counter()
for s in samples:
    h = how(s["frames"])
    ours = next((f for f in s["frames"] if "j8::" in f and "Runtime" not in f and not f.startswith("boost::")), "?")
    kinds[(h, s["target"])] += 1
    sites[(h, re.sub(r"\(.*", "", ours)[:90])] += 1
n = len(samples)
print(f"{n} wake-ups")
for (h, target), v in kinds.most_common(8):
    print(f"{v:6d} {100 * v / n:5.1f}%  {h} -> {target}")
print("by the nearest function of ours:")
for (h, site), v in sites.most_common(12):
    print(f"{v:6d} {100 * v / n:5.1f}%  {h}: {site}")
