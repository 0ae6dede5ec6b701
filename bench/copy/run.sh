#!/usr/bin/env bash
# j8 cp against scp, rsync and tar on this machine, and the copy engine's
# BLAKE3 file hashing against dd. Needs root (a network namespace holds the
# two daemons on tailnet addresses), openssh-server, rsync, b3sum and the
# Release build: cmake --preset bench && cmake --build build/bench.
# Prints times, ratios and CPU seconds per GiB on both ends, and the time of
# re-running the 10,000-file copy unchanged against its first copy, and the
# round trip of one audited request (bench/copy/round_trip.py). Every timed run
# starts after a sync, so that no earlier run's writes are flushed during it
# (j8 cp flushes what it writes before it answers; scp, rsync and tar do not).
# PERF_DIR=<folder>: perf profiles of the client and both daemons during the
# two j8 cp runs are left there (perf report -i <file>); PERF_CALL_GRAPH sets
# perf's --call-graph (default fp). SKIP_HASH=1 and SKIP_BIG=1 leave out the
# hashing and the 1 GiB rounds. CLIENT_WRAP=<command> runs the client of the
# two j8 cp runs under that command (valgrind, strace). HOLD=<seconds> keeps
# the daemons and the data folder that long at the end, for trying commands
# by hand ($WORK/jcp is the client). FIRSTS and RERUNS repeat the first
# copy and the re-run of the 10,000 files (medians taken).
set -euo pipefail
[ -n "${BENCH_TRACE:-}" ] && set -x
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
J8=${J8:-$ROOT/build/bench/j8/j8}
HASH=${HASH:-$ROOT/build/bench/bench/copy/j8_bench_hash_file}
WORK=$(mktemp -d /tmp/j8-bench-copy.XXXXXX)
NS=j8-bench-$$
PORT=$((20000 + $$ % 20000))
cleanup() {
  [ -n "${HOLD:-}" ] && { echo "holding $WORK"; sleep "$HOLD" || true; }
  [ -n "${PERF_PID:-}" ] && kill -INT "$PERF_PID" 2>/dev/null || true
  [ -n "${SSHD_PID:-}" ] && kill "$SSHD_PID" 2>/dev/null || true
  for p in ${DAEMONS:-}; do kill "$p" 2>/dev/null || true; done
  ip netns del "$NS" 2>/dev/null || true
  [ -n "${KEEP_WORK:-}" ] && echo "kept $WORK" || rm -rf "$WORK"
}
trap cleanup EXIT

cores=$(nproc)
cpu_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # clock ticks
tick=$(getconf CLK_TCK)
# "elapsed user sys" of a command.
timed() { /usr/bin/time -f "%e %U %S" -o "$WORK/t" "$@" >/dev/null 2>"$WORK/err" || { echo "failed: $*" >&2; cat "$WORK/err" >&2; return 1; }; cat "$WORK/t"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
per_gib() { awk -v c="$1" -v g="$2" 'BEGIN { printf "%.2f", c / g }'; }

if [ -z "${SKIP_HASH:-}" ] || [ -z "${SKIP_BIG:-}" ]; then
  head -c $((1 << 30)) /dev/urandom > "$WORK/big"
  cat "$WORK/big" > /dev/null
fi
if [ -z "${SKIP_HASH:-}" ]; then
  echo "== BLAKE3 file hashing of a cached 1 GiB file"
read -r dd_t _ _ < <(timed dd if="$WORK/big" of=/dev/null bs=1M)
read -r h1_t h1_u h1_s < <(timed "$HASH" "$WORK/big" 1)
echo "dd bs=1M: ${dd_t}s; hash one thread: ${h1_t}s (ratio $(ratio "$h1_t" "$dd_t"), CPU $(per_gib "$(awk -v u="$h1_u" -v s="$h1_s" 'BEGIN{print u+s}')" 1) s/GiB)"
slice=$(( (1 << 30) / (1 << 20) / cores ))
start=$(date +%s.%N)
for i in $(seq 0 $((cores - 1))); do dd if="$WORK/big" of=/dev/null bs=1M skip=$((i * slice)) count=$slice status=none & done
wait
ddn_t=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }')
read -r hn_t hn_u hn_s < <(timed "$HASH" "$WORK/big" 0)
echo "dd x$cores: ${ddn_t}s; hash all cores: ${hn_t}s (ratio $(ratio "$hn_t" "$ddn_t"), CPU $(per_gib "$(awk -v u="$hn_u" -v s="$hn_s" 'BEGIN{print u+s}')" 1) s/GiB)"
[ "$("$HASH" "$WORK/big" 1)" = "$(b3sum --no-names "$WORK/big")" ] || { echo "digest differs from b3sum"; exit 1; }
fi

