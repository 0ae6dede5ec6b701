#!/usr/bin/env bash
# The conversation import on the real daemon (Release build), in one run,
# over a seeded corpus (bench/import/gen.py):
#   first pass into an empty index, against `rg -c '"type":"user"'` over the
#     same files (target: rg's time over the pass's at least 0.5);
#   unchanged rescan, against `find` printing each file's size and time
#     (target: find's time over the pass's at least 0.3);
#   GET /v1/import/threads?q=... against the sqlite3 program doing the same
#     count and page on the index (target: sqlite3's time over curl's at
#     least 0.5).
# The pass times are the daemon's own (the summary's scanMs).
# Usage: bench/import/run.sh [build dir, default build/bench]
# CLAUDE (default 10000), CODEX (2000) and MEDIAN_KB (200) size the corpus;
# CORPUS=DIR keeps a corpus between runs. The pass runs at background
# priority (nice 19), which on a busy machine alone sets it back many
# times over: RG_NICE=19 runs rg at that priority too. PERF=FILE records
# the daemon from its start to the first pass's end with `perf record`
# (PERF_OPTS, default -g). DUMP=FILE writes the index's tables there as
# the first pass left them, to compare two builds' indexes. SMAPS=FILE
# copies the daemon's /proc/PID/smaps there 10 s after the first pass.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/bench}"
j8="$build/j8/j8"
[[ -x "$j8" ]] || { echo "build the j8 target in $build first" >&2; exit 2; }
for p in rg sqlite3 curl python3; do command -v $p >/dev/null || { echo "$p is missing" >&2; exit 2; }; done

