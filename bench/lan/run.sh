#!/usr/bin/env bash
# HTTP GET of a 256 MiB file from another computer's files API through this
# computer's loopback dial endpoint (the home-network road between two real
# daemons in two network namespaces joined by a veth pair), against the same
# GET over plain HTTP on 127.0.0.1 of the serving computer (target >= 0.6),
# with CPU seconds per GiB on each side; the median of J8_BENCH_ROUNDS rounds
# (3). Each round also times the GET through a pair of plain nginx proxies
# over the same veth, as a yardstick of what this machine allows a proxied
# road without encryption, and through an OpenSSH tunnel over the same veth
# (ssh -L in the dialling namespace, sshd in the serving one, the cipher
# chacha20-poly1305@openssh.com as ours), as a yardstick of an encrypted
# road: the time, CPU seconds and context switches per GiB of each side's
# ssh process beside the daemons' in the same round.
# Each run also gives, beside the cipher's own cost, a cache line's round
# trip between two of the processors it may use (bench/lan/core_trip.cpp):
# what each hand-over between the daemons' two session threads pays here.
# With J8_BENCH_PERF=DIR, each daemon's profile during the dialled GETs is
# recorded with perf into DIR/{serving,dialling}.data, and each nginx
# worker's during the GET through the pair into
# DIR/nginx-{serving,dialling}.data (perf record options:
# J8_BENCH_PERF_ARGS, default -g). With J8_BENCH_SCHED=DIR, the scheduler's
# switches and wake-ups on the CPUs the benchmark may use are recorded
# during the dialled GETs into DIR/sched.data, and bench/lan/sched.py sums
# up per daemon: threads running at once, wake-ups per MiB, what they waited.
# bench/lan/wakers.py tells who gave the wake-ups (its head says how);
# bench/lan/profiles.py DIR puts each daemon's profile beside its nginx
# worker's, in CPU s/GiB by group and by symbol.
# bench/lan/compare.sh runs this over several builds, interleaved.
# J8_BENCH_SERVING_CPUS and J8_BENCH_DIALLING_CPUS (taskset lists, say 2 or
# 2-3) hold one daemon, and the nginx proxy in its namespace, to those CPUs:
# to see what one side does with fewer, or, with the script itself on the
# dialling side's CPUs, two computers that do not share processors.
# Usage: bench/lan/run.sh [build dir, default build/bench]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/bench}"
j8="${J8_PROGRAM:-$build/j8/j8}"
[[ -x "$j8" ]] || { echo "build $j8 first" >&2; exit 2; }
work="$(mktemp -d)"
a="j8benchA$$"; b="j8benchB$$"
pids=()
# Ends the run with a message and the end of both daemons' logs.
fail_with_logs() { echo "$1" >&2; tail -n 20 "$work/owner.log" "$work/member.log" >&2; exit 1; }
cleanup() {
  # The nginx pair, when it was started, runs detached in the namespaces.
  for f in "$work"/nginx-?/nginx.pid; do [[ -f "$f" ]] && kill "$(cat "$f")" 2>/dev/null; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # A daemon writes its state as it stops: its folder goes once it has
  # (removing it before raced with those writes), or after 10 s.
  for _ in $(seq 100); do
    local alive=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    (( alive )) || break
    sleep 0.1
  done
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  ip netns del "$a" 2>/dev/null || true
  ip netns del "$b" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$a"; ip netns add "$b"
ip -n "$a" link set lo up; ip -n "$b" link set lo up
ip link add home0 netns "$a" type veth peer name home1 netns "$b"
ip -n "$a" addr add 192.168.77.1/24 dev home0; ip -n "$b" addr add 192.168.77.2/24 dev home1
ip -n "$a" link set home0 up; ip -n "$b" link set home1 up

port=7300
# One computer: its folder, connect.json and daemon in its namespace.
computer() {
  local ns=$1 name=$2 ifname=$3 home="$work/$2"
  mkdir -p "$home/J8" "$home/run" "$home/bin"; chmod 700 "$home/J8" "$home/run"
  printf '{"mode":"direct","direct_interfaces":["%s"]}' "$ifname" > "$home/J8/connect.json"
  chmod 600 "$home/J8/connect.json"
  printf '#!/bin/sh\nexit 0\n' > "$home/bin/pkcheck"; chmod 700 "$home/bin/pkcheck"
  ip netns exec "$ns" env -u J8_LOG -u J8_CONNECT_ONLY XDG_CONFIG_HOME="$home" HOME="$home" J8_DAEMON_PORT=$port \
    XDG_RUNTIME_DIR="$home/run" J8_NO_NOTIFY=1 J8_ACCOUNT_KEYS=file PATH="$home/bin:/usr/bin:/bin" \
    "$j8" daemon 2> "$work/$name.log" >/dev/null &
  pids+=($!)
  # Every thread, and those it starts later, stays on these CPUs.
  [[ -n "$4" ]] && taskset -acp "$4" "$!" >/dev/null
  for _ in $(seq 300); do ip netns exec "$ns" curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
}
cli() {
  local ns=$1 name=$2; shift 2
  ip netns exec "$ns" env -u J8_LOG -u J8_CONNECT_ONLY XDG_CONFIG_HOME="$work/$name" HOME="$work/$name" \
    J8_DAEMON_PORT=$port XDG_RUNTIME_DIR="$work/$name/run" J8_NO_NOTIFY=1 J8_ACCOUNT_KEYS=file \
    PATH="$work/$name/bin:/usr/bin:/bin" "$j8" "$@"
}
computer "$a" owner home0 "${J8_BENCH_SERVING_CPUS:-}"
cli "$a" owner direct init --name owner >/dev/null
computer "$b" member home1 "${J8_BENCH_DIALLING_CPUS:-}"
code=$(ip netns exec "$a" curl -s -X POST -H 'Content-Type: application/json' -d '{"name":"laptop"}' \
  "http://127.0.0.1:$port/v1/account/invite" | jq -r .join_code)
echo "$code" | cli "$b" member account join --code-stdin --name laptop >/dev/null
st=$(cli "$b" member account status --json)
id=$(jq -r .device_id <<<"$st"); check=$(jq -r .join_check <<<"$st")
ip netns exec "$a" curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -d "{\"confirm\":\"$check\"}" \
  "http://127.0.0.1:$port/v1/account/pending/$id/approve"
up=
for _ in $(seq 120); do
  [[ "$(cli "$b" member connect --json | jq -r '[.state, .trusted_devices] | @csv')" == '"up",2' ]] && { up=1; break; }
  sleep 1
done
[[ -n "$up" ]] || {
  echo "the member's session to the owner did not come up in 120 s:" >&2
  cli "$b" member connect >&2 || true
  tail -n 20 "$work/owner.log" "$work/member.log" >&2; exit 1; }

# Reading files is asked for by default; the measurement allows it.
cli "$a" owner policy set files allow >/dev/null
big="$work/owner/big"
head -c $((256 << 20)) /dev/urandom > "$big"
url="/v1/files/get?path=$(python3 -c 'import urllib.parse,sys; print(urllib.parse.quote(sys.argv[1]))' "$big")"
cpu_of() { awk '{print ($14+$15)/100}' "/proc/$1/stat"; }
# Minor page faults of all a process's threads: memory it touches afresh,
# each one a page the kernel zeroes (and here may fetch from the host).
faults_of() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $8}'; }
# Context switches of all a daemon's threads, voluntary (mostly waits for a
# wake-up) and not.
switches_of() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^(non)?voluntary_ctxt_switches/ {n += $2} END {print n}'; }
# Each thread's CPU ticks, "tid/name:ticks ...": the busiest threads of a GET.
thread_ticks() {
  python3 -c 'import glob, re, sys
for f in glob.glob(f"/proc/{sys.argv[1]}/task/*/stat"):
    try: head, rest = open(f).read().rsplit(")", 1)
    except OSError: continue
    name = re.sub(r"[\s:/]", "_", head.split("(", 1)[1])
    rest = rest.split()
    print(f.split("/")[4] + "/" + name + ":" + str(int(rest[11]) + int(rest[12])), end=" ")' "$1"
}
# The share of busy CPU time the host took back during a GET.
. "$root/bench/steal.sh"
stolen() { stolen_share $(($3 - $1)) $(($4 - $2)); }  # stolen <busy0> <stolen0> <busy1> <stolen1>
# With J8_BENCH_PERF, each side's process profiled into
# DIR/<prefix>serving.data and DIR/<prefix>dialling.data until stop_perfs.
perfs=()
profile_pair() {  # profile_pair <prefix> <serving pid> <dialling pid>
  [[ -n "${J8_BENCH_PERF:-}" ]] || return 0
  mkdir -p "$J8_BENCH_PERF"
  perf record -q ${J8_BENCH_PERF_ARGS:--g} -p "$2" -o "$J8_BENCH_PERF/${1}serving.data" 2>/dev/null & perfs+=($!)
  perf record -q ${J8_BENCH_PERF_ARGS:--g} -p "$3" -o "$J8_BENCH_PERF/${1}dialling.data" 2>/dev/null & perfs+=($!)
  sleep 0.5
}
stop_perfs() {
  for p in "${perfs[@]}"; do kill -INT "$p" 2>/dev/null || true; wait "$p" || true; done
  perfs=()
}
owner_pid=${pids[0]}; member_pid=${pids[1]}
gib=$(python3 -c 'print((256 << 20) / (1 << 30))')