echo "== two daemons in namespace $NS"
ip netns add "$NS"
ip -n "$NS" link set lo up
ip -n "$NS" addr add 100.64.0.1/32 dev lo
ip -n "$NS" addr add 100.64.0.2/32 dev lo
ip -n "$NS" addr add 100.64.0.3/32 dev lo
fake() {  # fake() <dir> <self name> <self ip> <peer name>=<peer ip>...
  local dir=$1 self=$2 ip=$3 peers="" p
  shift 3
  for p in "$@"; do
    peers="$peers${peers:+,}\"${p%%=*}\":{\"HostName\":\"${p%%=*}\",\"DNSName\":\"${p%%=*}.t.\",\"TailscaleIPs\":[\"${p#*=}\"],\"Online\":true,\"UserID\":7,\"CurAddr\":\"10.0.0.2:1\"}"
  done
  mkdir -p "$dir/bin"
  cat > "$dir/bin/tailscale" <<SH
#!/bin/sh
case "\$1" in
ip) echo $ip ;;
whois) printf '{"Node":{"Name":"pc.","ComputedName":"pc","StableID":"n"},"UserProfile":{"ID":7,"LoginName":"me@example.com"}}\n' ;;
status) printf '%s\n' '{"BackendState":"Running","Self":{"HostName":"$self","DNSName":"$self.t.","TailscaleIPs":["$ip"],"Online":true,"UserID":7},"Peer":{$peers},"User":{"7":{"ID":7,"LoginName":"me@example.com"}}}' ;;
*) exit 0 ;;
esac
SH
  chmod +x "$dir/bin/tailscale"
}
fake "$WORK/alpha" alpha 100.64.0.1 beta=100.64.0.2 pc=100.64.0.3
fake "$WORK/beta" beta 100.64.0.2 alpha=100.64.0.1 pc=100.64.0.3
fake "$WORK/cli" pc 100.64.0.3 alpha=100.64.0.1 beta=100.64.0.2
DAEMONS=""
for d in alpha beta; do
  XDG_CONFIG_HOME="$WORK/$d/cfg" J8_DAEMON_PORT=7313 PATH="$WORK/$d/bin:$PATH" J8_NO_NOTIFY=1 \
    ip netns exec "$NS" "$J8" daemon >"$WORK/$d.log" 2>&1 &
  DAEMONS="$DAEMONS $!"
done
listening() { ip netns exec "$NS" bash -c "echo > /dev/tcp/$1/7313" 2>/dev/null; }
for i in $(seq 1 120); do listening 100.64.0.1 && listening 100.64.0.2 && break; sleep 0.5; done
listening 100.64.0.1 && listening 100.64.0.2 || { echo "the daemons did not start"; tail "$WORK"/alpha.log "$WORK"/beta.log; exit 1; }
pid_in_ns() {  # the daemon whose data folder is $1
  local p
  for p in $(ip netns pids "$NS"); do
    if grep -qa "$1/cfg" "/proc/$p/environ" 2>/dev/null; then echo "$p"; return 0; fi
  done
  echo "no daemon for $1 in $NS" >&2; return 1
}
A=$(pid_in_ns "$WORK/alpha"); B=$(pid_in_ns "$WORK/beta")
# A script, not a function: /usr/bin/time runs programs only.
cat > "$WORK/jcp" <<SH
#!/bin/sh
XDG_CONFIG_HOME="$WORK/cli/cfg" J8_DAEMON_PORT=7313 PATH="$WORK/cli/bin:\$PATH" exec ip netns exec "$NS" "$J8" cp --no-progress "\$@"
SH
chmod +x "$WORK/jcp"
jcp="$WORK/jcp"