work="$(mktemp -d /tmp/j8-bench-import.XXXXXX)"
daemon_pid=""
cleanup() {
  [[ -n $daemon_pid ]] && kill "$daemon_pid" 2>/dev/null || true
  [[ -n $perf_pid ]] && { wait "$perf_pid" 2>/dev/null || true; }
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
corpus="${CORPUS:-$work/home}"
if [[ ! -d $corpus/.claude ]]; then
  python3 "$root/bench/import/gen.py" "$corpus" "${CLAUDE:-10000}" "${CODEX:-2000}" "${MEDIAN_KB:-200}"
fi
echo "corpus: $(find "$corpus" -type f | wc -l) files, $(du -sh "$corpus" | cut -f1)"
in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
while :; do port=$((20000 + RANDOM % 20000)); in_use $port || break; done
now_ms() { date +%s%3N; }

# Warm the page cache for both sides alike. Read twice: the kernel moves a
# page it has seen read twice to its active list, work the first reader
# after a single warming read would do alone (here, the daemon before rg).
files=$(find "$corpus" -type f -name '*.jsonl')
for _ in 1 2; do cat $files > /dev/null; done

mkdir -p "$work/pk"
printf '#!/bin/sh\nexit 0\n' > "$work/pk/pkcheck"
chmod +x "$work/pk/pkcheck"
# Under PERF the daemon runs in `perf record`, which stops recording once
# the first pass is done.
perf_pid=""
under=()
if [[ -n ${PERF:-} ]]; then
  mkfifo "$work/perf.ctl"
  exec 9<>"$work/perf.ctl"
  under=(perf record --no-buildid-cache ${PERF_OPTS:--g} --control "fifo:$work/perf.ctl" -o "$PERF" --)
fi
HOME="$corpus" XDG_CONFIG_HOME="$work/config" J8_DAEMON_PORT=$port PATH="$work/pk:/usr/bin:/bin" J8_NO_NOTIFY=1 \
  "${under[@]}" "$j8" daemon 2> "$work/daemon.log" &
daemon_pid=$!
if [[ -n ${PERF:-} ]]; then
  perf_pid=$daemon_pid
  for _ in $(seq 600); do daemon_pid=$(pgrep -P "$perf_pid" || true); [[ -n $daemon_pid ]] && break; sleep 0.05; done
fi
for _ in $(seq 600); do grep -q "listening on http://" "$work/daemon.log" 2>/dev/null && break; sleep 0.05; done
api="http://127.0.0.1:$port"
# The daemon's CPU seconds (user and system, all its threads) so far.
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$daemon_pid/stat"; }
# The daemon's resident memory (kB) now, its anonymous and file-backed parts
# and its peak. The targets count the whole resident size, file pages
# mapped (the binary's, the index's) included.
rss_kb() {
  awk '/^VmRSS:/ { r = $2 } /^RssAnon:/ { a = $2 } /^RssFile:/ { f = $2 } /^VmHWM:/ { h = $2 }
       END { printf "%s kB (anonymous %s kB, file %s kB, peak %s kB)", r, a, f, h }' "/proc/$daemon_pid/status"
}
start_rss=$(rss_kb)
# A rescan needs the agents scope: allowed for this run.
code=$(curl -s -o "$work/policy.out" -w '%{http_code}' -X PUT -H 'content-type: application/json' \
  --data-binary '{"default":{"agents":"allow"}}' "$api/v1/policy")
[[ $code == 200 ]] || { echo "the policy change was refused ($code): $(cat "$work/policy.out")" >&2; exit 1; }
passes() { curl -s "$api/v1/import/summary" | python3 -c 'import json,sys; print(json.load(sys.stdin)["passes"])' 2>/dev/null || echo 0; }
pass_ms() { curl -s "$api/v1/import/summary" | python3 -c 'import json,sys; print(json.load(sys.stdin)["scanMs"])'; }
# Asked once a second: the summary reads the index, which the pass writes.
until [[ $(passes) -ge 1 ]]; do sleep 1; done
first=$(pass_ms)
# Each source's own time within the pass (the Codex rollouts are read beside
# the Claude transcripts).
sources=$(curl -s "$api/v1/import/summary" | python3 -c 'import json,sys; print(", ".join("%s %s ms" % (s["source"], s.get("millis")) for s in json.load(sys.stdin).get("sources", [])))' 2>/dev/null || true)
# What the pass spends after its Claude step (the desktop sessions, projects,
# digests and the commit): serial, after the reading.
after_claude=$(curl -s "$api/v1/import/summary" | python3 -c 'import json,sys
s = json.load(sys.stdin)
c = [x.get("millis") or 0 for x in s.get("sources", []) if x["source"] == "claude_cli"]
print(s["scanMs"] - sum(c))' 2>/dev/null || echo "?")
first_cpu=$(cpu_s)
first_rss=$(rss_kb)
[[ -n $perf_pid ]] && echo disable >&9
# What the daemon gives back once the pass is over (nothing else runs).
sleep 10
settled_rss=$(rss_kb)
[[ -n ${SMAPS:-} ]] && cp "/proc/$daemon_pid/smaps" "$SMAPS"
if [[ -n ${DUMP:-} ]]; then
  for t in threads projects kv; do
    echo "-- $t"
    sqlite3 "$work/config/J8/import/index.sqlite" "SELECT * FROM $t ORDER BY 1"
  done > "$DUMP"
fi
rg_cpu0=$(awk '{ print $14 + $15 + $16 + $17 }' /proc/$$/stat)
t0=$(now_ms); nice -n "${RG_NICE:-0}" rg -c '"type":"user"' "$corpus/.claude" "$corpus/.codex" > /dev/null || true; t1=$(now_ms)
rg_ms=$((t1 - t0))
rg_cpu=$(awk -v a="$rg_cpu0" -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15 + $16 + $17 - a) / hz }' /proc/$$/stat)

curl -s -X POST -H 'content-type: application/json' -d '{}' "$api/v1/import/rescan" > /dev/null
until [[ $(passes) -ge 2 ]]; do sleep 1; done
again=$(pass_ms)
t0=$(now_ms); find "$corpus/.claude" "$corpus/.codex" -type f -printf '%s %T@ %p\n' > /dev/null; t1=$(now_ms)
find_ms=$((t1 - t0))

rounds=${QUERY_ROUNDS:-50}
db="$work/config/J8/import/index.sqlite"
t0=$(now_ms)
for _ in $(seq "$rounds"); do curl -s -o /dev/null "$api/v1/import/threads?q=parser%20index"; done
t1=$(now_ms)
curl_ms=$((t1 - t0))
sql="SELECT count(*) FROM threads WHERE parent_id IS NULL AND duplicate_of IS NULL AND origin <> 'sdk' AND archived = 0 AND (title LIKE '%parser index%' ESCAPE '\\' OR preview LIKE '%parser index%' ESCAPE '\\');
SELECT json FROM threads WHERE parent_id IS NULL AND duplicate_of IS NULL AND origin <> 'sdk' AND archived = 0 AND (title LIKE '%parser index%' ESCAPE '\\' OR preview LIKE '%parser index%' ESCAPE '\\') ORDER BY updated_at DESC, id DESC LIMIT 50;"
t0=$(now_ms)
for _ in $(seq "$rounds"); do sqlite3 "$db" "$sql" > /dev/null; done
t1=$(now_ms)
sqlite_ms=$((t1 - t0))

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "first pass: ${first} ms, rg -c (nice ${RG_NICE:-0}): ${rg_ms} ms, ratio $(ratio "$rg_ms" "$first") (target >= 0.5)"
echo "  CPU s: daemon up to the first pass's end ${first_cpu}, rg ${rg_cpu}, ratio $(ratio "$rg_cpu" "$first_cpu")"
echo "  sources: ${sources}; the pass after its Claude step: ${after_claude} ms"
echo "  daemon memory once listening: ${start_rss}, after the first pass: ${first_rss}"
echo "  10 s after the first pass: ${settled_rss} (target: under 40 MB, peak under 100 MB)"
echo "unchanged rescan: ${again} ms, find: ${find_ms} ms, ratio $(ratio "$find_ms" "$again") (target >= 0.3)"
echo "threads?q= x$rounds: ${curl_ms} ms, sqlite3: ${sqlite_ms} ms, ratio $(ratio "$sqlite_ms" "$curl_ms") (target >= 0.5)"
