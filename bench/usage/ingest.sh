#!/usr/bin/env bash
# The first usage ingest of a seeded corpus (bench/usage/gen.py: Claude Code
# transcripts with subagents, Codex rollouts with token counts) by the real
# daemon (Release build), against `rg -F -c '"usage":{'` over the same
# files. A summary request starts the pass after the conversation import's
# own first pass has ended; the scan worker logs the pass's time. Prints
# both times and the ratio (rg's time over the pass's; target at least 0.5).
# Usage: bench/usage/ingest.sh [build dir, default build/bench]
# CLAUDE (default 2000), CODEX (400) and MEDIAN_KB (100) size the corpus;
# CORPUS=DIR keeps a corpus between runs.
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
import_passes() { curl -s "$api/v1/import/summary" | python3 -c 'import json,sys; print(json.load(sys.stdin)["status"]["passes"])' 2>/dev/null || echo 0; }
until [[ $(import_passes) -ge 1 ]]; do sleep 0.2; done
curl -s -o "$work/first.json" "$api/v1/usage/summary?tz=UTC"
until grep -q "usage scan pass" "$work/daemon.log"; do sleep 0.05; done
pass_ms=$(grep -o "usage scan pass: [0-9]* ms" "$work/daemon.log" | head -1 | grep -o "[0-9]*")
# The scan thread's processor time (user + system), in ms.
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
echo "first ingest pass: $pass_ms ms ($records requests counted once; rg counted $lines Claude usage lines) (load $(cut -d' ' -f1 /proc/loadavg))"
echo "  of which the scan thread ran $cpu_ms ms (nice 19, idle I/O class)"
echo "rg -F -c:          $rg_ms ms"
awk -v a="$rg_ms" -v b="$pass_ms" 'BEGIN { printf "ratio (rg / daemon): %.2f (target at least 0.5)\n", a / b }'