profile() {  # profile <name> <pids>: perf on the daemons until stop_profile
  [ -n "${PERF_DIR:-}" ] || return 0
  mkdir -p "$PERF_DIR"
  perf record -q --call-graph "${PERF_CALL_GRAPH:-fp}" -o "$PERF_DIR/$1-daemons.data" -p "$2" >/dev/null 2>&1 &
  PERF_PID=$!
  sleep 0.5
}
stop_profile() { [ -n "${PERF_PID:-}" ] && kill -INT "$PERF_PID" && wait "$PERF_PID" || true; PERF_PID=""; }
client() {  # client <name>: the client command, under perf when profiling
  if [ -n "${CLIENT_WRAP:-}" ]; then echo "$CLIENT_WRAP" "$jcp"; return; fi
  if [ -n "${PERF_DIR:-}" ]; then echo perf record -q --call-graph "${PERF_CALL_GRAPH:-fp}" -o "$PERF_DIR/$1-client.data" "$jcp"; else echo "$jcp"; fi
}
if [ -z "${SKIP_BIG:-}" ]; then
echo "== 1 GiB daemon to daemon: j8 cp beta -> alpha"
mkdir -p "$WORK/beta/files" "$WORK/alpha/files"
cp "$WORK/big" "$WORK/beta/files/big"
sync
a0=$(cpu_of "$A"); b0=$(cpu_of "$B")
profile big "$A,$B"
read -r j_t j_u j_s < <(timed $(client big) "beta:$WORK/beta/files/big" "alpha:$WORK/alpha/files/big")
stop_profile
a1=$(cpu_of "$A"); b1=$(cpu_of "$B")
[ "$(b3sum --no-names "$WORK/alpha/files/big")" = "$(b3sum --no-names "$WORK/big")" ] || { echo "copy differs"; exit 1; }
echo "j8 cp: ${j_t}s; CPU s/GiB: client $(awk -v u="$j_u" -v s="$j_s" 'BEGIN{printf "%.2f", u+s}'), sender $(awk -v a="$b0" -v b="$b1" -v t="$tick" 'BEGIN{printf "%.2f",(b-a)/t}'), receiver $(awk -v a="$a0" -v b="$a1" -v t="$tick" 'BEGIN{printf "%.2f",(b-a)/t}')"

echo "== the same over ssh (sshd on port $PORT, throw-away keys, default cipher)"
mkdir -p "$WORK/ssh" && chmod 700 "$WORK/ssh"
ssh-keygen -q -t ed25519 -N '' -f "$WORK/ssh/host"
ssh-keygen -q -t ed25519 -N '' -f "$WORK/ssh/client"
cp "$WORK/ssh/client.pub" "$WORK/ssh/authorized_keys"
mkdir -p /run/sshd
/usr/sbin/sshd -D -p "$PORT" -h "$WORK/ssh/host" -o "AuthorizedKeysFile=$WORK/ssh/authorized_keys" \
  -o PidFile=none -o StrictModes=no -o PermitRootLogin=prohibit-password -o ListenAddress=127.0.0.1 &
SSHD_PID=$!
sleep 1
SSH_OPTS=(-i "$WORK/ssh/client" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR)
sync
read -r s_t s_u s_s < <(timed scp -q -P "$PORT" "${SSH_OPTS[@]}" "$WORK/big" "root@127.0.0.1:$WORK/scp.bin")
echo "scp: ${s_t}s (j8 cp is $(ratio "$s_t" "$j_t")x scp)"
sync
read -r r_t r_u r_s < <(timed rsync -a -e "ssh -p $PORT ${SSH_OPTS[*]}" "$WORK/big" "root@127.0.0.1:$WORK/rsync.bin")
echo "rsync: ${r_t}s (j8 cp is $(ratio "$r_t" "$j_t")x rsync)"

fi

echo "== 10,000 files of 4 KiB: j8 cp to a daemon against tar c | tar x"
mkdir -p "$WORK/small" "$WORK/alpha/files"
/usr/bin/python3 - "$WORK/small" <<'PY'
import os, sys
for d in range(100):
    os.makedirs(f"{sys.argv[1]}/d{d}", exist_ok=True)
    for f in range(100):
        with open(f"{sys.argv[1]}/d{d}/f{f}", "wb") as out:
            out.write(os.urandom(4096))
PY
sync
a0=$(cpu_of "$A")
profile small "$A"
read -r f_t f_u f_s < <(timed $(client small) "$WORK/small" "alpha:$WORK/alpha/files")
stop_profile
a1=$(cpu_of "$A")
diff -r "$WORK/small" "$WORK/alpha/files/small"
mkdir -p "$WORK/tarout"
sync
start=$(date +%s.%N)
(cd "$WORK" && tar c small | tar x -C "$WORK/tarout")
t_t=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }')
echo "j8 cp: ${f_t}s (CPU s: client $(awk -v u="$f_u" -v s="$f_s" 'BEGIN{printf "%.2f", u+s}'), receiver $(awk -v a="$a0" -v b="$a1" -v t="$tick" 'BEGIN{printf "%.2f",(b-a)/t}')); tar c | tar x: ${t_t}s (j8 cp takes $(ratio "$f_t" "$t_t")x tar's time)"

