#!/usr/bin/env bash
# The bridge's two ratios, in one run, in a network namespace of its own so
# that the app's fixed port 7313 is the benchmark's:
#   info: 2,000 sequential daemon_call GET /v1/info through the command
#   table, against one curl fetching it 2,000 times (curl/bridge, target
#   >= 0.7);
#   terminal: 256 MiB of `cat` output through ws_open on /v1/terminal,
#   against python3-websockets reading the same (python/bridge, target >= 1.0).
# Rounds alternate; every round and the median ratio are reported. Needs
# root (unshare -n).
# Usage: bench/bridge/run.sh [build dir, default build/bench] [info|terminal]
# (the second argument runs that measure alone). J8_BRIDGE_BENCH_WRAP runs
# the bridge's terminal rounds under a command, e.g. "perf record -g -o F".
# The terminal's rounds (J8_BRIDGE_BENCH_ROUNDS, default 6) take turns in
# the order python, bridge, then bridge, python, and so on: one client's run
# shapes the machine the next one meets (page cache, the pty's and sockets'
# buffers), so none always goes first. J8_BRIDGE_BENCH_OTHER names a
# second j8_bench_bridge (another build) that takes its turn in every round
# on the same daemon, with its own ratio: old and new measured side by side.
# J8_BRIDGE_BENCH_PROFILE=FILE samples every turn from /proc (profile.py, on
# J8_BRIDGE_BENCH_PROFILE_CPUS, default 0, outside the lane) into FILE and
# prints per client, per MiB of the file, each process's CPU and switches and where its
# threads slept. J8_BRIDGE_BENCH_PERF=DIR records the lane's processors
# (perf record -a -g, every process on them) into DIR/<round>-<client>.data
# during every turn (J8_BRIDGE_BENCH_PERF_EVENT: its event, default cpu-clock;
# sched:sched_switch shows where threads sleep).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/bench}"
only="${2:-}"
if [[ -z "${J8_BRIDGE_BENCH_NS:-}" ]]; then
  exec env J8_BRIDGE_BENCH_NS=1 unshare -n "$0" "$@"
fi
ip link set lo up
j8="$build/j8/j8"
bench="$build/bench/bridge/j8_bench_bridge"
[[ -x "$j8" && -x "$bench" ]] || { echo "build the j8 and j8_bench_bridge targets in $build first" >&2; exit 2; }
work="$(mktemp -d "${TMPDIR:-/tmp}/j8-bridge-bench.XXXXXX")"
pids=()
trap 'for p in "${pids[@]}"; do kill -- -"$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

head -c 201326592 /dev/urandom | base64 > "$work/data.txt"  # 256 MiB of 76-column lines
mkdir -p "$work/bin" "$work/home"
printf '#!/bin/sh\nexit 0\n' > "$work/bin/pkcheck"
chmod 755 "$work/bin/pkcheck"
XDG_CONFIG_HOME="$work" HOME="$work/home" PATH="$work/bin:/usr/bin:/bin" setsid "$j8" daemon 2> "$work/daemon.log" &
pids+=($!)
for _ in $(seq 600); do grep -q "computer use: helper" "$work/daemon.log" 2>/dev/null && break; sleep 0.1; done
grep -q "computer use: helper" "$work/daemon.log" || { cat "$work/daemon.log" >&2; exit 1; }
curl -s -X PUT -H 'Content-Type: application/json' --data '{"default":{"run":"allow"}}' \
  http://127.0.0.1:7313/v1/policy >/dev/null
for _ in $(seq 2000); do printf 'url = "http://127.0.0.1:7313/v1/info"\noutput = "/dev/null"\n'; done > "$work/curl.cfg"

seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N); awk "BEGIN { print $e - $s }"; }
# Of an even count, the mean of the middle two (not the lower one).
median() { sort -g | awk '{a[NR]=$1} END {print (a[int((NR+1)/2)] + a[int(NR/2)+1]) / 2}'; }

info_ratios=()
[[ "$only" == terminal ]] || for round in 1 2 3 4 5; do
  c=$(seconds curl -s -K "$work/curl.cfg")
  b=$("$bench" info 2000 2>"$work/bench.err") || { cat "$work/bench.err" >&2; exit 1; }
  info_ratios+=("$(awk "BEGIN { print $c / $b }")")
  printf 'info round %d: curl %.3f s, bridge %.3f s\n' "$round" "$c" "$b"
