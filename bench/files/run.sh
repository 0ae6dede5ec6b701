#!/usr/bin/env bash
# Measures, in one run, two ratios of the daemon's files API against peers:
#   GET /v1/files/get of a 1 GiB cached file through the full gate on
#   127.0.0.1, fetched with curl -o /dev/null, over nginx (nginx-light,
#   sendfile on) serving the same file (target >= 0.8);
#   a chunked upload of a 1 GiB file, verified by BLAKE3 on arrival, over cp
#   of the same file on the same file system (target >= 0.5).
# Each is the median of three rounds, the two sides measured side by side.
# Usage: bench/files/run.sh [build dir, default build/bench]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/bench}"
j8="$build/j8/j8"
nginx="$(command -v nginx || echo /usr/sbin/nginx)"
[[ -x "$j8" ]] || { echo "build the j8 target in $build first" >&2; exit 2; }
[[ -x "$nginx" ]] || { echo "nginx is missing: scripts/install-deps installs nginx-light" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/j8-files-bench.XXXXXX")"
trap 'kill $daemon_pid 2>/dev/null || true; [[ -f "$work/nginx.pid" ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null; rm -rf "$work"' EXIT
port=$((20000 + RANDOM % 20000))
nginx_port=$((port + 1))
mkdir -p "$work/www" "$work/in"
head -c $((1 << 30)) /dev/urandom > "$work/www/big.bin"

XDG_CONFIG_HOME="$work" HOME="$work" J8_DAEMON_PORT=$port PATH=/usr/bin:/bin J8_NO_NOTIFY=1 \
  "$j8" daemon 2> "$work/daemon.log" &
daemon_pid=$!
until grep -q "listening on http://" "$work/daemon.log" 2>/dev/null; do sleep 0.01; done

# The worker runs as this user: nginx's default (nobody) cannot read the
# private work folder, and a benchmark of its 403 answers measures nothing.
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
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF
mkdir -p "$work/tmp"
"$nginx" -c "$work/nginx.conf" -p "$work"
sleep 0.3

get_url="http://127.0.0.1:$port/v1/files/get?path=$work/www/big.bin"
# Warm the page cache and the daemon's digest of the file; both sides must
# answer the whole file.
for url in "$get_url" "http://127.0.0.1:$nginx_port/big.bin"; do
  got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "$url")
  [[ "$got" == "200 $((1 << 30))" ]] || { echo "$url answered $got, not the whole file" >&2; exit 1; }
done

seconds() { local t0 t1; t0=$(date +%s%N); "$@" > /dev/null; t1=$(date +%s%N); echo $(( (t1 - t0) / 1000 )); }
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }

get_ratios=()
for round in 1 2 3; do
  d=$(seconds curl -s -o /dev/null "$get_url")
  n=$(seconds curl -s -o /dev/null "http://127.0.0.1:$nginx_port/big.bin")
  r=$(awk -v d="$d" -v n="$n" 'BEGIN {printf "%.4f", n / d}')
  awk -v i="$round" -v d="$d" -v n="$n" -v r="$r" 'BEGIN {
    printf "get round %d: daemon %.0f MB/s, nginx %.0f MB/s, ratio %.2f\n", i, 1073.741824e6 / d, 1073.741824e6 / n, r }'
  get_ratios+=("$r")
done

digest=$(b3sum --no-names "$work/www/big.bin")
# Beside them, for reference, dd writing the file from its own memory and
# syncing: one writer that gets the bytes in user space, as a receiver does,
# while cp copies inside the kernel (copy_file_range). On a loaded machine it
# shows how much of a low ratio is the cost of writing at all.
up_ratios=()
dd_ratios=()
for round in 1 2 3; do
  rm -f "$work/in/"*
  u=$(seconds /usr/bin/python3 "$root/bench/files/upload.py" "$port" "$work/www/big.bin" "$work/in/up.bin" "$digest" 4)
  [[ "$(b3sum --no-names "$work/in/up.bin")" == "$digest" ]] || { echo "upload arrived damaged" >&2; exit 1; }
  sync
  c=$(seconds sh -c "cp '$work/www/big.bin' '$work/in/cp.bin' && sync '$work/in/cp.bin'")
  rm -f "$work/in/cp.bin"
  sync
  w=$(seconds sh -c "dd if='$work/www/big.bin' of='$work/in/dd.bin' bs=8M status=none && sync '$work/in/dd.bin'")
  rm -f "$work/in/dd.bin"
  r=$(awk -v u="$u" -v c="$c" 'BEGIN {printf "%.4f", c / u}')
  awk -v i="$round" -v u="$u" -v c="$c" -v w="$w" -v r="$r" 'BEGIN {
    printf "upload round %d: chunked upload %.2f s, cp %.2f s, dd %.2f s, ratio %.2f (dd over cp %.2f)\n",
      i, u / 1e6, c / 1e6, w / 1e6, r, c / w }'
  up_ratios+=("$r")
  dd_ratios+=("$(awk -v c="$c" -v w="$w" 'BEGIN {printf "%.4f", c / w}')")
done

awk -v g="$(median "${get_ratios[@]}")" -v u="$(median "${up_ratios[@]}")" -v w="$(median "${dd_ratios[@]}")" 'BEGIN {
  printf "GET of a 1 GiB cached file through the gate over nginx (sendfile): median ratio %.2f (target >= 0.8)\n", g
  printf "chunked 1 GiB upload with BLAKE3 verified on arrival over cp: median ratio %.2f (target >= 0.5)\n", u
  printf "for reference, dd writing the same file over cp: median ratio %.2f\n", w
}'