# The copies and re-runs below are timed inside the namespace
# (bench/copy/time_runs.py): the client alone, not ip netns exec's own
# set-up for each run.
in_ns_runs() {  # in_ns_runs <runs> <folder removed before each, or -> <src> <dst>
  ip netns exec "$NS" env XDG_CONFIG_HOME="$WORK/cli/cfg" J8_DAEMON_PORT=7313 PATH="$WORK/cli/bin:$PATH" \
    python3 "$ROOT/bench/copy/time_runs.py" "$1" "$A" "$2" -- "$J8" cp --no-progress "$3" "$4"
}
# A re-run of an unchanged tree compares the two listings by size and
# modification time: no file is read, hashed or sent. Target: at most 0.1 of
# the first copy's time, each way.
# "stolen" is the share of the machine's busy CPU time that a virtual
# machine's host took back during those runs: where it is large, the host's
# load, not the program, sets much of their time.
. "$ROOT/bench/steal.sh"
stolen() { echo "$(stolen_share "$1" "$2") of busy CPU time"; }
# FIRSTS=<n> rounds (default 1): each copies the tree afresh (the
# destination removed first) and then re-runs that copy unchanged, RERUNS
# times in all (default 1) spread over the rounds. The ratio is the median
# re-run's time over the median first copy's: on a shared machine one run's
# time varies by half or more, and the rounds put both kinds of run into
# the same stretches of it.
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
copies_and_reruns() {  # copies_and_reruns <name> <src> <dst> <what the copy made>
  local rounds=${FIRSTS:-1} left=${RERUNS:-1} i n f r_t c d b st firsts="" times="" clients="" daemons=""
  local f_busy=0 f_stolen=0 r_busy=0 r_stolen=0
  for i in $(seq "$rounds"); do
    read -r f _ _ b st < <(in_ns_runs 1 "$4" "$2" "$3")
    [ -n "$f" ] || { echo "the first copy failed"; exit 1; }
    f=$(awk -v t="$f" 'BEGIN { printf "%.3f", t }')
    firsts="$firsts $f"; f_busy=$((f_busy + b)); f_stolen=$((f_stolen + st))
    n=$(( (left + rounds - i) / (rounds - i + 1) ))
    left=$((left - n))
    while read -r r_t c d b st; do
      r_t=$(awk -v t="$r_t" 'BEGIN { printf "%.3f", t }')
      times="$times $r_t"; clients="$clients $c"; daemons="$daemons $d"
      r_busy=$((r_busy + b)); r_stolen=$((r_stolen + st))
      echo "$1 re-run: ${r_t}s after a first copy of ${f}s: ratio $(ratio "$r_t" "$f"); CPU s: client $c, daemon $d; load $(cut -d' ' -f1 /proc/loadavg); stolen $(stolen "$b" "$st")"
    done < <([ "$n" -gt 0 ] && in_ns_runs "$n" - "$2" "$3")
  done
  f=$(echo $firsts | tr ' ' '\n' | median)
  r_t=$(echo $times | tr ' ' '\n' | median)
  echo "$1 first copies, timed inside the namespace:$firsts; median ${f}s; stolen $(stolen "$f_busy" "$f_stolen")"
  echo "$1 re-run median of ${RERUNS:-1}: ${r_t}s against ${f}s: ratio $(awk -v a="$r_t" -v b="$f" 'BEGIN { printf "%.3f", a / b }') (target <= 0.100); CPU s: client $(echo $clients | tr ' ' '\n' | median), daemon $(echo $daemons | tr ' ' '\n' | median); stolen $(stolen "$r_busy" "$r_stolen")"
  "$jcp" --json "$2" "$3" > "$WORK/rerun.json"
  grep -q '"files": 0,' "$WORK/rerun.json" && grep -q '"skipped_unchanged": 10000,' "$WORK/rerun.json" \
    || { echo "the re-run copied files:"; cat "$WORK/rerun.json"; exit 1; }
}
echo "== the same 10,000 files copied afresh and again unchanged"
copies_and_reruns "upload" "$WORK/small" "alpha:$WORK/alpha/files" "$WORK/alpha/files/small"
rm -rf "$WORK/down" && mkdir -p "$WORK/down"
sync
read -r d_t _ _ < <(timed "$jcp" "alpha:$WORK/alpha/files/small" "$WORK/down")
diff -r "$WORK/small" "$WORK/down/small"
echo "download of the 10,000 files: ${d_t}s"
copies_and_reruns "download" "alpha:$WORK/alpha/files/small" "$WORK/down" "$WORK/down/small"

# Each request of a re-run waits for its round trip: one audited stat,
# 200 times on one connection.
echo "== one audited request: GET /v1/files/stat, 200 round trips"
ip netns exec "$NS" python3 "$ROOT/bench/copy/round_trip.py" 100.64.0.1 7313 "/v1/files/stat?path=$WORK/alpha/files" 200
