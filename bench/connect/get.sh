#!/usr/bin/env bash
# HTTP GET of a 256 MiB body from the daemon's router (`j8 daemon`, files
# API) over a LAN direct session between two processes in a network
# namespace (direct server and LanDialer) vs the same GET over plain HTTP on
# 127.0.0.1 with curl (target >= 0.6), with CPU seconds per GiB; the median
# of J8_BENCH_ROUNDS rounds (3). Run by run.sh, or alone.
# J8_BENCH_MACHINE_CPUS and J8_BENCH_DEVICE_CPUS (taskset lists, e.g. "0" or
# "4-7") hold either end to those processors, to see which end sets the pace.
# Usage: bench/connect/get.sh [build dir, default build/bench]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/bench}"
node="$build/remote/shared/j8-connect/j8_connect_lan_node"
j8="${J8_PROGRAM:-$build/j8/j8}"
for b in "$node" "$j8"; do [[ -x "$b" ]] || { echo "build $b first" >&2; exit 2; }; done
work="$(mktemp -d)"
pids=()
ns="j8bget$$"
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# 4. HTTP GET of 256 MiB from the daemon's router: over a LAN direct session
# vs plain HTTP on 127.0.0.1, both inside one network namespace.
ip netns add "$ns"
inns() { ip netns exec "$ns" "$@"; }
inns ip link set lo up
inns ip link add tn0 type veth peer name tn1
inns ip link set tn0 up; inns ip link set tn1 up
inns ip addr add 192.168.77.1/24 dev tn0
inns ip addr add 192.168.77.2/24 dev tn1
home="$work/daemon"; mkdir -p "$home/run" "$home/bin"; chmod 700 "$home/run"
printf '#!/bin/sh\nexit 0\n' > "$home/bin/pkcheck"; chmod 700 "$home/bin/pkcheck"
head -c $((256 << 20)) /dev/urandom > "$home/big"
dport=7399
ip netns exec "$ns" env -u J8_LOG -u J8_CONNECT_ONLY XDG_CONFIG_HOME="$home" HOME="$home" J8_DAEMON_PORT=$dport \
  XDG_RUNTIME_DIR="$home/run" J8_NO_NOTIFY=1 PATH="$home/bin:/usr/bin:/bin" "$j8" daemon 2> "$work/daemon.log" >/dev/null &
dpid=$!; pids+=($dpid)
for _ in $(seq 300); do inns curl -s -o /dev/null "http://127.0.0.1:$dport/" && break; sleep 0.1; done
url="/v1/files/get?path=$(python3 -c 'import urllib.parse,sys; print(urllib.parse.quote(sys.argv[1]))' "$home/big")"
cpu_of() { awk '{print ($14+$15)/100}' "/proc/$1/stat"; }
gib=$(python3 -c 'print((256 << 20) / (1 << 30))')

# The first GET of a file computes its digest for the answer's head; every
# measured GET finds it cached.
inns curl -s -o /dev/null "http://127.0.0.1:$dport$url"

# Rounds alternate the two GETs, so that both see the same drift in this
# machine's load; the ratio given is the median round's.
rounds="${J8_BENCH_ROUNDS:-3}"
machine_cpus=(); device_cpus=()
[[ -n "${J8_BENCH_MACHINE_CPUS:-}" ]] && machine_cpus=(taskset -c "$J8_BENCH_MACHINE_CPUS")
[[ -n "${J8_BENCH_DEVICE_CPUS:-}" ]] && device_cpus=(taskset -c "$J8_BENCH_DEVICE_CPUS")
results=()
for r in $(seq "$rounds"); do
  # A machine of its own per round: the stand-in serves one device link.
  mkfifo "$work/node_in$r"
  inns "${machine_cpus[@]}" "$node" machine 192.168.77.1 24 7316 $dport < "$work/node_in$r" > "$work/node_out$r" &
  mpid=$!; pids+=($mpid)
  exec 4> "$work/node_in$r"
  until grep -q '^listening ' "$work/node_out$r" 2>/dev/null; do sleep 0.05; done
  machine_cpu() { echo stats >&4; sleep 0.3; awk '/^refused/ {v=$NF} END {print v}' "$work/node_out$r"; }
  d0=$(cpu_of $dpid)
  plain=$(inns /usr/bin/time -f 'cpu %U %S' curl -s -o /dev/null -w 'bytes %{size_download} seconds %{time_total}\n' \
    "http://127.0.0.1:$dport$url" 2>&1)
  d1=$(cpu_of $dpid)
  m0=$(machine_cpu)
  d2=$(cpu_of $dpid)
  langet=$(inns "${device_cpus[@]}" "$node" get 192.168.77.1 7316 "$url")
  d3=$(cpu_of $dpid)
  m1=$(machine_cpu)
  plain_s=$(sed -n 's/.*seconds \([0-9.]*\).*/\1/p' <<<"$plain")
  plain_client=$(awk '/^cpu/ {print $2+$3}' <<<"$plain")
  lan_s=$(sed -n 's/.*seconds \([0-9.]*\).*/\1/p' <<<"$langet")
  lan_client=$(sed -n 's/.*cpu \([0-9.]*\).*/\1/p' <<<"$langet")
  exec 4>&-
  wait $mpid || true
  echo "round $r: plain HTTP: $(tr '\n' ' ' <<<"$plain")| LAN session: $langet"
  results+=("$plain_s $lan_s $plain_client $lan_client $d0 $d1 $d2 $d3 $m0 $m1")
done
python3 "$root/bench/rounds.py" "$gib" "LAN session" client "server (daemon)" LAN device \
  "machine (direct server + session)" daemon "${results[@]}"
