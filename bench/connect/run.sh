#!/usr/bin/env bash
# The connect stack's three ratios in one run:
#   record seal+open of 16 KiB records vs `openssl speed -evp chacha20-poly1305`
#   (target >= 0.8);
#   one stream carrying 1 GiB over a LAN-link session between two processes
#   vs an OpenSSH tunnel (ssh -L, chacha20-poly1305@openssh.com, sshd started
#   here on a spare port with throw-away keys) carrying the same bytes
#   (target >= 1.0);
#   1 MiB request/answer latency through the stand-in relay (median, p99);
#   HTTP GET of a 256 MiB body from the daemon's router (`j8 daemon`, files
#   API) over a LAN direct session between two processes in a network
#   namespace (direct server and LanDialer) vs the same GET over plain HTTP
#   on 127.0.0.1 with curl (target >= 0.6), with CPU seconds per GiB.
# Usage: bench/connect/run.sh [build dir, default build/bench]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/bench}"
rec="$build/bench/connect/j8_bench_connect_record"
stream="$build/bench/connect/j8_bench_connect_stream"
peer="$build/remote/shared/j8-connect/j8_connect_lan_peer"
node="$build/remote/shared/j8-connect/j8_connect_lan_node"
j8="${J8_PROGRAM:-$build/j8/j8}"
for b in "$rec" "$stream" "$peer" "$node" "$j8"; do [[ -x "$b" ]] || { echo "build $b first" >&2; exit 2; }; done
bytes=$((1 << 30))
work="$(mktemp -d)"
pids=()
ns="j8bench$$"
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# 1. Records.
ours=$("$rec" --benchmark_format=json | python3 -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["bytes_per_second"])')
theirs=$(openssl speed -evp chacha20-poly1305 -bytes 16384 -seconds 3 2>/dev/null |
  awk '/^ChaCha20-Poly1305|^chacha20-poly1305/ {v=$NF; sub(/k$/,"",v); print v*1000}')
python3 -c "o=$ours; t=$theirs; print(f'record seal+open 16 KiB: {o/1e6:.0f} MB/s (seal and open per record), openssl seal only {t/1e6:.0f} MB/s, ratio {o/t:.2f} (per record both ways: {2*o/t:.2f})')"

# 2. One stream over a LAN link vs an SSH tunnel.
mkfifo "$work/peer_in"
"$peer" sink < "$work/peer_in" > "$work/peer_out" &
pids+=($!)
exec 3> "$work/peer_in"
until grep -q '^port ' "$work/peer_out" 2>/dev/null; do sleep 0.05; done
port=$(awk '/^port/ {print $2}' "$work/peer_out")
lan=$("$stream" lan "$port" "$bytes")
echo "$lan"
lan_mbps=$(sed -n 's/.*MBps=\([0-9.]*\).*/\1/p' <<<"$lan")

spare() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ssh_port=$(spare); sink_port=$(spare); fwd_port=$(spare)
ssh-keygen -q -t ed25519 -N '' -f "$work/host" >/dev/null
ssh-keygen -q -t ed25519 -N '' -f "$work/user" >/dev/null
cp "$work/user.pub" "$work/authorized_keys"
chmod 600 "$work/authorized_keys"
mkdir -p /run/sshd
cat > "$work/sshd_config" <<CONF
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $work/host
AuthorizedKeysFile $work/authorized_keys
PasswordAuthentication no
PermitRootLogin prohibit-password
StrictModes no
AllowTcpForwarding yes
UsePAM no
PidFile $work/sshd.pid
CONF
/usr/sbin/sshd -f "$work/sshd_config" -D -e 2> "$work/sshd.log" &
pids+=($!)
python3 - "$sink_port" > "$work/sink.out" <<'PY' &
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1)
c, _ = s.accept(); buf = bytearray(1 << 20); total = 0
while True:
    n = c.recv_into(buf)
    if n == 0: break
    total += n
print(total, flush=True)
PY
pids+=($!)
sleep 0.5
ssh -N -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
  -c chacha20-poly1305@openssh.com -i "$work/user" -p "$ssh_port" \
  -L "127.0.0.1:$fwd_port:127.0.0.1:$sink_port" "$(id -un)@127.0.0.1" &
pids+=($!)
for _ in $(seq 100); do python3 -c "import socket; socket.create_connection(('127.0.0.1',$fwd_port)).close()" 2>/dev/null && break; sleep 0.1; done
# The probe connection above was the sink's one accept; start it again.
kill "${pids[-2]}" 2>/dev/null || true
python3 - "$sink_port" > "$work/sink.out" <<'PY' &
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1)
c, _ = s.accept(); buf = bytearray(1 << 20); total = 0
while True:
    n = c.recv_into(buf)
    if n == 0: break
    total += n
