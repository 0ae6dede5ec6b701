#!/usr/bin/env bash
# The desktop app's files_download and files_upload of 1 GiB against the copy
# engine that `j8 cp` runs (same process kind, same daemon on 127.0.0.1), and
# the transfer's hashing thread over 1 GiB against `b3sum --num-threads 1`.
# Needs the Release build: cmake --preset bench && cmake --build build/bench.
# Prints the median of ROUNDS runs of each and the ratios (engine / app, so
# at least 0.9 means the app is no more than about a tenth slower), then the
# times of every round.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
J8=${J8:-$ROOT/build/bench/j8/j8}
BENCH=${BENCH:-$ROOT/build/bench/bench/app_xfer/j8_bench_app_xfer}
ROUNDS=${ROUNDS:-3}
WORK=$(mktemp -d /tmp/j8-bench-app-xfer.XXXXXX)
DAEMON=
cleanup() {
  [ -n "$DAEMON" ] && kill "$DAEMON" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$WORK/home" "$WORK/bin" "$WORK/remote" "$WORK/here" "$WORK/run"
chmod 700 "$WORK/run"
printf '#!/bin/sh\nexit 0\n' > "$WORK/bin/pkcheck"
chmod +x "$WORK/bin/pkcheck"
HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/run" J8_DAEMON_PORT=$PORT \
  PATH="$WORK/bin:/usr/bin:/bin" "$J8" daemon > "$WORK/daemon.log" 2>&1 &
DAEMON=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$PORT/v1/info" && break; sleep 0.1; done
curl -s -o /dev/null -X PUT -H 'Content-Type: application/json' \
  --data-binary '{"default":{"files":"allow","files_write":"allow"}}' "http://127.0.0.1:$PORT/v1/policy"

head -c $((1 << 30)) /dev/urandom > "$WORK/remote/big"
cp "$WORK/remote/big" "$WORK/up"
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
run() { sync; "$BENCH" "$@" | awk '{print $1}'; }

for what in download upload; do
  : > "$WORK/app.$what"; : > "$WORK/cp.$what"
  for _ in $(seq "$ROUNDS"); do
    rm -f "$WORK/here/big" "$WORK/remote/up"
    if [ $what = download ]; then
      run cp-download "$PORT" "$WORK/remote/big" "$WORK/here" >> "$WORK/cp.$what"
      rm -f "$WORK/here/big"
      run app-download "$PORT" "$WORK/remote/big" "$WORK/here" >> "$WORK/app.$what"
    else
      run cp-upload "$PORT" "$WORK/up" "$WORK/remote/up" >> "$WORK/cp.$what"
      rm -f "$WORK/remote/up"
      run app-upload "$PORT" "$WORK/up" "$WORK/remote/up" >> "$WORK/app.$what"
    fi
  done
  cp_t=$(median < "$WORK/cp.$what"); app_t=$(median < "$WORK/app.$what")
  echo "files_$what 1 GiB: app ${app_t}s, j8 cp's engine ${cp_t}s, ratio $(ratio "$cp_t" "$app_t")"
  echo "  each round (engine/app): $(paste -d/ "$WORK/cp.$what" "$WORK/app.$what" | tr '\n' ' ')"
done

cat "$WORK/remote/big" > /dev/null
: > "$WORK/hash"; : > "$WORK/fed"; : > "$WORK/b3"
for _ in $(seq "$ROUNDS"); do
  "$BENCH" hash "$WORK/remote/big" | awk '{print $1}' >> "$WORK/hash"
  "$BENCH" hash-fed "$WORK/remote/big" | awk '{print $1}' >> "$WORK/fed"
  /usr/bin/time -f "%e" -o "$WORK/t" b3sum --num-threads 1 "$WORK/remote/big" > /dev/null
  cat "$WORK/t" >> "$WORK/b3"
done
h_t=$(median < "$WORK/hash"); f_t=$(median < "$WORK/fed"); b_t=$(median < "$WORK/b3")
echo "b3sum --num-threads 1, 1 GiB: ${b_t}s"
echo "hashing thread fed in memory (a download's chunks): ${f_t}s, ratio $(ratio "$b_t" "$f_t")"
echo "hashing thread reading the chunks back (a resumed file): ${h_t}s, ratio $(ratio "$b_t" "$h_t")"
echo "  each round (b3sum/fed/read back): $(paste -d/ "$WORK/b3" "$WORK/fed" "$WORK/hash" | tr '\n' ' ')"
echo "load: $(uptime)"
