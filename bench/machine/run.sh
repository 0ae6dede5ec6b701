#!/usr/bin/env bash
# Measures, in one run, the code proxy against a plain fetch: a 100 MiB GET
# through /v1/code/ of the daemon (full gate, code.json read, owner check,
# streamed answer) over curl fetching the same file straight from the app
# it proxies to (nginx-light standing in for Z8 Ozez). Target: >= 0.7.
# Median of seven rounds, the sides measured side by side. Given a second
# j8 program (an older build), it is measured in the same rounds, the two
# builds taking turns at going first.
# Usage: bench/machine/run.sh [build dir, default build/bench] [older j8]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/bench}"
j8="$build/j8/j8"
old_j8="${2:-}"
nginx="$(command -v nginx || echo /usr/sbin/nginx)"
[[ -x "$j8" ]] || { echo "build the j8 target in $build first" >&2; exit 2; }
[[ -x "$nginx" ]] || { echo "nginx is missing: scripts/install-deps installs nginx-light" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/j8-machine-bench.XXXXXX")"
daemon_pids=()
trap 'kill "${daemon_pids[@]}" 2>/dev/null || true; [[ -f "$work/nginx.pid" ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null; rm -rf "$work"' EXIT
port=$((20000 + RANDOM % 20000))
app_port=$((port + 1))
mkdir -p "$work/www" "$work/tmp" "$work/bin"
head -c $((100 << 20)) /dev/urandom > "$work/www/big.bin"
printf '#!/bin/sh\nexit 0\n' > "$work/bin/pkcheck"
printf '#!/bin/sh\nexit 1\n' > "$work/bin/systemd-inhibit"
chmod +x "$work/bin/pkcheck" "$work/bin/systemd-inhibit"

cat > "$work/nginx.conf" <<CONF
user $(id -un) $(id -gn);
daemon on;
pid $work/nginx.pid;
error_log $work/nginx.err;
worker_processes 1;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server { listen 127.0.0.1:$app_port; root $work/www; }
}
CONF
"$nginx" -c "$work/nginx.conf"

# One daemon of the given program, its own home and port, set up for the
# proxy; prints nothing, leaves its pid in daemon_pids.
start_daemon() {
  local program="$1" home="$2" at="$3"
  mkdir -p "$home/J8"
  chmod 700 "$home/J8"
  printf '{"enabled":true,"port":%d,"token":"bench"}' "$app_port" > "$home/J8/code.json"
  XDG_CONFIG_HOME="$home" HOME="$home" J8_DAEMON_PORT=$at PATH="$work/bin:/usr/bin:/bin" J8_NO_NOTIFY=1 \
    "$program" daemon 2> "$home/daemon.log" &
  local pid=$!
  daemon_pids+=($pid)
  # Up within 60 s, or the run stops with the daemon's log.
  for _ in $(seq 6000); do
    grep -q "computer use: helper" "$home/daemon.log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  grep -q "computer use: helper" "$home/daemon.log" 2>/dev/null || { tail -5 "$home/daemon.log" >&2; exit 1; }
  curl -s -o /dev/null -X PUT -H 'content-type: application/json' \
    -d '{"default":{"run":"allow","files":"allow","files_write":"allow","agents":"allow"}}' \
    "http://127.0.0.1:$at/v1/policy"
}
old_port=$((port + 2))
start_daemon "$j8" "$work/new" "$port"
[[ -n "$old_j8" ]] && start_daemon "$old_j8" "$work/old" "$old_port"

# Seconds for one GET; the body must be whole.
fetch() {
  local s n
  read -r s n < <(curl -s -o /dev/null -w '%{time_total} %{size_download}\n' "$1")
  [[ "$n" == $((100 << 20)) ]] || { echo "short body from $1: $n" >&2; exit 1; }
  echo "$s"
}
new_ratios=()
old_ratios=()
for round in 1 2 3 4 5 6 7; do
  plain=$(fetch "http://127.0.0.1:$app_port/big.bin")
  if [[ -n "$old_j8" && $((round % 2)) == 0 ]]; then
    old=$(fetch "http://127.0.0.1:$old_port/v1/code/big.bin")
    new=$(fetch "http://127.0.0.1:$port/v1/code/big.bin")
  else
    new=$(fetch "http://127.0.0.1:$port/v1/code/big.bin")
    [[ -n "$old_j8" ]] && old=$(fetch "http://127.0.0.1:$old_port/v1/code/big.bin")
  fi
  new_ratios+=("$(python3 -c "print(f'{$plain / $new:.3f} {100 / $plain:.0f} {100 / $new:.0f}')")")
  [[ -n "$old_j8" ]] && old_ratios+=("$(python3 -c "print(f'{$plain / $old:.3f} {100 / $plain:.0f} {100 / $old:.0f}')")")
done
report() {
  printf '%s\n' "${@:2}" | sort -n | sed -n 4p | {
    read -r ratio plain proxy
    echo "$1: GET 100 MiB, median of 7 rounds: curl straight to the app $plain MiB/s, through /v1/code/ $proxy MiB/s, ratio $ratio (target >= 0.7)"
  }
}
report "this build" "${new_ratios[@]}"
[[ -n "$old_j8" ]] && report "older build" "${old_ratios[@]}"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
