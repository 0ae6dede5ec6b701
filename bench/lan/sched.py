"""Scheduler summary of the daemons during the dialled GET, from a
machine-wide `perf record -e sched:sched_switch -e sched:sched_wakeup -e
sched:sched_waking -k mono` trace.

Usage: sched.py PERF.DATA BYTES [START END] NAME=PID...
START and END (CLOCK_MONOTONIC seconds) bound the window; within it, the
span where the daemons' threads switch is summed up.

Per daemon: how many of its threads ran at once, how busy each was, its
wake-ups per MiB and who woke it (its own threads, the other daemon, the
kernel or another program), and the delay from a wake-up to running.
With J8_BENCH_SCHED_STEP_MS set, also how many of each daemon's threads ran
in each step of that many milliseconds: a slow transfer that runs at an even
pace with a daemon at its threads' limit tells apart from one that stalls."""
import collections
import os
import re
import subprocess
import sys

data, nbytes = sys.argv[1], int(sys.argv[2])
rest = sys.argv[3:]
window = None
if len(rest) >= 2 and "=" not in rest[0]:
    window = (float(rest[0]), float(rest[1]))
    rest = rest[2:]
names = []
process = {}
for arg in rest:
    name, pid = arg.split("=")
    names.append(name)
    process[int(pid)] = name

out = subprocess.run(["perf", "script", "-i", data, "-F", "pid,tid,time,event,trace"],
                     capture_output=True, text=True).stdout
# A thread's process is known from the events it raised itself.
owner = {}
# A thread's last switch, as it exits, is shown as raised by -1/-1.
line_re = re.compile(r"^\s*(-?\d+)/(-?\d+)\s+([\d.]+):\s+sched:(\w+):\s+(.*)$")
for line in out.splitlines():
    m = line_re.match(line)
    if m and int(m.group(1)) in process:
        owner[int(m.group(2))] = process[int(m.group(1))]
switch_re = re.compile(r"prev_pid=(\d+) .*?prev_state=(\S+) ==> .*?next_pid=(\d+)")
wake_re = re.compile(r"pid=(\d+) ")
events = []
for line in out.splitlines():
    m = line_re.match(line)
    if not m:
        continue
    tid, t, kind, rest_ = int(m.group(2)), float(m.group(3)), m.group(4), m.group(5)
    if window and not window[0] <= t <= window[1]:
        continue
    events.append((t, tid, kind, rest_))
if not events:
    sys.exit("no events in the window")
# The transfer: where the daemons switch, its first and last half percent
# left out (the programs started around it, a tick of a daemon's timers).
ts = sorted(e[0] for e in events if e[2] == "sched_switch" and e[1] in owner)
if not ts:
    sys.exit("no switch of a daemon's thread in the window")
lo, hi = ts[len(ts) // 200], ts[-1 - len(ts) // 200]
span = hi - lo

running = {n: set() for n in names}
busy = collections.Counter()  # tid -> seconds on CPU
conc = {n: collections.Counter() for n in names}  # threads at once -> seconds
all_idle = 0.0  # no daemon's thread running
switches = {n: collections.Counter() for n in names}  # prev_state -> count
wakers = {n: collections.Counter() for n in names}
woken_at = {}
delays = {n: [] for n in names}
step = float(os.environ.get("J8_BENCH_SCHED_STEP_MS", "0")) / 1000
steps = {n: collections.Counter() for n in names}  # step -> thread-seconds
# Who runs is followed from the window's start, so that a thread already
# running where the span begins is counted; time is summed within the span.
last = lo
for t, tid, kind, body in events:
    if t > hi:
        break
    inside = t >= lo
    if inside:
        dt = t - last
        if not any(running[n] for n in names):
            all_idle += dt
        for n in names:
            conc[n][len(running[n])] += dt
            for r in running[n]:
                busy[r] += dt
            if step:
                steps[n][int((last - lo) / step)] += len(running[n]) * dt
        last = t
    if kind == "sched_switch":
        m = switch_re.search(body)
        if not m:
            continue
        prev, state, nxt = int(m.group(1)), m.group(2), int(m.group(3))
        if prev in owner:
            running[owner[prev]].discard(prev)
            if inside:
                switches[owner[prev]][state] += 1
        if nxt in owner:
            running[owner[nxt]].add(nxt)
            if nxt in woken_at:
                woken = woken_at.pop(nxt)
                if inside:
                    delays[owner[nxt]].append(t - woken)
    elif kind == "sched_waking" and inside:
        m = wake_re.search(body)
        if not m:
            continue
        target = int(m.group(1))
        if target not in owner:
            continue
        n = owner[target]
        if tid in owner:
            who = "its own threads" if owner[tid] == n else f"the {owner[tid]} daemon"
        elif tid == 0:
            who = "the kernel (idle CPU: interrupt, timer)"
        else:
            who = "another task (softirq in it, or a program)"
        wakers[n][who] += 1
    elif kind == "sched_wakeup":
        m = wake_re.search(body)
        if m and int(m.group(1)) in owner:
            woken_at[int(m.group(1))] = t

mib = nbytes / (1 << 20)
print(f"scheduler, {span:.3f} s window, {mib:.0f} MiB: no daemon's thread running {100 * all_idle / span:.0f}% of the time")
for n in names:
    total = sum(conc[n].values()) or 1
    mean = sum(k * v for k, v in conc[n].items()) / total
    idle = 100 * conc[n][0] / total
    per = sorted(((busy[t], t) for t in busy if owner.get(t) == n), reverse=True)
    d = sorted(delays[n])
    q = (lambda p: 1e6 * d[min(len(d) - 1, int(p * len(d)))]) if d else (lambda p: 0)
    w = sum(wakers[n].values())
    print(f"  {n}: threads running at once {mean:.2f} (none {idle:.0f}% of the time); "
          f"busiest threads " + ", ".join(f"{100 * b / span:.0f}%" for b, _ in per[:5]))
    print(f"  {n}: switches {sum(switches[n].values()) / mib:.1f}/MiB (sleeping {switches[n]['S'] / mib:.1f}, "
          f"preempted {(switches[n]['R'] + switches[n]['R+']) / mib:.1f}); wake-ups {w / mib:.1f}/MiB: "
          + ", ".join(f"{k} {v / mib:.1f}" for k, v in wakers[n].most_common()))
    if d:
        print(f"  {n}: wake-up to running: mean {1e6 * sum(d) / len(d):.0f} us, median {q(0.5):.0f} us, "
              f"90% {q(0.9):.0f} us, 99% {q(0.99):.0f} us; {sum(d) / span:.2f} s waiting per s")
if step:
    count = int(span / step) + 1
    for n in names:
        print(f"  {n}: threads running, each {1000 * step:.0f} ms: "
              + " ".join(f"{steps[n][k] / step:.1f}" for k in range(count)))