# The first GET of a file computes its digest for the answer's head; every
# measured GET finds it cached.
ip netns exec "$a" curl -s -o /dev/null "http://127.0.0.1:$port$url"
# The member's dial endpoint, once to open the session.
warm=$(ip netns exec "$b" curl -s -m 60 -o /dev/null -w '%{http_code}' "http://127.0.0.1:7314/v1/connect/dial/owner/v1/info" || true)
echo "warm-up $warm"
[[ "$warm" == 200 ]] || fail_with_logs "the first dial to the owner failed"
# The yardstick: the same GET through two plain nginx HTTP proxies, one in
# each namespace, over the same veth and with no encryption: what a proxy
# pair built for speed does on this machine with the same origin.
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
[[ -x "$nginx_bin" ]] || { echo "nginx is missing (scripts/install-deps)" >&2; exit 2; }
proxy_conf() {  # proxy_conf <dir> <listen> <upstream>
  mkdir -p "$1"
  cat > "$1/nginx.conf" <<EOF
daemon on;
user $(id -un) $(id -gn);
worker_processes 1;
pid $1/nginx.pid;
error_log $1/error.log;
events {}
http {
  access_log off;
  client_body_temp_path $1/body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
  proxy_max_temp_file_size 0;
  proxy_buffers 64 64k;
  server {
    listen $2;
    location / { proxy_pass http://$3; proxy_http_version 1.1; }
  }
}
EOF
}
proxy_conf "$work/nginx-a" 192.168.77.1:7400 "127.0.0.1:$port"
proxy_conf "$work/nginx-b" 127.0.0.1:7401 192.168.77.1:7400
ip netns exec "$a" "$nginx_bin" -p "$work/nginx-a" -c "$work/nginx-a/nginx.conf"
ip netns exec "$b" "$nginx_bin" -p "$work/nginx-b" -c "$work/nginx-b/nginx.conf"
# Each proxy's worker: its CPU and switches per GiB are the yardstick's own
# profile beside the daemons'.
nginx_workers=()
for d in a b; do
  w=""
  for _ in $(seq 100); do
    [[ -f "$work/nginx-$d/nginx.pid" ]] && w=$(pgrep -P "$(cat "$work/nginx-$d/nginx.pid")" | head -1)
    [[ -n $w ]] && break
    sleep 0.05
  done
  [[ -n $w ]] || { echo "nginx-$d has no worker" >&2; exit 1; }
  nginx_workers+=("$w")
  # A proxy shares the CPUs of the daemon in its namespace, as it would
  # share that computer.
  cpus="${J8_BENCH_SERVING_CPUS:-}"; [[ $d == b ]] && cpus="${J8_BENCH_DIALLING_CPUS:-}"
  [[ -n "$cpus" ]] && taskset -acp "$cpus" "$(cat "$work/nginx-$d/nginx.pid")" >/dev/null && taskset -acp "$cpus" "$w" >/dev/null
done
# The encrypted yardstick: sshd in the serving namespace, ssh -L in the
# dialling one, forwarding to the same origin as the dial endpoint.
mkdir -p "$work/ssh"
. "$root/bench/sshd.sh"
sshd_setup "$work/ssh" 192.168.77.1 7402
ip netns exec "$a" /usr/sbin/sshd -f "$work/ssh/sshd_config" -D -e 2> "$work/sshd.log" &
pids+=($!); sshd_pid=$!
[[ -n "${J8_BENCH_SERVING_CPUS:-}" ]] && taskset -acp "$J8_BENCH_SERVING_CPUS" "$sshd_pid" >/dev/null
for _ in $(seq 100); do [[ -n "$(ip netns exec "$a" ss -Hltn 'sport = :7402')" ]] && break; sleep 0.05; done
# Started through taskset so that the CPUs hold from its first thread on.
ip netns exec "$b" ${J8_BENCH_DIALLING_CPUS:+taskset -c "$J8_BENCH_DIALLING_CPUS"} ssh -N -o BatchMode=yes \
  -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o Compression=no \
  -c chacha20-poly1305@openssh.com -i "$work/ssh/user" -p 7402 \
  -L "127.0.0.1:7403:127.0.0.1:$port" "$(id -un)@192.168.77.1" 2> "$work/ssh.log" &
pids+=($!); ssh_pid=$!
for _ in $(seq 200); do [[ -n "$(ip netns exec "$b" ss -Hltn 'sport = :7403')" ]] && break; sleep 0.05; done
[[ -n "$(ip netns exec "$b" ss -Hltn 'sport = :7403')" ]] || { echo "the ssh tunnel did not come up:" >&2; cat "$work/sshd.log" "$work/ssh.log" >&2; exit 1; }
# sshd's processes below the listener (the connection's, made at login):
# their CPU and switches are the serving side's.
sshd_tree() {
  local p
  for p in $(pgrep -P "$sshd_pid" || true); do echo "$p"; pgrep -P "$p" || true; done
}
cpu_sum() { local p t=0; for p in "$@"; do t=$(awk -v a="$t" -v b="$(cpu_of "$p")" 'BEGIN {print a + b}'); done; echo "$t"; }
switches_sum() { local p n=0; for p in "$@"; do n=$((n + $(switches_of "$p"))); done; echo "$n"; }
# The cipher's own cost on this machine now: one core of openssl sealing
# 16 KiB records, in CPU s per GiB, beside the roads' CPU s/GiB.
cipher=$(${J8_BENCH_SERVING_CPUS:+taskset -c "${J8_BENCH_SERVING_CPUS%%[-,]*}"} openssl speed -evp chacha20-poly1305 -bytes 16384 -seconds 2 2>/dev/null |
  awk '/^ChaCha20-Poly1305|^chacha20-poly1305/ {v=$NF; sub(/k$/,"",v); print v*1000}')
python3 -c "b=$cipher; print(f'cipher yardstick: openssl chacha20-poly1305, 16 KiB, one core: {b/1e6:.0f} MB/s, {(1<<30)/b:.2f} CPU s/GiB')"
# What a hand-over between two threads costs here: the session threads pay
# it on every one, a proxy of one thread a side does not.
if [[ -x "$build/bench/lan/j8_bench_core_trip" ]]; then
  "$build/bench/lan/j8_bench_core_trip"
else
  echo "cross-core yardstick: not built ($build/bench/lan/j8_bench_core_trip)"
fi
proxied=()
# Rounds alternate plain HTTP on the owner's own loopback and the dialled
# GET, so that both see the same drift in this machine's load; the ratio
# given is the median round's.
rounds="${J8_BENCH_ROUNDS:-3}"
results=()
for r in $(seq "$rounds"); do
  o0=$(cpu_of "$owner_pid")
  read -r pb0 pst0 < <(machine_ticks)
  # A GET that fails is told below, with the daemons' logs, not by set -e.
  plain=$(ip netns exec "$a" /usr/bin/time -f 'cpu %U %S' curl -s -o /dev/null \
    -w 'status %{http_code} bytes %{size_download} seconds %{time_total}\n' "http://127.0.0.1:$port$url" 2>&1) || true
  read -r pb1 pst1 < <(machine_ticks)
  o1=$(cpu_of "$owner_pid")
  o2=$(cpu_of "$owner_pid"); m2=$(cpu_of "$member_pid")
  ot2=$(thread_ticks "$owner_pid"); mt2=$(thread_ticks "$member_pid")
  os2=$(switches_of "$owner_pid"); ms2=$(switches_of "$member_pid")
  of2=$(faults_of "$owner_pid"); mf2=$(faults_of "$member_pid")
  profile_pair "" "$owner_pid" "$member_pid"
  if [[ -n "${J8_BENCH_SCHED:-}" ]]; then
    mkdir -p "$J8_BENCH_SCHED"
    # Machine-wide on this run's CPUs: a switch into a daemon's thread is
    # seen only from the task that leaves the CPU.
    perf record -q -k mono -e sched:sched_switch -e sched:sched_wakeup -e sched:sched_waking \
      -C "$(taskset -cp $$ | sed 's/.*: //')" -o "$J8_BENCH_SCHED/sched.data" 2>/dev/null & perfs+=($!)
    sleep 0.5
  fi
  get_start=$(python3 -c 'import time; print(time.monotonic())')
  read -r lb0 lst0 < <(machine_ticks)
  lan=$(ip netns exec "$b" /usr/bin/time -f 'cpu %U %S' curl -s -o /dev/null \
    -w 'status %{http_code} bytes %{size_download} seconds %{time_total}\n' \
    "http://127.0.0.1:7314/v1/connect/dial/owner$url" 2>&1) || true
  read -r lb1 lst1 < <(machine_ticks)
  get_end=$(python3 -c 'import time; print(time.monotonic())')
  for d in "$owner_pid" "$member_pid"; do
    kill -0 "$d" 2>/dev/null || fail_with_logs "a daemon ($d) ended during round $r; the dialled GET: $lan"
  done
  o3=$(cpu_of "$owner_pid"); m3=$(cpu_of "$member_pid")
  ot3=$(thread_ticks "$owner_pid"); mt3=$(thread_ticks "$member_pid")
  os3=$(switches_of "$owner_pid"); ms3=$(switches_of "$member_pid")
  of3=$(faults_of "$owner_pid"); mf3=$(faults_of "$member_pid")
  stop_perfs
  if [[ -n "${J8_BENCH_SCHED:-}" ]]; then
    echo "$get_start $get_end serving=$owner_pid dialling=$member_pid" > "$J8_BENCH_SCHED/window"
    python3 "$root/bench/lan/sched.py" "$J8_BENCH_SCHED/sched.data" $((256 << 20)) "$get_start" "$get_end" "serving=$owner_pid" "dialling=$member_pid"
  fi
  na0=$(cpu_of "${nginx_workers[0]}"); nb0=$(cpu_of "${nginx_workers[1]}")
  nas0=$(switches_of "${nginx_workers[0]}"); nbs0=$(switches_of "${nginx_workers[1]}")
  naf0=$(faults_of "${nginx_workers[0]}"); nbf0=$(faults_of "${nginx_workers[1]}")
  no0=$(cpu_of "$owner_pid")
  profile_pair nginx- "${nginx_workers[0]}" "${nginx_workers[1]}"
  via=$(ip netns exec "$b" curl -s -o /dev/null -w 'status %{http_code} bytes %{size_download} seconds %{time_total}' \
    "http://127.0.0.1:7401$url") || true
  stop_perfs
  na1=$(cpu_of "${nginx_workers[0]}"); nb1=$(cpu_of "${nginx_workers[1]}")
  nas1=$(switches_of "${nginx_workers[0]}"); nbs1=$(switches_of "${nginx_workers[1]}")
  naf1=$(faults_of "${nginx_workers[0]}"); nbf1=$(faults_of "${nginx_workers[1]}")
  no1=$(cpu_of "$owner_pid")
  sshd_pids=($(sshd_tree))
  sc0=$(cpu_of "$ssh_pid"); sd0=$(cpu_sum "${sshd_pids[@]}"); so0=$no1
  scs0=$(switches_of "$ssh_pid"); sds0=$(switches_sum "${sshd_pids[@]}")
  tunnel=$(ip netns exec "$b" curl -s -o /dev/null -w 'status %{http_code} bytes %{size_download} seconds %{time_total}' \
    "http://127.0.0.1:7403$url") || true
  sc1=$(cpu_of "$ssh_pid"); sd1=$(cpu_sum "${sshd_pids[@]}"); so1=$(cpu_of "$owner_pid")
  scs1=$(switches_of "$ssh_pid"); sds1=$(switches_sum "${sshd_pids[@]}")
  grep -q 'status 200 bytes 268435456' <<<"$tunnel" || { echo "the GET through the ssh tunnel failed: $tunnel" >&2; exit 1; }
  grep -q 'status 200 bytes 268435456' <<<"$via" || { echo "the GET through the nginx pair failed: $via" >&2; exit 1; }
  grep -q 'status 200 bytes 268435456' <<<"$plain" || { echo "the plain GET failed: $plain" >&2; exit 1; }
  grep -q 'status 200 bytes 268435456' <<<"$lan" || fail_with_logs "the dialled GET failed in round $r: $lan"
  proxied+=("$(sed -n 's/.*seconds \([0-9.]*\).*/\1/p' <<<"$plain") $(sed -n 's/.*seconds \([0-9.]*\).*/\1/p' <<<"$via")")
  echo "round $r: plain HTTP: $(tr '\n' ' ' <<<"$plain")| dial endpoint over the home network: $(tr '\n' ' ' <<<"$lan") | nginx pair: $via"
  echo "round $r: context switches per GiB dialled: serving daemon $(( (os3 - os2) * 4 )), dialling daemon $(( (ms3 - ms2) * 4 )) (load average $(cut -d' ' -f1 /proc/loadavg)); busy CPU time stolen by the host: plain $(stolen $pb0 $pst0 $pb1 $pst1), dialled $(stolen $lb0 $lst0 $lb1 $lst1)"
  echo "round $r: minor page faults per GiB dialled: serving daemon $(( (of3 - of2) * 4 )), dialling daemon $(( (mf3 - mf2) * 4 )); through the nginx pair: its workers $(( (naf1 - naf0) * 4 )) and $(( (nbf1 - nbf0) * 4 ))"
  # Each round's own figures against the nginx pair of the same round.
  python3 - "$r" "$gib" "$lan" "$via" "$o2" "$o3" "$m2" "$m3" "$na0" "$na1" "$nb0" "$nb1" "$nas0" "$nas1" "$nbs0" "$nbs1" \
    "$ot2" "$ot3" "$mt2" "$mt3" "$no0" "$no1" <<'ROUND'
import os, re, sys
r, gib, lan, via = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
o2, o3, m2, m3, na0, na1, nb0, nb1 = map(float, sys.argv[5:13])
nas0, nas1, nbs0, nbs1 = map(int, sys.argv[13:17])
secs = lambda t: float(re.search(r"seconds ([0-9.]+)", t).group(1))
hz = os.sysconf("SC_CLK_TCK")
# Each thread's ticks during the GET and its name, the busiest first.
def ticks(before, after):
    b = dict(x.split(":") for x in before.split())
    return sorted(((int(v) - int(b.get(t, 0)), t.split("/", 1)[1]) for t, v in (x.split(":") for x in after.split())), reverse=True)
share = lambda x: f"{100 * x / hz / secs(lan):.0f}%"
busiest = lambda before, after: ", ".join(share(x) for x, _ in ticks(before, after)[:2])
named = lambda before, after: ", ".join(f"{n} {share(x)}" for x, n in ticks(before, after)[:3])
nginx = lambda c: f"{100 * c / secs(via):.0f}%"
print(f"round {r}: ratio to the nginx pair {secs(via) / secs(lan):.2f}; CPU s/GiB serving daemon {(o3 - o2) / gib:.2f}, "
      f"dialling daemon {(m3 - m2) / gib:.2f}; the nginx pair's workers: CPU s/GiB serving side {(na1 - na0) / gib:.2f}, "
      f"dialling side {(nb1 - nb0) / gib:.2f}, context switches per GiB {(nas1 - nas0) / gib:.0f} and {(nbs1 - nbs0) / gib:.0f}; "
      f"busiest threads: serving daemon {busiest(sys.argv[17], sys.argv[18])}, dialling daemon "
      f"{busiest(sys.argv[19], sys.argv[20])}, nginx workers {nginx(na1 - na0)} and {nginx(nb1 - nb0)}")
# The serving daemon also serves the file to the nginx pair, from the page
# cache with sendfile: what the serving side of that road costs in all,
# beside ours, which reads the file itself.
no0, no1 = map(float, sys.argv[21:23])
print(f"round {r}: the serving side in all: our daemon {(o3 - o2) / gib:.2f} CPU s/GiB; the nginx worker with the "
      f"daemon behind it {(na1 - na0 + no1 - no0) / gib:.2f} (the daemon {(no1 - no0) / gib:.2f})")
print(f"round {r}: the busiest threads by name: serving daemon {named(sys.argv[17], sys.argv[18])}; "
      f"dialling daemon {named(sys.argv[19], sys.argv[20])}")
ROUND
  python3 - "$gib" "$lan" "$tunnel" "$sc0" "$sc1" "$sd0" "$sd1" "$so0" "$so1" "$scs0" "$scs1" "$sds0" "$sds1" "$r" <<'TUNNEL'
import re, sys
gib, lan, tunnel = float(sys.argv[1]), sys.argv[2], sys.argv[3]
sc0, sc1, sd0, sd1, so0, so1 = map(float, sys.argv[4:10])
scs0, scs1, sds0, sds1 = map(int, sys.argv[10:14])
secs = lambda t: float(re.search(r"seconds ([0-9.]+)", t).group(1))
print(f"round {sys.argv[14]}: ssh tunnel: {tunnel}; ratio to the ssh tunnel {secs(tunnel) / secs(lan):.2f}; "
      f"the tunnel's CPU s/GiB: ssh (dialling side) {(sc1 - sc0) / gib:.2f}, sshd (serving side) {(sd1 - sd0) / gib:.2f}, "
      f"the serving daemon behind it {(so1 - so0) / gib:.2f}; context switches per GiB: ssh {(scs1 - scs0) / gib:.0f}, "
      f"sshd {(sds1 - sds0) / gib:.0f}; busy: ssh {100 * (sc1 - sc0) / secs(tunnel):.0f}%, "
      f"sshd {100 * (sd1 - sd0) / secs(tunnel):.0f}% (one thread each)")
TUNNEL
  ps=$(sed -n 's/.*seconds \([0-9.]*\).*/\1/p' <<<"$plain"); ls=$(sed -n 's/.*seconds \([0-9.]*\).*/\1/p' <<<"$lan")
  pc=$(awk '/^cpu/ {print $2+$3}' <<<"$plain"); lc=$(awk '/^cpu/ {print $2+$3}' <<<"$lan")
  results+=("$ps $ls $pc $lc $o0 $o1 $o2 $o3 $m2 $m3")
done
# With J8_BENCH_RAMP=1, one more dialled GET shows the rate of each 16 MiB
# as it arrives: how long the transfer takes to reach its pace.
if [[ -n "${J8_BENCH_RAMP:-}" ]]; then
  ip netns exec "$b" curl -s "http://127.0.0.1:7314/v1/connect/dial/owner$url" | python3 -c '
import sys, time
step, got, mark = 16 << 20, 0, time.monotonic(); start = mark; rates = []
while True:
    b = sys.stdin.buffer.read1(1 << 20)
    if not b: break
    got += len(b)
    if got % step < len(b) or got >= 256 << 20:
        now = time.monotonic(); rates.append(f"{16 / (now - mark):.0f}"); mark = now
print("ramp: MiB/s of each 16 MiB:", " ".join(rates), f"(all {got / (1 << 20) / (time.monotonic() - start):.0f})")'
fi
python3 - "$gib" "${proxied[@]}" <<'EOF'
import statistics, sys
gib = float(sys.argv[1])
rounds = [tuple(map(float, r.split())) for r in sys.argv[2:]]
ratios = sorted(p / v for p, v in rounds)
print(f"yardstick, the nginx pair without encryption: {statistics.median(gib * 1024 / v for _, v in rounds):.0f} MiB/s, "
      f"ratio to plain {statistics.median(ratios):.2f} (rounds {ratios[0]:.2f}-{ratios[-1]:.2f})")
EOF
python3 "$root/bench/rounds.py" "$gib" "through the dial endpoint" curl "serving daemon" dialled curl \
  "dialling daemon" "serving daemon" "${results[@]}"
