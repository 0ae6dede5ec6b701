#!/usr/bin/env bash
# j8_remote's start to its first painted page against a bare GTK+WebKit
# program on the same compiled-in page (ratio bare/app), and the set-up's
# unpack_cli against `gzip -dc | sha256sum` of the same j8.gz (ratio
# gzip/unpack). Each the median of 7 runs, on an Xvfb and session bus of
# its own. Usage: bench/app/run.sh [build folder, default build/bench]
set -euo pipefail
build=${1:-build/bench}
app=$build/app/shell/j8_remote
bare=$build/bench/app/j8_bench_bare_webview
unpack=$build/bench/app/j8_bench_unpack_cli
gz=$build/app/shell/j8-setup/j8.gz
work=$(mktemp -d)
trap 'kill $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 50); do [[ -s $work/display ]] && break; sleep 0.1; done
export DISPLAY=:$(cat "$work/display") WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
paint() { "$@" 2>&1 >/dev/null | sed -n 's/^first paint \([0-9.]*\) ms$/\1/p' | head -1; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

for _ in 1 2 3 4 5 6 7; do
  J8_REMOTE_REPORT_PAINT=exit dbus-run-session -- "$app" | tail -1 >/dev/null || true
done >/dev/null 2>&1  # warm the caches
app_ms=$(for _ in 1 2 3 4 5 6 7; do paint env J8_REMOTE_REPORT_PAINT=exit dbus-run-session -- "$app"; done | median)
bare_ms=$(for _ in 1 2 3 4 5 6 7; do paint dbus-run-session -- "$bare"; done | median)
echo "first paint: app $app_ms ms, bare $bare_ms ms, bare/app $(awk -v b="$bare_ms" -v a="$app_ms" 'BEGIN {printf "%.2f", b/a}')"

digest=$(gzip -dc "$gz" | sha256sum | cut -c1-64)
gzip_ms=$(for _ in 1 2 3 4 5 6 7; do t=$(now_ms); gzip -dc "$gz" | sha256sum >/dev/null; echo $(( $(now_ms) - t )); done | median)
unpack_ms=$(for _ in 1 2 3 4 5 6 7; do t=$(now_ms); "$unpack" "$gz" "$digest" "$HOME" >/dev/null; echo $(( $(now_ms) - t )); done | median)
echo "unpack: unpack_cli $unpack_ms ms, gzip -dc | sha256sum $gzip_ms ms, gzip/unpack $(awk -v g="$gzip_ms" -v u="$unpack_ms" 'BEGIN {printf "%.2f", g/u}')"
echo "load: $(uptime)"
