#!/usr/bin/env bash
# Several builds of j8 on the same benchmark, interleaved: run.sh for each
# build in turn, J8_COMPARE_RUNS times (4), J8_BENCH_ROUNDS rounds a run (3),
# so that all builds see the same drift in this machine's load; then each
# build's rounds summed up against the targets (ratio to the nginx pair of
# the same round >= 0.8, CPU s/GiB <= 2 and context switches per GiB < 5,000
# per daemon), with the load average the rounds ran at. The spread between
# rounds here is wider than most changes' effect: compare medians over many
# rounds, never single rounds.
# Usage: bench/lan/compare.sh NAME=J8_BINARY... (other settings of run.sh
# pass through the environment)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
(( $# > 0 )) || { echo "usage: $0 NAME=J8_BINARY..." >&2; exit 2; }
for v in "$@"; do
  [[ "$v" == *=* && -x "${v#*=}" ]] || { echo "not NAME=an executable j8: $v" >&2; exit 2; }
done
out="$(mktemp)"; log="$(mktemp)"
trap 'rm -f "$out" "$log"' EXIT
# A run that fails is told with the end of its output, and the others go on:
# a build that fails now and then must show in the sums, not end them.
for _ in $(seq "${J8_COMPARE_RUNS:-4}"); do
  for v in "$@"; do
    if J8_PROGRAM="${v#*=}" J8_BENCH_ROUNDS="${J8_BENCH_ROUNDS:-3}" bash "$root/bench/lan/run.sh" "$root/build/bench" > "$log" 2>&1; then
      grep -E '^(round |cipher yardstick|cross-core yardstick)' "$log" | sed "s/^/${v%%=*} /" >> "$out" || true
    else
      echo "${v%%=*} failed (exit $?)" >> "$out"
      { echo "${v%%=*}: a run failed; the end of its output:"; tail -n 30 "$log"; } >&2
    fi
  done
done
python3 - "$out" "${@%%=*}" <<'PY'
import re, statistics, sys
rounds = {}
for line in open(sys.argv[1]):
    name = line.split()[0]
    r = rounds.setdefault(name, {"ratio": [], "cpu": [], "switches": [], "load": [], "ssh": [], "cipher": [],
                                 "nginx": [], "faults": [], "behind": [], "trip": [], "failed": 0})
    if line.split()[1] == "failed":
        r["failed"] += 1
    if m := re.search(r"ratio to the nginx pair ([\d.]+); CPU s/GiB serving daemon ([\d.]+), dialling daemon ([\d.]+)", line):
        r["ratio"].append(float(m[1]))
        r["cpu"].append((float(m[2]), float(m[3])))
    if m := re.search(r"the nginx pair's workers: CPU s/GiB serving side ([\d.]+), dialling side ([\d.]+), "
                      r"context switches per GiB (\d+) and (\d+); busiest threads: serving daemon (\d+)%, (\d+)%, "
                      r"dialling daemon (\d+)%, (\d+)%, nginx workers (\d+)% and (\d+)%", line):
        r["nginx"].append(tuple(float(x) for x in m.groups()))
    if m := re.search(r"the serving side in all: our daemon [\d.]+ CPU s/GiB; the nginx worker with the daemon behind it ([\d.]+) \(the daemon ([\d.]+)\)", line):
        r["behind"].append((float(m[1]), float(m[2])))
    if m := re.search(r"minor page faults per GiB dialled: serving daemon (\d+), dialling daemon (\d+); "
                      r"through the nginx pair: its workers (\d+) and (\d+)", line):
        r["faults"].append(tuple(int(x) for x in m.groups()))
    if m := re.search(r"context switches per GiB dialled: serving daemon (\d+), dialling daemon (\d+)", line):
        r["switches"].append((int(m[1]), int(m[2])))
    if m := re.search(r"\(load average ([\d.]+)\)", line):
        r["load"].append(float(m[1]))
    if m := re.search(r"cross-core yardstick: .* median (\d+) ns over (\d+) pairs, (\d+) of them under 200 ns", line):
        r["trip"].append((int(m[1]), int(m[3]) / int(m[2])))
    if m := re.search(r"cipher yardstick: .* ([\d.]+) CPU s/GiB", line):
        r["cipher"].append(float(m[1]))
    if m := re.search(r"ratio to the ssh tunnel ([\d.]+); the tunnel's CPU s/GiB: ssh \(dialling side\) ([\d.]+), "
                      r"sshd \(serving side\) ([\d.]+), the serving daemon behind it ([\d.]+); "
                      r"context switches per GiB: ssh (\d+), sshd (\d+)", line):
        r["ssh"].append(tuple(float(x) for x in m.groups()))
span = lambda xs: f"{min(xs):.2f}-{max(xs):.2f}, median {statistics.median(xs):.2f}"
for name in sys.argv[2:]:
    r = rounds.get(name)
    failed = f"; {r['failed']} run(s) failed" if r and r["failed"] else ""
    if not r or not r["ratio"]:
        print(f"{name}: no round finished{failed}")
        continue
    serving, dialling = zip(*r["cpu"])
    sw_s, sw_d = zip(*r["switches"]) if r["switches"] else ((0,), (0,))
    print(f"{name}: {len(r['ratio'])} rounds; ratio to the nginx pair {span(r['ratio'])}; "
          f"CPU s/GiB serving {span(serving)}, dialling {span(dialling)} "
          f"(over 2: {sum(x > 2 for x in serving)}, {sum(x > 2 for x in dialling)}); "
          f"context switches per GiB, medians {statistics.median(sw_s):.0f} and {statistics.median(sw_d):.0f} "
          f"(5,000 or more: {sum(x >= 5000 for x in sw_s)}, {sum(x >= 5000 for x in sw_d)}); "
          f"load average {span(r['load']) if r['load'] else 'not read'}{failed}")
    if r["behind"]:
        whole, behind = zip(*r["behind"])
        print(f"{name}, the nginx pair's serving side in all, its worker with the daemon behind it: CPU s/GiB {span(whole)} "
              f"(the daemon's sendfile {span(behind)})")
    if r["ssh"]:
        ratio, ssh, sshd, behind, sw_ssh, sw_sshd = zip(*r["ssh"])
        print(f"{name}, the ssh tunnel of the same rounds: ratio to it {span(ratio)}; its CPU s/GiB ssh (dialling side) "
              f"{span(ssh)}, sshd (serving side) {span(sshd)} plus the serving daemon {span(behind)}; "
              f"context switches per GiB, medians {statistics.median(sw_sshd):.0f} (sshd) and {statistics.median(sw_ssh):.0f} (ssh)")
    if r["nginx"]:
        # The yardstick's own profile, beside ours, from the same rounds.
        cpu_a, cpu_b, sw_a, sw_b, ts1, ts2, td1, td2, nw_a, nw_b = zip(*r["nginx"])
        med = lambda xs: f"{statistics.median(xs):.0f}%"
        print(f"{name}, the nginx pair of the same rounds: its workers' CPU s/GiB serving side {span(cpu_a)}, "
              f"dialling side {span(cpu_b)}; context switches per GiB, medians {statistics.median(sw_a):.0f} and "
              f"{statistics.median(sw_b):.0f}; busy, medians: nginx workers {med(nw_a)} and {med(nw_b)}, "
              f"against the daemons' two busiest threads serving {med(ts1)} and {med(ts2)}, dialling {med(td1)} and {med(td2)}")
    if r["faults"]:
        f_s, f_d, f_a, f_b = zip(*r["faults"])
        print(f"{name}, minor page faults per GiB, medians: serving daemon {statistics.median(f_s):.0f}, "
              f"dialling daemon {statistics.median(f_d):.0f}; the nginx pair's workers {statistics.median(f_a):.0f} and "
              f"{statistics.median(f_b):.0f}")
    if r["cipher"]:
        print(f"{name}, the cipher alone (openssl, one core, at the start of each run): CPU s/GiB {span(r['cipher'])}")
    if r["trip"]:
        trip, near = zip(*r["trip"])
        print(f"{name}, a cache line's round trip between two of the processors (at the start of each run): "
              f"median over the pairs {min(trip)}-{max(trip)} ns, median {statistics.median(trip):.0f}; pairs under 200 ns {min(near):.0%}-{max(near):.0%}")
PY
