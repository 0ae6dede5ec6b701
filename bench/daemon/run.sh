#!/usr/bin/env bash
# Measures, in one run, the daemon against its targets:
#   requests per second of GET /v1/info through the gate and the audit log,
#   over two peers answering the same bytes: a minimal Beast server (target
#   >= 0.5) and nginx serving them as a static file, with each server's p99
#   latency and CPU time per request;
#   time from start to the listening line (target < 100 ms, connect-only);
#   resident memory when idle (target < 30 MB).
# Usage: bench/daemon/run.sh [build dir, default build/bench]
# WRK_LOADS (default "-t2 -c50 -d5s,-t4 -c128 -d5s") lists the loads, each
# measured on its own; WRK_ARGS sets a single one instead.
# J8_BENCH_SERVER_CPUS and J8_BENCH_CLIENT_CPUS (taskset lists, e.g. "8-11")
# hold the three servers, and wrk, to those processors: on a shared machine
# both sides then run on the same few processors in every round.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/bench}"
j8="$build/j8/j8"
peer="$build/bench/daemon/j8_bench_daemon_peer"
if [[ -n ${WRK_ARGS:-} ]]; then loads=("$WRK_ARGS"); else IFS=, read -ra loads <<< "${WRK_LOADS:--t2 -c50 -d5s,-t4 -c128 -d5s}"; fi
wrk_args=()
server_cpus=(); client_cpus=()
[[ -n "${J8_BENCH_SERVER_CPUS:-}" ]] && server_cpus=(taskset -c "$J8_BENCH_SERVER_CPUS")
[[ -n "${J8_BENCH_CLIENT_CPUS:-}" ]] && client_cpus=(taskset -c "$J8_BENCH_CLIENT_CPUS")
[[ -x "$j8" && -x "$peer" ]] || { echo "build the j8 and j8_bench_daemon_peer targets in $build first" >&2; exit 2; }
command -v wrk >/dev/null || { echo "wrk is missing (scripts/install-deps)" >&2; exit 2; }
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
[[ -x "$nginx_bin" ]] || { echo "nginx is missing (scripts/install-deps)" >&2; exit 2; }

work="$(mktemp -d)"
daemon_pid="" peer_pid="" nginx_pid=""
cleanup() {
  for pid in $daemon_pid $peer_pid $nginx_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# Three loopback ports in a row that nobody answers on.
in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
while :; do
  port=$((20000 + RANDOM % 20000))
  in_use $port || in_use $((port + 1)) || in_use $((port + 2)) || break
done
peer_port=$((port + 1))
nginx_port=$((port + 2))

start_ns=$(date +%s%N)
XDG_CONFIG_HOME="$work" J8_DAEMON_PORT=$port PATH=/usr/bin:/bin J8_NO_NOTIFY=1 \
  "${server_cpus[@]}" "$j8" daemon 2> "$work/daemon.log" &
daemon_pid=$!
until grep -q "listening on http://" "$work/daemon.log" 2>/dev/null; do sleep 0.001; done
listen_ns=$(date +%s%N)
startup_ms=$(( (listen_ns - start_ns) / 1000000 ))

curl -s "http://127.0.0.1:$port/v1/info" > "$work/info.json"
sleep 1
rss_kb=$(awk '/VmRSS/ {print $2}' /proc/$daemon_pid/status)

"${server_cpus[@]}" "$peer" $peer_port "$work/info.json" &
peer_pid=$!

# nginx of its own: its own prefix, configuration, logs and temporary
# folders under $work, on a loopback port, never the system's service. As
# many workers as the Beast peer has threads (one per processor).
mkdir -p "$work/www/v1" "$work/nginx"
cp "$work/info.json" "$work/www/v1/info"
cat > "$work/nginx/nginx.conf" <<EOF
daemon off;
user $(id -un) $(id -gn);
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    default_type application/json;
  }
}
EOF
"${server_cpus[@]}" "$nginx_bin" -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$nginx_port/v1/info" >/dev/null && curl -sf "http://127.0.0.1:$peer_port/v1/info" >/dev/null &&
    break
  sleep 0.05
done
cmp -s "$work/info.json" <(curl -s "http://127.0.0.1:$nginx_port/v1/info") ||
  { echo "nginx does not answer the info bytes:" >&2; cat "$work/nginx/error.log" >&2; exit 1; }

