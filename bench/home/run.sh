#!/usr/bin/env bash
# Starts a j8 daemon and measures the account server against its
# GET /v1/info in the same run (target ratio >= 0.3), then the store's
# approvals per second against sqlite3's own inserts.
# Usage: bench/home/run.sh [build dir, default build/bench] [seconds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/bench}"
j8="$build/j8/j8"
bench="$build/bench/home/j8_bench_home"
[[ -x "$j8" && -x "$bench" ]] || { echo "build the j8 and j8_bench_home targets in $build first" >&2; exit 2; }
work="$(mktemp -d)"
daemon_pid=""
trap '[[ -n $daemon_pid ]] && kill $daemon_pid 2>/dev/null; rm -rf "$work"' EXIT
# A random port may be taken (other programs on this machine listen on
# loopback too): the daemon then fails to bind and exits, and the benchmark
# would meet nobody, or another program, there. A free port is picked, and
# the daemon started again on another one if it exits before listening.
in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for _ in $(seq 1 10); do
  while :; do port=$((20000 + RANDOM % 20000)); in_use $port || break; done
  XDG_CONFIG_HOME="$work" J8_DAEMON_PORT=$port PATH=/usr/bin:/bin J8_NO_NOTIFY=1 "$j8" daemon 2> "$work/daemon.log" &
  daemon_pid=$!
  while kill -0 $daemon_pid 2>/dev/null && ! grep -q "listening on http://" "$work/daemon.log"; do sleep 0.01; done
  grep -q "listening on http://" "$work/daemon.log" && break
  wait $daemon_pid 2>/dev/null || true
  daemon_pid=""
done
[[ -n $daemon_pid ]] || { echo "the daemon did not start: $(tail -3 "$work/daemon.log")" >&2; exit 1; }
"$bench" "$port" "${2:-5}" "$daemon_pid"
