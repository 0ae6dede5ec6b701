#!/usr/bin/env bash
# Measures, in one run, the code proxy against a plain fetch: a 100 MiB GET
# through /v1/code/ of the daemon (full gate, code.json read, owner check,
# streamed answer) over curl fetching the same file straight from the app
# it proxies to (nginx-light standing in for Z8 Ozez). Target: >= 0.7.
# Median of five rounds, the two sides measured side by side.
# Usage: bench/machine/run.sh [build dir, default build/bench]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/bench}"
j8="$build/j8/j8"
nginx="$(command -v nginx || echo /usr/sbin/nginx)"
[[ -x "$j8" ]] || { echo "build the j8 target in $build first" >&2; exit 2; }
[[ -x "$nginx" ]] || { echo "nginx is missing: scripts/install-deps installs nginx-light" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/j8-machine-bench.XXXXXX")"
trap 'kill $daemon_pid 2>/dev/null || true; [[ -f "$work/nginx.pid" ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null; rm -rf "$work"' EXIT
port=$((20000 + RANDOM % 20000))
app_port=$((port + 1))
mkdir -p "$work/www" "$work/tmp" "$work/bin" "$work/J8"
chmod 700 "$work/J8"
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
printf '{"enabled":true,"port":%d,"token":"bench"}' "$app_port" > "$work/J8/code.json"

XDG_CONFIG_HOME="$work" HOME="$work" J8_DAEMON_PORT=$port PATH="$work/bin:/usr/bin:/bin" J8_NO_NOTIFY=1 \
  "$j8" daemon 2> "$work/daemon.log" &
daemon_pid=$!
until grep -q "computer use: helper" "$work/daemon.log" 2>/dev/null; do sleep 0.01; done
curl -s -o /dev/null -X PUT -H 'content-type: application/json' \
  -d '{"default":{"run":"allow","files":"allow","files_write":"allow","agents":"allow"}}' \
  "http://127.0.0.1:$port/v1/policy"

fetch() { curl -s -o /dev/null -w '%{time_total} %{size_download}\n' "$1"; }
ratios=()
for round in 1 2 3 4 5; do
  read -r plain_s plain_n < <(fetch "http://127.0.0.1:$app_port/big.bin")
  read -r proxy_s proxy_n < <(fetch "http://127.0.0.1:$port/v1/code/big.bin")
  [[ "$plain_n" == $((100 << 20)) && "$proxy_n" == $((100 << 20)) ]] || { echo "short body: $plain_n $proxy_n" >&2; exit 1; }
  ratios+=("$(python3 -c "print(f'{$plain_s / $proxy_s:.3f} {100 / $plain_s:.0f} {100 / $proxy_s:.0f}')")")
done
printf '%s\n' "${ratios[@]}" | sort -n | sed -n 3p | {
  read -r ratio plain proxy
  echo "GET 100 MiB, median of 5 rounds: curl straight to the app $plain MiB/s, through /v1/code/ $proxy MiB/s, ratio $ratio (target >= 0.7)"
}
