#!/usr/bin/env bash
# The connect stack's three ratios in one run:
#   record seal and open of 16 KiB records vs `openssl speed -evp
#   chacha20-poly1305`, per operation (target >= 0.9);
#   one stream carrying 1 GiB over a LAN-link session between two processes
#   vs an OpenSSH tunnel (ssh -L, chacha20-poly1305@openssh.com, sshd started
#   here on a spare port with throw-away keys) carrying the same bytes
#   (target >= 1.0);
#   1 MiB request/answer latency through the stand-in relay (median, p99),
#   beside the same bytes between two bare WebSocket clients of that relay
#   (target: within 2x), each side on threads of its own and then all on one;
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
j8="${J8_PROGRAM:-$build/j8/j8}"
for b in "$rec" "$stream" "$peer" "$j8"; do [[ -x "$b" ]] || { echo "build $b first" >&2; exit 2; }; done
bytes=$((1 << 30))
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# 1. Records (record.sh gives the same ratio over several rounds).
ours=$("$rec" --benchmark_format=json | python3 -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["bytes_per_second"])')
theirs=$(openssl speed -evp chacha20-poly1305 -bytes 16384 -seconds 3 2>/dev/null |
  awk '/^ChaCha20-Poly1305|^chacha20-poly1305/ {v=$NF; sub(/k$/,"",v); print v*1000}')
python3 -c "o=$ours; t=$theirs; print(f'record seal+open 16 KiB: {o/1e6:.0f} MB/s (seal and open per record), openssl seal only {t/1e6:.0f} MB/s; per operation {2*o/t:.2f} of openssl')"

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
. "$root/bench/sshd.sh"
sshd_setup "$work" 127.0.0.1 "$ssh_port"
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

# 3. Latency through the stand-in relay, each side on threads of its own
# (the target: relay within 2x relay-raw of 16,422-byte frames), then every
# side on one thread (the work of all sides added up).
"$stream" relay-raw 200
"$stream" relay-raw 200 16422
"$stream" relay 200
"$stream" relay-raw 200 16422 one-thread
"$stream" relay 200 one-thread

# 4. HTTP GET of 256 MiB from the daemon's router over a LAN direct session.
"$root/bench/connect/get.sh" "$build"
