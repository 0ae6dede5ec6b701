#!/usr/bin/env bash
# Record seal and open of 16 KiB against ChaCha20-Poly1305 in OpenSSL, per
# operation (a record is sealed once and opened once, so one record's time
# is compared with two of OpenSSL's operations; target >= 0.9): against the
# same loop timed in the benchmark's own process, whose repetitions
# interleave with ours, and against `openssl speed -evp chacha20-poly1305
# -bytes 16384` run between them; J8_BENCH_ROUNDS rounds (5), the medians.
# Then what a record's open costs when another core wrote the record (as
# a socket's reader on one worker hands it to the driver on another)
# against one this core wrote: the first two CPUs the script may use.
# Usage: bench/connect/record.sh [build dir, default build/bench]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/bench}"
rec="$build/bench/connect/j8_bench_connect_record"
[[ -x "$rec" ]] || { echo "build $rec first" >&2; exit 2; }
rounds="${J8_BENCH_ROUNDS:-5}"
out=()
for r in $(seq "$rounds"); do
  both=$("$rec" --benchmark_format=json --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true 2>/dev/null |
    python3 -c '
import json, sys, statistics
runs = [b for b in json.load(sys.stdin)["benchmarks"] if b.get("run_type") == "iteration"]
# A case that could not run (another core on one CPU) has no rate.
def rate(n):
    got = [b["bytes_per_second"] for b in runs if b["run_name"].startswith(n) and "bytes_per_second" in b]
    return statistics.median(got) if got else float("nan")
print(rate("BM_RecordSealOpen16K"), rate("BM_OpensslSpeedLoop16K"),
      rate("BM_RecordOpenWrittenHere16K"), rate("BM_RecordOpenWrittenByAnotherCore16K"))')
  speed=$(openssl speed -evp chacha20-poly1305 -bytes 16384 -seconds 2 2>/dev/null |
    awk 'tolower($1) ~ /^chacha20-poly1305/ {v=$NF; sub(/k$/,"",v); print v*1000}')
  out+=("$both $speed")
  echo "round $r: record seal+open, in-process loop, open of a record written here, by another core, openssl speed (bytes/s): $both $speed"
done
python3 - "${out[@]}" <<'PY'
import math, sys, statistics
rows = [list(map(float, r.split())) for r in sys.argv[1:]]
inproc = statistics.median(2 * o / t for o, t, _, _, _ in rows)
speed = statistics.median(2 * o / s for o, _, _, _, s in rows)
ours = statistics.median(o for o, _, _, _, _ in rows)
print(f"record seal+open 16 KiB: {ours / 1e6:.0f} MB/s of payload (each sealed and opened)")
print(f"per operation: {inproc:.2f} of the same OpenSSL loop in-process, {speed:.2f} of openssl speed (medians of {len(rows)} rounds)")
both = [(h, a) for _, _, h, a, _ in rows if not math.isnan(a)]
if both:
    here = statistics.median(h for h, _ in both)
    there = statistics.median(a for _, a in both)
    cost = lambda rate: (1 << 30) / rate
    print(f"open of a record another core wrote: {cost(there):.2f} CPU s/GiB against {cost(here):.2f} for one this core "
          f"wrote, {cost(there) / cost(here):.2f} times (medians of {len(both)} rounds)")
else:
    print("open of a record another core wrote: not measured, the script may use only one CPU")
PY