# The processes of a server: nginx's master and its workers.
pids_of() {
  if [[ $1 == "$nginx_pid" ]]; then echo "$1" $(ps -o pid= --ppid "$1"); else echo "$1"; fi
}
ticks() {
  local sum=0 p
  for p in $(pids_of "$1"); do sum=$((sum + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo $sum
}
# Requests per second, p99 latency in microseconds, then the server's CPU
# time per request in microseconds (user + system, from /proc): the last
# holds steadier than the first on a machine that others share.
measure() {
  local pid=$1 url=$2 t0 t1 out
  t0=$(ticks "$pid")
  out=$("${client_cpus[@]}" wrk "${wrk_args[@]}" --latency "$url")
  t1=$(ticks "$pid")
  echo "$out" | awk -v t="$((t1 - t0))" -v hz="$(getconf CLK_TCK)" '
    function us(v) {
      if (v ~ /us$/) return v + 0
      if (v ~ /ms$/) return v * 1000
      if (v ~ /s$/) return v * 1000000
      return v
    }
    /requests in/ {n = $1} /Requests\/sec/ {r = $2} $1 == "99%" {p = us($2)}
    END {printf "%s %.0f %.1f\n", r, p, t / hz * 1e6 / n}'
}
# Three rounds per load, each the daemon, the Beast peer and nginx for the
# load's length: on a machine that others share, the speed drifts over a
# minute, and servers measured side by side see the same drift. Each ratio
# is the median of the rounds'; the ratio of CPU time per request (the
# peer's over the daemon's) holds steadier than the ratio of rates.
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
summaries=()
for load in "${loads[@]}"; do
  read -ra wrk_args <<< "$load"
  beast_ratios=() nginx_ratios=() cpu_ratios=()
  for round in 1 2 3; do
    read -r d_rps d_p99 d_us < <(measure $daemon_pid "http://127.0.0.1:$port/v1/info")
    read -r p_rps p_p99 p_us < <(measure $peer_pid "http://127.0.0.1:$peer_port/v1/info")
    read -r n_rps n_p99 n_us < <(measure $nginx_pid "http://127.0.0.1:$nginx_port/v1/info")
    awk -v r="$round" -v w="$load" -v d="$d_rps" -v p="$p_rps" -v n="$n_rps" -v du="$d_us" -v pu="$p_us" -v nu="$n_us" \
        -v dl="$d_p99" -v pl="$p_p99" -v nl="$n_p99" 'BEGIN {
      printf "wrk %s, round %d: daemon %.0f req/s (p99 %d us, %.1f us CPU each), Beast peer %.0f req/s (p99 %d us, %.1f us),", w, r, d, dl, du, p, pl, pu
      printf " nginx %.0f req/s (p99 %d us, %.1f us); ratios %.2f to Beast, %.2f to nginx\n", n, nl, nu, d / p, d / n
    }'
    beast_ratios+=("$(awk -v d="$d_rps" -v p="$p_rps" 'BEGIN {printf "%.4f", d / p}')")
    nginx_ratios+=("$(awk -v d="$d_rps" -v n="$n_rps" 'BEGIN {printf "%.4f", d / n}')")
    cpu_ratios+=("$(awk -v d="$d_us" -v p="$p_us" 'BEGIN {printf "%.4f", p / d}')")
  done
  summaries+=("$(awk -v m="$(median "${beast_ratios[@]}")" -v n="$(median "${nginx_ratios[@]}")" \
      -v c="$(median "${cpu_ratios[@]}")" -v w="$load" 'BEGIN {
    printf "GET /v1/info through the gate and audit log (wrk %s): median ratio %.2f to a minimal Beast server (target >= 0.5), %.2f to nginx; the Beast peer'"'"'s CPU time per request is %.2f of the daemon'"'"'s", w, m, n, c
  }')")
done

printf '%s\n' "${summaries[@]}"
awk -v s="$startup_ms" -v r="$rss_kb" 'BEGIN {
  printf "start to listening line: %d ms, ratio to target %.2f (target < 100 ms)\n", s, s / 100
  printf "idle resident memory: %.1f MB, ratio to target %.2f (target < 30 MB)\n", r / 1024, r / 1024 / 30
}'
