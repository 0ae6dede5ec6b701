#!/usr/bin/env bash
# Measures, in one run, the clipboard's ratios against xclip on displays of
# its own (Xvfb):
#   PUT then GET /v1/clipboard of a 1920x1080 PNG over xclip -i then
#   xclip -o of it on the same display (target >= 0.5), for four pictures
#   (ImageMagick's): nearly blank, an 8-bit gradient, an RGBA plasma and a
#   16-bit gradient;
#   sync latency from xclip -i on display A until xclip -o on display B
#   shows it, daemon B on B and `j8 clip-sync` on A, median and p99 of 50
#   changes against the 550 ms floor of poll period and settle delay
#   (target: median within 100 ms of the floor);
#   the CPU that session uses while 100 MB of text sit unchanged on both
#   clipboards (target: under 1 % of a core for each end).
# Usage: bench/clipboard/run.sh [build dir, default build/bench]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/bench}"
j8="$build/j8/j8"
[[ -x "$j8" ]] || { echo "build the j8 target in $build first" >&2; exit 2; }
work="$(mktemp -d "${TMPDIR:-/tmp}/j8-clipboard-bench.XXXXXX")"
pids=()
trap 'for p in "${pids[@]}"; do kill -- -"$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
free_display() { local n=$((300 + RANDOM % 400)); while [[ -e /tmp/.X$n-lock || -e /tmp/.X11-unix/X$n ]]; do n=$((n + 1)); done; echo ":$n"; }
start_x() { setsid Xvfb "$1" -nolisten tcp -screen 0 1920x1080x24 >/dev/null 2>&1 & pids+=($!); until [[ -e /tmp/.X11-unix/X${1#:} ]]; do sleep 0.05; done; }
a=$(free_display); start_x "$a"
b=$(free_display); start_x "$b"
port=$((20000 + RANDOM % 20000))
. "$root/bench/fake_tailnet.sh"
fake_tailnet "$work"
DISPLAY=$b XDG_CONFIG_HOME="$work" HOME="$work" J8_DAEMON_PORT=$port PATH="$work/bin:/usr/bin:/bin" \
  setsid unshare --uts sh -c 'hostname desk-b && exec "$0" daemon' "$j8" 2> "$work/daemon.log" &
pids+=($!)
until grep -q "computer use: helper" "$work/daemon.log" 2>/dev/null; do sleep 0.05; done
curl -s -X PUT -H 'Content-Type: application/json' --data '{"default":{"observe":"allow","control":"allow"}}' \
  "http://127.0.0.1:$port/v1/policy" >/dev/null
convert -size 1920x1080 xc:white -fill black -draw 'rectangle 500,500 540,510' png32:"$work/nearly-blank.png"
convert -size 1920x1080 -depth 8 gradient:red-blue png24:"$work/gradient-8-bit.png"
convert -seed 7 -size 1920x1080 plasma:fractal -alpha set -channel A -fx '0.5+0.5*sin(i/40)' +channel \
  png32:"$work/plasma-rgba.png"
convert -size 1920x1080 -depth 16 gradient:red-blue png48:"$work/gradient-16-bit.png"
for picture in nearly-blank gradient-8-bit plasma-rgba gradient-16-bit; do
  /usr/bin/python3 "$root/bench/clipboard/measure.py" roundtrip "$port" "$b" "$work/$picture.png" 15
done

DISPLAY=$a XDG_CONFIG_HOME="$work" HOME="$work" J8_DAEMON_PORT=$port PATH="$work/ts:/usr/bin:/bin" \
  setsid "$j8" clip-sync desk-b --no-images > "$work/sync.out" 2> "$work/sync.err" &
pids+=($!)
sync_pid=$!
until grep -q "connected to desk-b" "$work/sync.out" 2>/dev/null; do sleep 0.05; done
/usr/bin/python3 "$root/bench/clipboard/measure.py" latency "$a" "$b" 50
# setsid, unshare and sh each exec the next: these are the j8 processes.
daemon_pid=${pids[2]}
[[ "$(cat /proc/$daemon_pid/comm) $(cat /proc/$sync_pid/comm)" == "j8 j8" ]] || { echo "no j8 processes to measure" >&2; exit 1; }
/usr/bin/python3 "$root/bench/clipboard/measure.py" idle "$a" "$b" "$sync_pid" "$daemon_pid" 100 10
