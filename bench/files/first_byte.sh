#!/usr/bin/env bash
# A file's first GET: the daemon hashes the whole file for `x-j8-blake3`
# before its first byte. Time to the first byte of GET /v1/files/get of a
# 1 GiB file in the page cache whose digest is not known yet (touched before
# each round), against b3sum of the same file (all cores, the yardstick of
# hashing it at once), in alternated rounds; the daemon's figure over
# b3sum's is the ratio (near 1: the digest costs what hashing costs).
# Usage: bench/files/first_byte.sh [build dir, default build/bench] [rounds, default 5]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/bench}"
rounds="${2:-5}"
j8="$build/j8/j8"
[[ -x "$j8" ]] || { echo "build the j8 target in $build first" >&2; exit 2; }
command -v b3sum >/dev/null || { echo "b3sum is missing (scripts/install-deps)" >&2; exit 2; }
work="$(mktemp -d "${TMPDIR:-/tmp}/j8-first-byte.XXXXXX")"
daemon_pid=""
trap '[[ -n $daemon_pid ]] && kill $daemon_pid 2>/dev/null; rm -rf "$work"' EXIT
in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
while :; do port=$((20000 + RANDOM % 20000)); in_use $port || break; done
head -c $((1 << 30)) /dev/urandom > "$work/big.bin"
XDG_CONFIG_HOME="$work" HOME="$work" J8_DAEMON_PORT=$port PATH=/usr/bin:/bin J8_NO_NOTIFY=1 \
  "$j8" daemon 2> "$work/daemon.log" &
daemon_pid=$!
until grep -q "listening on http://" "$work/daemon.log" 2>/dev/null; do sleep 0.01; done
url="http://127.0.0.1:$port/v1/files/get?path=$work/big.bin"
cat "$work/big.bin" > /dev/null
ours=() theirs=()
for _ in $(seq "$rounds"); do
  touch "$work/big.bin"
  ours+=("$(curl -s -o /dev/null -w '%{time_starttransfer}' "$url")")
  t0=$(date +%s%N)
  b3sum --no-names "$work/big.bin" > /dev/null
  theirs+=("$(awk -v ns=$(( $(date +%s%N) - t0 )) 'BEGIN {printf "%.6f", ns / 1e9}')")
done
median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
o=$(median "${ours[@]}") t=$(median "${theirs[@]}")
awk -v o="$o" -v t="$t" -v n="$rounds" -v load="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
  printf "first GET of a 1 GiB file, median of %d rounds (load %s): first byte after %.3f s; b3sum %.3f s; ratio %.2f\n", n, load, o, t, o / t }'
