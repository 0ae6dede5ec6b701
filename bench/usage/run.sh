#!/usr/bin/env bash
# GET /v1/usage/summary over 92 days by day, all groups, from a usage.sqlite
# holding ROWS records (2 million by default, every request written twice,
# on the main transcript and a sidechain, as Claude Code does for a
# subagent's answers), against the sqlite3 program running the same
# de-duplicating query and summing it by day, provider, model and folder on
# the same file. Prints both median times and the ratio (sqlite3's time
# over the daemon's; target at least 0.7).
# Needs the Release program: cmake --preset bench && cmake --build --preset bench --target j8.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
J8=${J8:-$ROOT/build/bench/j8/j8}
ROWS=${ROWS:-2000000}
ROUNDS=${ROUNDS:-5}
[ -x "$J8" ] || { echo "build the bench preset first: $J8 is missing" >&2; exit 1; }
WORK=$(mktemp -d /tmp/j8-bench-usage.XXXXXX)
PORT=$((20000 + RANDOM % 20000))
daemon_pid=
cleanup() {
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/cfg/J8" "$WORK/home/.claude/projects"
chmod 700 "$WORK/cfg/J8"
start_daemon() {
  env -i HOME="$WORK/home" PATH=/usr/bin:/bin XDG_CONFIG_HOME="$WORK/cfg" XDG_RUNTIME_DIR="$WORK/run" \
    J8_DAEMON_PORT="$PORT" "$J8" daemon >"$WORK/daemon.log" 2>&1 &
  daemon_pid=$!
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$PORT/v1/info" && return 0
    sleep 0.1
  done
  echo "the daemon did not start" >&2
  cat "$WORK/daemon.log" >&2
  exit 1
}
stop_daemon() {
  kill "$daemon_pid"
  wait "$daemon_pid" 2>/dev/null || true
  daemon_pid=
}
start_daemon
stop_daemon
DB="$WORK/cfg/J8/usage.sqlite"
HOMEDIR=$(realpath "$WORK/home/.claude")
now_ms=$(($(date +%s) * 1000))
span_ms=$((90 * 86400000))
sqlite3 "$DB" <<SQL
INSERT INTO homes(id, key, provider, real, display, is_default) VALUES (1, 'claude:home:$HOMEDIR', 'claude', '$HOMEDIR', '~/.claude', 1);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < $ROWS / 2)
INSERT INTO rec(file_id, home_id, ts, model, session, cwd, input, cached, cwrite, output, reasoning, cost, speed, key, rkey, side)
SELECT 1 + s, 1, $now_ms - (i * 7919 % $span_ms), CASE i % 3 WHEN 0 THEN 'claude-sonnet-4-5-20250929' WHEN 1 THEN 'claude-opus-4-6' ELSE 'claude-haiku-4-5' END,
       's' || (i / 50), '/w/p' || (i % 40), 1000 + i % 500, i % 300, i % 50, 100 + i % 70, 0, NULL, 0, i * 2 + s, i, s
FROM n, (SELECT 0 AS s UNION ALL SELECT 1);
SQL
since=$(date -u -d "@$(( (now_ms - 91 * 86400000) / 1000 ))" +%Y-%m-%d)
QUERY="/v1/usage/summary?tz=UTC&since=$since"
start_daemon
# The first summary asks for a scan pass; wait for it, then time.
curl -s "http://127.0.0.1:$PORT$QUERY&await_refresh=1" >"$WORK/first.json"
records=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["totals"]["records"])' "$WORK/first.json")
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
daemon_s=$(for _ in $(seq 1 "$ROUNDS"); do
  curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$PORT$QUERY"
done | median)
since_ms=$(( $(date -u -d "$since" +%s) * 1000 ))
SQL_QUERY="WITH a AS (SELECT r.*, h.provider AS prov, ROW_NUMBER() OVER (PARTITION BY r.key ORDER BY r.side ASC, (r.input + r.cached + r.cwrite + r.output) DESC, (r.speed <> 0) DESC, r.file_id ASC, r.ts ASC) AS rn FROM rec r JOIN homes h ON h.id = r.home_id WHERE r.ts >= $since_ms AND r.ts < $((now_ms + 86400000))), b AS (SELECT *, MAX(side) OVER (PARTITION BY rkey) AS mx, MIN(side) OVER (PARTITION BY rkey) AS mn FROM a WHERE rn = 1), c AS (SELECT *, ROW_NUMBER() OVER (PARTITION BY CASE WHEN mx = 1 AND mn = 0 THEN rkey ELSE key END ORDER BY side ASC, (input + cached + cwrite + output) DESC, (speed <> 0) DESC, ts ASC) AS rn2 FROM b) SELECT ts / 86400000, prov, model, cwd, sum(input), sum(cached), sum(cwrite), sum(output), count(*), count(DISTINCT session) FROM c WHERE rn2 = 1 GROUP BY 1, 2, 3, 4"
sqlite_rows=$(sqlite3 "$DB" "$SQL_QUERY" | wc -l)
sqlite_s=$(for _ in $(seq 1 "$ROUNDS"); do
  s=$(date +%s%N); sqlite3 "$DB" "$SQL_QUERY" >/dev/null; e=$(date +%s%N)
  awk -v ns=$((e - s)) 'BEGIN { printf "%.6f\n", ns / 1e9 }'
done | median)
echo "rows: $ROWS stored, $records counted once by the daemon; sqlite3 gave $sqlite_rows groups (load $(cut -d' ' -f1 /proc/loadavg))"
echo "GET /v1/usage/summary: $daemon_s s (median of $ROUNDS)"
echo "sqlite3 program:       $sqlite_s s (median of $ROUNDS)"
awk -v a="$sqlite_s" -v b="$daemon_s" 'BEGIN { printf "ratio (sqlite3 / daemon): %.2f (target at least 0.7)\n", a / b }'
