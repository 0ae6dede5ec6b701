#!/usr/bin/env bash
# Measures, in one run, three ratios of the daemon against their targets:
#   requests per second of GET /v1/info through the gate and the audit log,
#   over a minimal Beast server answering the same bytes (target >= 0.5);
#   time from start to the listening line (target < 100 ms, connect-only);
#   resident memory when idle (target < 30 MB).
# Usage: bench/daemon/run.sh [build dir, default build/bench]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/bench}"
j8="$build/j8/j8"
peer="$build/bench/daemon/j8_bench_daemon_peer"
[[ -x "$j8" && -x "$peer" ]] || { echo "build the j8 and j8_bench_daemon_peer targets in $build first" >&2; exit 2; }

work="$(mktemp -d)"
trap 'kill $daemon_pid $peer_pid 2>/dev/null || true; rm -rf "$work"' EXIT
port=$((20000 + RANDOM % 20000))
peer_port=$((port + 1))

start_ns=$(date +%s%N)
XDG_CONFIG_HOME="$work" J8_DAEMON_PORT=$port PATH=/usr/bin:/bin J8_NO_NOTIFY=1 \
  "$j8" daemon 2> "$work/daemon.log" &
daemon_pid=$!
until grep -q "listening on http://" "$work/daemon.log" 2>/dev/null; do sleep 0.001; done
listen_ns=$(date +%s%N)
startup_ms=$(( (listen_ns - start_ns) / 1000000 ))

curl -s "http://127.0.0.1:$port/v1/info" > "$work/info.json"
sleep 1
rss_kb=$(awk '/VmRSS/ {print $2}' /proc/$daemon_pid/status)

"$peer" $peer_port "$work/info.json" &
peer_pid=$!
sleep 0.3

# Requests per second, then the server's CPU time per request in
# microseconds (user + system, from /proc): the second holds steadier than
# the first on a machine that others share.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
measure() {
  local pid=$1 url=$2 t0 t1 out
  t0=$(ticks "$pid")
  out=$(wrk -t2 -c50 -d5s "$url")
  t1=$(ticks "$pid")
  echo "$out" | awk -v t="$((t1 - t0))" -v hz="$(getconf CLK_TCK)" '
    /requests in/ {n = $1} /Requests\/sec/ {r = $2}
    END {printf "%s %.1f\n", r, t / hz * 1e6 / n}'
}
# Three rounds, each the daemon then the peer for five seconds: on a machine
# that others share, the speed drifts over a minute, and pairs measured side
# by side see the same drift. The ratio is the median of the rounds'.
ratios=()
for round in 1 2 3; do
  read -r d_rps d_us < <(measure $daemon_pid "http://127.0.0.1:$port/v1/info")
  read -r p_rps p_us < <(measure $peer_pid "http://127.0.0.1:$peer_port/v1/info")
  awk -v r="$round" -v d="$d_rps" -v p="$p_rps" -v du="$d_us" -v pu="$p_us" 'BEGIN {
    printf "round %d: daemon %.0f req/s (%.1f us CPU each), Beast peer %.0f req/s (%.1f us), ratio %.2f\n", r, d, du, p, pu, d / p
  }'
  ratios+=("$(awk -v d="$d_rps" -v p="$p_rps" 'BEGIN {printf "%.4f", d / p}')")
done
median=$(printf '%s\n' "${ratios[@]}" | sort -g | sed -n 2p)

awk -v m="$median" -v s="$startup_ms" -v r="$rss_kb" 'BEGIN {
  printf "GET /v1/info through the gate and audit log over a minimal Beast server: median ratio %.2f (target >= 0.5)\n", m
  printf "start to listening line: %d ms, ratio to target %.2f (target < 100 ms)\n", s, s / 100
  printf "idle resident memory: %.1f MB, ratio to target %.2f (target < 30 MB)\n", r / 1024, r / 1024 / 30
}'
