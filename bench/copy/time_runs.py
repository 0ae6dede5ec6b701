# Runs one command several times and prints, per run, its wall time and the
# CPU seconds it used, with a daemon's CPU seconds during the run beside them
# and the clock ticks all the machine's CPUs were busy meanwhile, with those
# its host took back (steal) among them: "<elapsed> <user+sys> <daemon>
# <busy ticks> <stolen ticks>". On a virtual machine whose host is busy, the
# stolen share moves a run's time more than the program does. Run inside the benchmark's network
# namespace, so that what is timed is the command alone: entering the
# namespace anew for each run (ip netns exec makes a mount namespace and
# mounts /sys again) took 5 ms of every run here.
# Usage: time_runs.py <runs> <daemon pid> <folder removed before each run, or -> -- <command>...
# Every run starts after a sync, so that no earlier run's writes are
# flushed during it.
import os
import shutil
import subprocess
import sys
import time

runs, daemon, remove = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
assert sys.argv[4] == "--"
command = sys.argv[5:]
tick = os.sysconf("SC_CLK_TCK")


def daemon_cpu():
    with open(f"/proc/{daemon}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick  # utime, stime


def machine_ticks():
    """Busy and stolen clock ticks of all CPUs so far."""
    with open("/proc/stat") as f:
        v = list(map(int, f.readline().split()[1:9]))
    user, nice, system, _idle, _iowait, irq, softirq, steal = v
    return user + nice + system + irq + softirq + steal, steal


for _ in range(runs):
    if remove != "-":
        shutil.rmtree(remove, ignore_errors=True)
    os.sync()
    d0 = daemon_cpu()
    m0 = machine_ticks()
    start = time.perf_counter()
    p = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    elapsed = time.perf_counter() - start
    d1 = daemon_cpu()
    m1 = machine_ticks()
    if status != 0:
        sys.exit(f"failed: {' '.join(command)}\n{err.decode(errors='replace')}")
    print(f"{elapsed:.6f} {usage.ru_utime + usage.ru_stime:.3f} {d1 - d0:.2f} {m1[0] - m0[0]} {m1[1] - m0[1]}", flush=True)
