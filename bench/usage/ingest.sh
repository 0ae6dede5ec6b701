#!/usr/bin/env bash
# The first usage ingest of a seeded corpus (bench/usage/gen.py: Claude Code
# transcripts with subagents, Codex rollouts with token counts) by the real
# daemon (Release build), against `rg -F -c '"usage":{'` over the same
# files. The first ingest starts as a person's first look at the usage page
# starts it: a summary request (after the conversation import's own first
# pass has ended, so the two do not share the processor), here one that
# waits for the pass, timed from its sending to its answer. The scan worker
# also logs the pass's own time. Prints both times and the ratio (rg's time
# over the request's; target at least 0.5).
# Usage: bench/usage/ingest.sh [build dir, default build/bench]
# CLAUDE (default 2000), CODEX (400) and MEDIAN_KB (100) size the corpus;
# CORPUS=DIR keeps a corpus between runs; PERF_DATA=FILE records the daemon
# with `perf record -g` while the request runs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/bench}"
j8="$build/j8/j8"
[[ -x "$j8" ]] || { echo "build the j8 target in $build first" >&2; exit 2; }
for p in rg curl python3; do command -v $p >/dev/null || { echo "$p is missing" >&2; exit 2; }; done
work="$(mktemp -d /tmp/j8-bench-usage-ingest.XXXXXX)"
daemon_pid=""
cleanup() {
  [[ -n $daemon_pid ]] && kill "$daemon_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
corpus="${CORPUS:-$work/home}"
if [[ ! -d $corpus/.claude ]]; then
  python3 "$root/bench/usage/gen.py" "$corpus" "${CLAUDE:-2000}" "${CODEX:-400}" "${MEDIAN_KB:-100}"
fi
echo "corpus: $(find "$corpus" -type f -name '*.jsonl' | wc -l) files, $(du -sh "$corpus" | cut -f1)"
in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
while :; do port=$((20000 + RANDOM % 20000)); in_use $port || break; done
now_ms() { date +%s%3N; }
# Warm the page cache for both sides alike.
find "$corpus" -type f -name '*.jsonl' -exec cat {} + > /dev/null
mkdir -p "$work/pk"
printf '#!/bin/sh\nexit 0\n' > "$work/pk/pkcheck"
chmod +x "$work/pk/pkcheck"
HOME="$corpus" XDG_CONFIG_HOME="$work/config" J8_DAEMON_PORT=$port PATH="$work/pk:/usr/bin:/bin" J8_NO_NOTIFY=1 \
  "$j8" daemon 2> "$work/daemon.log" &
daemon_pid=$!
for _ in $(seq 600); do grep -q "listening on http://" "$work/daemon.log" 2>/dev/null && break; sleep 0.05; done
api="http://127.0.0.1:$port"
import_done() { curl -s "$api/v1/import/summary" | python3 -c 'import json,sys; print(json.load(sys.stdin)["firstIndexDone"])' 2>/dev/null || echo False; }
until [[ $(import_done) == True ]]; do sleep 0.2; done
perf_pid=""
if [[ -n ${PERF_DATA:-} ]]; then
  perf record -g -o "$PERF_DATA" -p "$daemon_pid" 2>/dev/null &
  perf_pid=$!
  sleep 1
fi
proc_ms() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%d", ($14 + $15) * 1000 / hz }' "/proc/$daemon_pid/stat"; }
c0=$(proc_ms)
s0=$(now_ms)
curl -s -o "$work/first.json" "$api/v1/usage/summary?tz=UTC&await_refresh=1"
s1=$(now_ms)
c1=$(proc_ms)
if [[ -n $perf_pid ]]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi
ingest_ms=$((s1 - s0))
until grep -q "usage scan pass" "$work/daemon.log"; do sleep 0.05; done
pass_ms=$(grep -o "usage scan pass: [0-9]* ms" "$work/daemon.log" | head -1 | grep -o "[0-9]*")
# The processor time (user + system) of the pass's writing thread, in ms; its
# reader threads have ended by now.
tick=$(getconf CLK_TCK)
cpu_ms=0
for t in /proc/$daemon_pid/task/*; do
  if [[ $(cat "$t/comm") == j8-usage-scan ]]; then
    cpu_ms=$(awk -v hz="$tick" '{ printf "%d", ($14 + $15) * 1000 / hz }' "$t/stat")
  fi
done
curl -s "$api/v1/usage/summary?tz=UTC" > "$work/after.json"
records=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["totals"]["records"])' "$work/after.json")
t0=$(now_ms)
rg -F -c '"usage":{' "$corpus/.claude" "$corpus/.codex" > "$work/rg.out" || true
t1=$(now_ms)
rg_ms=$((t1 - t0))
lines=$(awk -F: '{ s += $NF } END { print s }' "$work/rg.out")
echo "first ingest, request to answer: $ingest_ms ms ($records requests counted once; rg counted $lines Claude usage lines) (load $(cut -d' ' -f1 /proc/loadavg))"
echo "  the pass as logged: $pass_ms ms; its writing thread ran $cpu_ms ms of processor time (nice 19, idle I/O class)"
echo "  the daemon's processor time over the request, all threads: $((c1 - c0)) ms"
echo "rg -F -c:                       $rg_ms ms"
# The answer also carries the summary's own de-duplicating query over what
# was ingested, so both ratios are shown.
awk -v a="$rg_ms" -v b="$pass_ms" 'BEGIN { printf "ratio (rg / the pass): %.2f (target at least 0.5)\n", a / b }'
awk -v a="$rg_ms" -v b="$ingest_ms" 'BEGIN { printf "ratio (rg / request to answer): %.2f\n", a / b }'
