#!/usr/bin/env bash
# Requests per second of GET /v1/info with a new connection for every
# request (what each `j8` command does), the daemon against the minimal Beast
# server answering the same bytes, and the daemon's CPU time per connection
# (user + system from /proc/<pid>/stat). Three loads:
#   one connection at a time;
#   32 connections at a time;
#   one at a time while another process holds many loopback sockets open
#   (HELD, default 10000), which the daemon must not have to look through.
# Each is the median of three alternating rounds, as this machine's load
# drifts within a minute. Every connection leaves a socket in TIME_WAIT for a
# minute, which a scan of the whole table pays for too: the count at the
# start is printed, and runs compare fairly once the last run's have gone.
# Usage: bench/daemon/per_connection.sh [build dir, default build/bench]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/bench}"
j8="$build/j8/j8"
peer="$build/bench/daemon/j8_bench_daemon_peer"
[[ -x "$j8" && -x "$peer" ]] || { echo "build the j8 and j8_bench_daemon_peer targets in $build first" >&2; exit 2; }
command -v wrk > /dev/null || { echo "wrk is missing (scripts/install-deps installs it)" >&2; exit 2; }
held=${HELD:-10000}
seconds=${SECONDS_PER_ROUND:-4}

work="$(mktemp -d)"
daemon_pid="" peer_pid="" holder_pid=""
trap 'kill $daemon_pid $peer_pid $holder_pid 2>/dev/null || true; rm -rf "$work"' EXIT
port=$((20000 + RANDOM % 20000))
peer_port=$((port + 1))

XDG_CONFIG_HOME="$work" J8_DAEMON_PORT=$port PATH=/usr/bin:/bin J8_NO_NOTIFY=1 \
  "$j8" daemon 2> "$work/daemon.log" &
daemon_pid=$!
for _ in $(seq 1000); do grep -q "listening on http://" "$work/daemon.log" 2>/dev/null && break; sleep 0.01; done
grep -q "listening on http://" "$work/daemon.log" || { echo "the daemon did not start:" >&2; cat "$work/daemon.log" >&2; exit 1; }
curl -s "http://127.0.0.1:$port/v1/info" > "$work/info.json"
"$peer" $peer_port "$work/info.json" &
peer_pid=$!
sleep 0.3

echo "sockets in TIME_WAIT at the start: $(ss -tan state time-wait | tail -n +2 | wc -l)"

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# "<requests/s> <server CPU microseconds per request>"
measure() {
  local pid=$1 url=$2 conns=$3 t0 t1 out
  t0=$(ticks "$pid")
  out=$(wrk -t1 -c"$conns" -d"${seconds}s" -H "Connection: close" "$url")
  t1=$(ticks "$pid")
  echo "$out" | awk -v t="$((t1 - t0))" -v hz="$(getconf CLK_TCK)" '
    /requests in/ {n = $1} /Requests\/sec/ {r = $2}
    END {printf "%s %.1f\n", r, t / hz * 1e6 / n}'
}

# One load: three rounds, daemon then peer; prints each round and the median.
load() {
  local name=$1 conns=$2 ratios=() d_rps d_us p_rps p_us
  for round in 1 2 3; do
    read -r d_rps d_us < <(measure $daemon_pid "http://127.0.0.1:$port/v1/info" "$conns")
    read -r p_rps p_us < <(measure $peer_pid "http://127.0.0.1:$peer_port/v1/info" "$conns")
    awk -v n="$name" -v r="$round" -v d="$d_rps" -v p="$p_rps" -v du="$d_us" -v pu="$p_us" 'BEGIN {
      printf "%s, round %d: daemon %.0f req/s (%.0f us CPU per connection), Beast peer %.0f req/s (%.0f us), ratio %.3f\n",
        n, r, d, du, p, pu, d / p
    }'
    ratios+=("$(awk -v d="$d_rps" -v p="$p_rps" -v du="$d_us" 'BEGIN {printf "%.4f %.0f %.1f", d / p, d, du}')")
  done
  printf '%s\n' "${ratios[@]}" | sort -g | sed -n 2p | awk -v n="$name" '{
    printf "%s: median ratio %.3f (daemon %d req/s, %.0f us CPU per connection)\n", n, $1, $2, $3
  }' >> "$work/summary"
}

load "new connection per request, one at a time" 1
load "new connection per request, 32 at a time" 32

# Loopback connections held by another process: half of them its listener's.
/usr/bin/python3 - "$held" > "$work/holder.out" <<'EOF' &
import resource, socket, sys, time
n = int(sys.argv[1]) // 2
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 2 * n + 100), hard))
l = socket.socket()
l.bind(("127.0.0.1", 0))
l.listen(1024)
keep = []
for _ in range(n):
    c = socket.create_connection(l.getsockname())
    keep += [c, l.accept()[0]]
print(len(keep), flush=True)
time.sleep(3600)
EOF
holder_pid=$!
for _ in $(seq 600); do [[ -s "$work/holder.out" ]] && break; sleep 0.1; done
load "one at a time, $(cat "$work/holder.out" 2>/dev/null || echo 0) other sockets held" 1

echo
cat "$work/summary"
