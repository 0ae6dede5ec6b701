"""Where a terminal round's time goes, sampled from /proc while one client
reads: run beside a turn, stopped with SIGTERM, it prints one JSON line.

    profile.py DAEMON_PID CPUS LABEL
    profile.py --table MIB FILE   (the lines of a run, summed per client)
    perf script -F comm,event,trace,ip,sym -i X.data | profile.py --switches
                                  (a sched:sched_switch recording: per
                                  thread name, why it left the processor)

Every 20 ms it reads each thread of the daemon and of the clients
(python3, j8_bench_bridge), `cat`, and the kernel's workers: CPU time,
time runnable but waiting for a processor (schedstat), voluntary and
involuntary switches, and where a sleeping thread sleeps (its kernel
stack's first frame below the scheduler). A thread first seen after the
start counts from zero. CPUS (e.g. 10-14) are the lane's processors, whose
idle time /proc/stat gives. Only processes in this network namespace count
(the benchmark's own), kernel workers excepted."""
import json
import os
import signal
import sys
import time

CLIENTS = {"python3", "j8_bench_bridge"}
GENERIC = ("schedule", "__schedule", "schedule_timeout", "schedule_hrtimeout_range",
           "schedule_hrtimeout_range_clock", "io_schedule", "preempt_schedule", "__x64_sys",
           "do_syscall_64", "entry_SYSCALL", "x64_sys_call",
           "do_nanosleep", "hrtimer_nanosleep", "wait_woken", "__wait_for_common",
           "schedule_preempt_disabled", "__sys", "ksys_", "vfs_", "__do_sys", "__se_sys")
TICK = 0.02
HZ = os.sysconf("SC_CLK_TCK")


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")
    except OSError:
        return None


def stat_fields(text):
    # comm may hold spaces; it is the text between the first '(' and the last ')'.
    l, r = text.index("("), text.rindex(")")
    return text[l + 1:r], text[r + 2:].split()


def where(tid):
    stack = read("/proc/%s/stack" % tid) or ""
    for line in stack.splitlines():
        name = line.split("] ", 1)[-1].split("+", 1)[0]
        if name and not name.startswith(GENERIC):
            return name
    return "?"


def lane_cpu(cpus):
    busy = idle = 0
    for line in (read("/proc/stat") or "").splitlines():
        parts = line.split()
        if parts and parts[0].startswith("cpu") and parts[0][3:].isdigit() and int(parts[0][3:]) in cpus:
            v = [int(x) for x in parts[1:]]
            idle += v[3] + v[4]
            busy += sum(v[:8]) - v[3] - v[4]
    return busy / HZ, idle / HZ


def cpu_list(text):
    out = set()
    for part in text.split(","):
        a, _, b = part.partition("-")
        out.update(range(int(a), int(b or a) + 1))
    return out


def main():
    daemon, cpus, label = sys.argv[1], cpu_list(sys.argv[2]), sys.argv[3]
    own_ns = os.readlink("/proc/self/ns/net")
    me = str(os.getpid())
    threads = {}  # tid -> record
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    start = time.monotonic()
    lane0 = lane_cpu(cpus)
    first_pass = True

    def sample(pid, tid, group, comm, fields):
        sched = (read("/proc/%s/task/%s/schedstat" % (pid, tid)) or "0 0 0").split()
        status = read("/proc/%s/task/%s/status" % (pid, tid)) or ""
        sw = {}
        for line in status.splitlines():
            k, _, v = line.partition(":")
            if k in ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"):
                sw[k] = int(v)
        now = {"cpu": (int(fields[11]) + int(fields[12])) / HZ, "run": int(sched[0]) / 1e9,
               "queued": int(sched[1]) / 1e9, "vcsw": sw.get("voluntary_ctxt_switches", 0),
               "ivcsw": sw.get("nonvoluntary_ctxt_switches", 0)}
        rec = threads.get(tid)
        if rec is None:
            base = now if first_pass else {k: 0 for k in now}
            rec = threads[tid] = {"group": group, "comm": comm, "base": base, "waits": {}, "samples": 0,
                                  "running": 0}
        rec["last"] = now
        if group == "kworker":
            return
        rec["samples"] += 1
        if fields[0] == "R":
            rec["running"] += 1
        else:
            w = where(tid)
            rec["waits"][w] = rec["waits"].get(w, 0) + 1

    while True:
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or pid == me:
                continue
            text = read("/proc/%s/stat" % pid)
            if not text:
                continue
            comm, fields = stat_fields(text)
            if comm.startswith("kworker"):
                sample(pid, pid, "kworker", comm, fields)
                continue
            if pid != daemon and comm not in CLIENTS and comm not in ("cat", "sh"):
                continue
            try:
                if os.readlink("/proc/%s/ns/net" % pid) != own_ns:
                    continue
            except OSError:
                continue
            group = "daemon" if pid == daemon else comm
            try:
                tids = os.listdir("/proc/%s/task" % pid)
            except OSError:
                continue
            for tid in tids:
                t = read("/proc/%s/task/%s/stat" % (pid, tid))
                if t:
                    c, f = stat_fields(t)
                    sample(pid, tid, group, c, f)
        first_pass = False
        if stopping:
            break
        time.sleep(TICK)
    lane1 = lane_cpu(cpus)
    out = {"label": label, "wall": time.monotonic() - start,
           "lane_busy": lane1[0] - lane0[0], "lane_idle": lane1[1] - lane0[1], "threads": []}
    for tid, r in threads.items():
        d = {k: r["last"][k] - r["base"][k] for k in r["last"]}
        if d["cpu"] <= 0 and d["vcsw"] + d["ivcsw"] == 0:
            continue
        out["threads"].append({"tid": tid, "group": r["group"], "comm": r["comm"], **d, "samples": r["samples"],
                               "running": r["running"], "waits": r["waits"]})
    print(json.dumps(out))


