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
trap 'kill $daemon_pid 2>/dev/null || true; rm -rf "$work"' EXIT
port=$((20000 + RANDOM % 20000))
XDG_CONFIG_HOME="$work" J8_DAEMON_PORT=$port PATH=/usr/bin:/bin J8_NO_NOTIFY=1 "$j8" daemon 2> "$work/daemon.log" &
daemon_pid=$!
for _ in $(seq 1 1000); do grep -q "listening on http://" "$work/daemon.log" 2>/dev/null && break; sleep 0.01; done
"$bench" "$port" "${2:-5}"
