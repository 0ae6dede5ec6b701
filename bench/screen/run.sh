#!/usr/bin/env bash
# Screenshots and clicks of the daemon against the X peers on an Xvfb of the
# script's own (1920x1080, one monitor, openbox):
#   a full-size PNG through GET /v1/screenshot against
#     ffmpeg -f x11grab -frames:v 1 writing PNG of the same display;
#   the default half-size JPEG against the same ffmpeg with scale and mjpeg;
#   POST /v1/input click against xdotool click.
# Our side is one keep-alive HTTP client (Python's standard library) making
# ROUNDS requests; the peers are started ROUNDS times, as a caller would run
# them. Ratios are peer time / our time: above 1 means we are faster.
# Needs the Release build: cmake --preset bench && cmake --build --preset
# bench --target j8 j8-computer-use.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
J8=${J8:-$ROOT/build/bench/j8/j8}
HELPER=${HELPER:-$ROOT/build/bench/computer_use/j8-computer-use}
ROUNDS=${ROUNDS:-20}
WORK=$(mktemp -d /tmp/j8-bench-screen.XXXXXX)
PORT=$((20000 + $$ % 20000))
cleanup() {
  for p in ${PIDS:-}; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

exec 3>"$WORK/displayfd"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -noreset -nolisten tcp 2>/dev/null &
PIDS="$!"
for _ in $(seq 100); do [ -s "$WORK/displayfd" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$WORK/displayfd")"
openbox >/dev/null 2>&1 &
PIDS="$PIDS $!"
# Something to look at: a gradient over the whole screen.
convert -size 1920x1080 gradient:red-blue "$WORK/bg.png"
display -window root "$WORK/bg.png" >/dev/null 2>&1 &
PIDS="$PIDS $!"
sleep 1

mkdir -p "$WORK/home/bin" "$WORK/home/run"
chmod 700 "$WORK/home/run"
printf '#!/bin/sh\nexit 0\n' >"$WORK/home/bin/pkcheck"
chmod 700 "$WORK/home/bin/pkcheck"
ENV=(env -i "PATH=$WORK/home/bin:/usr/bin:/bin" "HOME=$WORK/home" "XDG_CONFIG_HOME=$WORK/home"
     "XDG_RUNTIME_DIR=$WORK/home/run" "DISPLAY=$DISPLAY" "J8_DAEMON_PORT=$PORT" "J8_COMPUTER_USE_BIN=$HELPER")
"${ENV[@]}" "$J8" daemon >"$WORK/daemon.log" 2>&1 &
PIDS="$PIDS $!"
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$PORT/v1/info" >/dev/null && break; sleep 0.1; done
"${ENV[@]}" "$J8" policy set control allow >/dev/null

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# Our side: ROUNDS requests on one connection; prints the seconds taken.
ours() {
  /usr/bin/python3 - "$PORT" "$ROUNDS" "$1" "$2" "${3:-}" <<'PY'
import http.client, sys, time
port, rounds, method, path, body = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
c = http.client.HTTPConnection("127.0.0.1", port)
headers = {"content-type": "application/json"} if body else {}
def once():
    c.request(method, path, body=body or None, headers=headers)
    r = c.getresponse(); data = r.read()
    if r.status != 200: sys.exit(f"{path}: {r.status} {data[:200]!r}")
once()  # the connection, the helper and the display connection are up
t = time.monotonic()
for _ in range(rounds): once()
print(f"{time.monotonic() - t:.3f}")
PY
}

peer() {
  local start
  "$@" >/dev/null 2>&1  # warm the page cache
  start=$(now)
  for _ in $(seq "$ROUNDS"); do "$@" >/dev/null 2>&1; done
  elapsed "$start" "$(now)"
}

echo "== $ROUNDS rounds each on $DISPLAY (1920x1080)"
png_ours=$(ours GET "/v1/screenshot?format=png&scale=1")
png_peer=$(peer ffmpeg -loglevel error -y -f x11grab -video_size 1920x1080 -i "$DISPLAY" -frames:v 1 -c:v png "$WORK/f.png")
echo "full-size PNG: ours ${png_ours}s, ffmpeg ${png_peer}s, ratio $(ratio "$png_peer" "$png_ours")"
jpg_ours=$(ours GET "/v1/screenshot")
jpg_peer=$(peer ffmpeg -loglevel error -y -f x11grab -video_size 1920x1080 -i "$DISPLAY" -frames:v 1 -vf scale=960:540 -c:v mjpeg -q:v 5 "$WORK/f.jpg")
echo "half-size JPEG: ours ${jpg_ours}s, ffmpeg ${jpg_peer}s, ratio $(ratio "$jpg_peer" "$jpg_ours")"
click_ours=$(ours POST /v1/input '{"action":"click","x":600,"y":400}')
click_peer=$(peer xdotool mousemove 600 400 click 1)
echo "click: ours ${click_ours}s, xdotool ${click_peer}s, ratio $(ratio "$click_peer" "$click_ours")"