done
# One client's turn: its seconds into times[$1], its message counts and CPU
# seconds (user+system, the process's start included) into counts[$1].
declare -A times counts
TIMEFORMAT='%3U %3S'
turn() {
  local err="$work/$1.err" cpu sampler="" perf_pid=""
  if [[ -n "${J8_BRIDGE_BENCH_PROFILE:-}" ]]; then
    taskset -c "${J8_BRIDGE_BENCH_PROFILE_CPUS:-0}" /usr/bin/python3 "$root/bench/bridge/profile.py" \
      "${pids[0]}" "$(taskset -pc $$ | sed 's/.*: //')" "$round-$1" >>"$J8_BRIDGE_BENCH_PROFILE" &
    sampler=$!
    sleep 0.3  # its first pass is the baseline
  fi
  if [[ -n "${J8_BRIDGE_BENCH_PERF:-}" ]]; then
    taskset -c "${J8_BRIDGE_BENCH_PROFILE_CPUS:-0}" perf record -q -a -g -e "${J8_BRIDGE_BENCH_PERF_EVENT:-cpu-clock}" \
      -C "$(taskset -pc $$ | sed 's/.*: //')" -o "$J8_BRIDGE_BENCH_PERF/$round-$1.data" 2>/dev/null &
    perf_pid=$!
    sleep 0.5
  fi
  { time case "$1" in
    python) times[$1]=$(/usr/bin/python3 "$root/bench/bridge/ws_client.py" "$work/data.txt" 2>"$err") ;;
    bridge) times[$1]=$(${J8_BRIDGE_BENCH_WRAP:-} "$bench" terminal "$work/data.txt" 2>"$err") ;;
    other) times[$1]=$(${J8_BRIDGE_BENCH_WRAP:-} "$other" terminal "$work/data.txt" 2>"$err") ;;
  esac; } 2>"$work/$1.cpu" || { cat "$err" >&2; exit 1; }
  if [[ -n "$sampler" ]]; then kill -TERM "$sampler"; wait "$sampler"; fi
  if [[ -n "$perf_pid" ]]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi
  cpu=$(awk '{ printf "%.2f", $1 + $2 }' "$work/$1.cpu")
  counts[$1]="$(tail -n 1 "$err"), $cpu CPU-s"
}
other="${J8_BRIDGE_BENCH_OTHER:-}"
[[ -z "${J8_BRIDGE_BENCH_PROFILE:-}" ]] || : >"$J8_BRIDGE_BENCH_PROFILE"
[[ -z "$other" || -x "$other" ]] || { echo "J8_BRIDGE_BENCH_OTHER: $other is not a program" >&2; exit 2; }
clients=(python bridge)
[[ -z "$other" ]] || clients+=(other)
term_ratios=()
other_ratios=()
[[ "$only" == info ]] || for round in $(seq "${J8_BRIDGE_BENCH_ROUNDS:-6}"); do
  # Each round starts one client later in the list than the round before.
  for i in "${!clients[@]}"; do
    turn "${clients[$(((i + round - 1) % ${#clients[@]}))]}"
  done
  p=${times[python]}
  term_ratios+=("$(awk "BEGIN { print $p / ${times[bridge]} }")")
  printf 'terminal round %d: python3-websockets %.3f s, bridge %.3f s, ratio %.2f (%s; %s)\n' "$round" "$p" \
    "${times[bridge]}" "${term_ratios[-1]}" "${counts[python]}" "${counts[bridge]}"
  if [[ -n "$other" ]]; then
    other_ratios+=("$(awk "BEGIN { print $p / ${times[other]} }")")
    printf 'terminal round %d: other bridge %.3f s, ratio %.2f (%s)\n' "$round" "${times[other]}" \
      "${other_ratios[-1]}" "${counts[other]}"
  fi
done
[[ "$only" == terminal ]] ||
  printf 'info ratio (curl/bridge, target >= 0.7): %.2f\n' "$(printf '%s\n' "${info_ratios[@]}" | median)"
[[ "$only" == info ]] ||
  printf 'terminal ratio (python3-websockets/bridge, target >= 1.0): %.2f\n' "$(printf '%s\n' "${term_ratios[@]}" | median)"
[[ "$only" == info || -z "$other" ]] ||
  printf 'terminal ratio of the other bridge: %.2f\n' "$(printf '%s\n' "${other_ratios[@]}" | median)"
[[ "$only" == info || -z "${J8_BRIDGE_BENCH_PROFILE:-}" ]] ||
  /usr/bin/python3 "$root/bench/bridge/profile.py" --table "$(($(stat -c %s "$work/data.txt") / 1048576))" \
    "$J8_BRIDGE_BENCH_PROFILE"