print(total, flush=True)
PY
pids+=($!)
# A loaded machine starts python slowly: wait for the sink's listener.
for _ in $(seq 100); do [[ -n "$(ss -Hltn "sport = :$sink_port")" ]] && break; sleep 0.1; done
ssh_mbps=$(python3 - "$fwd_port" "$bytes" <<'PY'
import socket, sys, time
c = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
total = int(sys.argv[2]); chunk = bytes(1 << 20); sent = 0
t0 = time.monotonic()
while sent < total:
    c.sendall(chunk); sent += len(chunk)
c.shutdown(socket.SHUT_WR)
c.recv(1)
print(f"{total / (time.monotonic() - t0) / 1e6:.1f}")
PY
)
echo "ssh tunnel MBps=$ssh_mbps (sink got $(cat "$work/sink.out" 2>/dev/null) bytes)"
python3 -c "print(f'one stream over a LAN link vs ssh -L: ratio {$lan_mbps/$ssh_mbps:.2f}')"

# 3. Latency through the stand-in relay.
"$stream" relay 200

# 4. HTTP GET of 256 MiB from the daemon's router: over a LAN direct session
# vs plain HTTP on 127.0.0.1, both inside one network namespace.
ip netns add "$ns"
inns() { ip netns exec "$ns" "$@"; }
inns ip link set lo up
inns ip link add tn0 type veth peer name tn1
inns ip link set tn0 up; inns ip link set tn1 up
inns ip addr add 192.168.77.1/24 dev tn0
inns ip addr add 192.168.77.2/24 dev tn1
home="$work/daemon"; mkdir -p "$home/run" "$home/bin"; chmod 700 "$home/run"
printf '#!/bin/sh\nexit 0\n' > "$home/bin/pkcheck"; chmod 700 "$home/bin/pkcheck"
head -c $((256 << 20)) /dev/urandom > "$home/big"
dport=7399
ip netns exec "$ns" env -u J8_LOG -u J8_CONNECT_ONLY XDG_CONFIG_HOME="$home" HOME="$home" J8_DAEMON_PORT=$dport \
  XDG_RUNTIME_DIR="$home/run" J8_NO_NOTIFY=1 PATH="$home/bin:/usr/bin:/bin" "$j8" daemon 2> "$work/daemon.log" >/dev/null &
dpid=$!; pids+=($dpid)
for _ in $(seq 300); do inns curl -s -o /dev/null "http://127.0.0.1:$dport/" && break; sleep 0.1; done
url="/v1/files/get?path=$(python3 -c 'import urllib.parse,sys; print(urllib.parse.quote(sys.argv[1]))' "$home/big")"
cpu_of() { awk '{print ($14+$15)/100}' "/proc/$1/stat"; }
gib=$(python3 -c 'print((256 << 20) / (1 << 30))')

d0=$(cpu_of $dpid)
plain=$(inns /usr/bin/time -f 'cpu %U %S' curl -s -o /dev/null -w 'bytes %{size_download} seconds %{time_total}\n' \
  "http://127.0.0.1:$dport$url" 2>&1)
d1=$(cpu_of $dpid)
plain_s=$(sed -n 's/.*seconds \([0-9.]*\).*/\1/p' <<<"$plain")
plain_client=$(awk '/^cpu/ {print $2+$3}' <<<"$plain")

mkfifo "$work/node_in"
inns "$node" machine 192.168.77.1 24 7316 $dport < "$work/node_in" > "$work/node_out" &
pids+=($!)
exec 4> "$work/node_in"
until grep -q '^listening ' "$work/node_out" 2>/dev/null; do sleep 0.05; done
echo stats >&4; sleep 0.3; m0=$(awk '/^refused/ {v=$NF} END {print v}' "$work/node_out")
d2=$(cpu_of $dpid)
langet=$(inns "$node" get 192.168.77.1 7316 "$url")
d3=$(cpu_of $dpid)
echo stats >&4; sleep 0.3; m1=$(awk '/^refused/ {v=$NF} END {print v}' "$work/node_out")
lan_s=$(sed -n 's/.*seconds \([0-9.]*\).*/\1/p' <<<"$langet")
lan_client=$(sed -n 's/.*cpu \([0-9.]*\).*/\1/p' <<<"$langet")
echo "plain HTTP: $plain"
echo "LAN session: $langet"
python3 - "$gib" "$plain_s" "$lan_s" "$plain_client" "$lan_client" "$d0" "$d1" "$d2" "$d3" "$m0" "$m1" <<'PY'
import sys
gib, ps, ls, pc, lc, d0, d1, d2, d3, m0, m1 = map(float, sys.argv[1:])
print(f"GET 256 MiB: plain {gib*1024/ps:.0f} MiB/s, LAN session {gib*1024/ls:.0f} MiB/s, ratio {ps/ls:.2f}")
print(f"CPU s/GiB plain: client {pc/gib:.2f}, server (daemon) {(d1-d0)/gib:.2f}")
print(f"CPU s/GiB LAN: device {lc/gib:.2f}, machine (direct server + session) {(m1-m0)/gib:.2f}, daemon {(d3-d2)/gib:.2f}")
PY