def table(mib, path):
    # Per client: its turns summed, then per MiB delivered.
    per = {}
    for line in open(path):
        t = json.loads(line)
        client = t["label"].split("-", 1)[1]
        acc = per.setdefault(client, {"turns": 0, "wall": 0, "lane_idle": 0, "lane_busy": 0, "groups": {},
                                      "waits": {}})
        acc["turns"] += 1
        for k in ("wall", "lane_idle", "lane_busy"):
            acc[k] += t[k]
        for th in t["threads"]:
            g = th["group"]
            if g in CLIENTS:
                g = "client"
            key = g if g != "daemon" else "daemon:" + th["comm"]
            a = acc["groups"].setdefault(key, {"cpu": 0, "queued": 0, "vcsw": 0, "ivcsw": 0})
            for k in a:
                a[k] += th[k]
            if th["samples"]:
                w = acc["waits"].setdefault(key, {"samples": 0, "running": 0})
                w["samples"] += th["samples"]
                w["running"] += th["running"]
                for name, n in th["waits"].items():
                    w[name] = w.get(name, 0) + n
    for client, acc in per.items():
        n = acc["turns"] * mib
        print("== %s: %d turns, wall %.2f s a turn, lane busy %.2f / idle %.2f CPU-s a turn" % (
            client, acc["turns"], acc["wall"] / acc["turns"], acc["lane_busy"] / acc["turns"],
            acc["lane_idle"] / acc["turns"]))
        print("%-28s %10s %10s %10s %10s" % ("per MiB", "CPU-ms", "queued-ms", "vol.sw", "invol.sw"))
        for key, a in sorted(per[client]["groups"].items(), key=lambda kv: -kv[1]["cpu"]):
            if a["cpu"] * 1000 / n < 0.05 and (a["vcsw"] + a["ivcsw"]) / n < 1:
                continue
            print("%-28s %10.2f %10.2f %10.1f %10.1f" % (key[:28], a["cpu"] * 1000 / n, a["queued"] * 1000 / n,
                                                        a["vcsw"] / n, a["ivcsw"] / n))
        for key, w in sorted(acc["waits"].items()):
            total = w.pop("samples")
            if total < 10 or key.startswith("daemon:") and w["running"] == 0 and len(w) <= 2:
                continue
            parts = sorted(w.items(), key=lambda kv: -kv[1])[:5]
            print("  %s (%d samples): %s" % (key, total, ", ".join("%s %.0f%%" % (k, 100 * v / total)
                                                                     for k, v in parts)))


def switches():
    # A switch's reason: the task's state and its first frames below the
    # scheduler (D in __flush_work: a tty reader waiting for the kernel's
    # worker; S in n_tty_write: a writer waiting for room).
    skip = ("__schedule", "schedule", "__traceiter", "__sched", "preempt_schedule", "schedule_hrtimeout",
            "schedule_timeout", "do_syscall_64", "entry_SYSCALL", "x64_sys_call", "__x64_sys", "__se_sys")
    per, cur, frames = {}, None, []

    def done():
        if cur is not None:
            kept = [f for f in frames if not f.startswith(skip)][:3]
            c = per.setdefault(cur[0], {})
            key = cur[1] + " " + " < ".join(kept)
            c[key] = c.get(key, 0) + 1

    for line in sys.stdin:
        if "sched:sched_switch" in line:
            done()
            frames = []
            comm = line.split()[0]
            comm = "kworker" if comm.startswith("kworker") else comm
            state = line.split("prev_state=")[1].split()[0] if "prev_state=" in line else "?"
            cur = None if comm == "swapper" else (comm, state)
        elif cur is not None and line.strip():
            parts = line.split()
            if len(parts) >= 2:
                frames.append(parts[1])
    done()
    for comm, c in sorted(per.items(), key=lambda kv: -sum(kv[1].values()))[:8]:
        total = sum(c.values())
        print("%s: %d switches" % (comm, total))
        for key, n in sorted(c.items(), key=lambda kv: -kv[1])[:4]:
            print("  %5.1f%% %s" % (100 * n / total, key[:110]))


if sys.argv[1] == "--switches":
    switches()
elif sys.argv[1] == "--table":
    table(float(sys.argv[2]), sys.argv[3])
else:
    main()
