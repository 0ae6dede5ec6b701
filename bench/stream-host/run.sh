#!/usr/bin/env bash
# The stream host service's two roads, each against an outside yardstick:
#  1. 10,000 sequential "status" requests on the broker socket, against
#     socat answering a canned line on a Unix socket (target: socat's time
#     over ours >= 0.5);
#  2. host_api_client (file checks, listener check, pinned probe) and one GET
#     of the stand-in host, against `curl --cacert ... --pinnedpubkey ...`
#     doing the one GET (target: curl's time over ours >= 0.8).
# The same client program drives both sides of each pair. Runs as root (the
# service's checks want root-owned folders).
# Usage: bench/stream-host/run.sh [build dir, default build/bench]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/bench}"
svc="$build/stream-host-svc/j8-stream-host-svc"
client="$build/bench/stream-host/stream_host_client_bench"
[[ -x "$svc" && -x "$client" ]] || { echo "build j8-stream-host-svc and stream_host_client_bench in $build first" >&2; exit 2; }
requests="${J8_BENCH_REQUESTS:-10000}"
rounds="${J8_BENCH_CLIENT_ROUNDS:-200}"
work="$(mktemp -d /var/tmp/j8-shs-bench-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
[[ -n "${J8_BENCH_KEEP:-}" ]] && trap - EXIT
umask 022
chmod 755 "$work"
inst="$work/install" data="$work/J8/stream-host" run="$work/run" ts="$work/ts"
mkdir -p "$inst" "$data/credentials" "$run" "$ts"
chmod 700 "$data" "$data/credentials"
cp "$svc" "$inst/"
cp "$root/stream-host-svc/tests/data/stand_in_host.py" "$inst/j8-stream-host"
printf '#!/bin/sh\necho 100.101.102.103\n' > "$ts/tailscale"; chmod 755 "$ts/tailscale" "$inst/j8-stream-host"
( umask 077
  printf 'upnp = off\nport = 39989\n' > "$data/sunshine.conf"
  printf '{"apps":[]}' > "$data/apps.json"
  printf '{"username":"a","password":"b","salt":"c"}' > "$data/sunshine_state.json"
  printf 'bench-password-0123456789\n' > "$data/admin.pw"
  printf '0\n' > "$data/broker.users"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$data/credentials/cakey.pem" \
    -out "$data/credentials/cacert.pem" -days 2 -subj "/CN=stand-in host" -addext "subjectAltName=IP:127.0.0.1" 2>/dev/null )

STATE_DIRECTORY="$data" RUNTIME_DIRECTORY="$run" J8_STREAM_HOST_TAILSCALE_DIR="$ts" NOTIFY_SOCKET="$work/notify" \
  "$inst/j8-stream-host-svc" service 2>"$work/svc.err" &
pids+=($!)

cat > "$work/client.py" <<'PY'
import socket, sys, time
path, n = sys.argv[1], int(sys.argv[2])
start = time.perf_counter()
for _ in range(n):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    try:
        s.sendall(b'{"op":"status"}\n')
    except BrokenPipeError:
        pass  # socat may have answered and closed already
    # Up to the answer's line feed (socat, which never reads the request,
    # resets the connection when it closes).
    got = b""
    while not got.endswith(b"\n"):
        b = s.recv(4096)
        if not b:
            break
        got += b
    s.close()
    assert got.endswith(b"\n"), got
print(f"{time.perf_counter() - start:.3f}")
PY

# Until the host runs (its pid in the broker's status answer).
pid=""
for _ in $(seq 100); do
  answer="$(/usr/bin/python3 - "$run/broker.sock" <<'PY' 2>/dev/null || true
import json, socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(b'{"op":"status"}\n')
print(json.loads(s.makefile().readline())["body"]["pid"] or "")
PY
)"
  [[ -n "$answer" ]] && { pid="$answer"; break; }
  sleep 0.1
done
[[ -n "$pid" ]] || { echo "the host did not start:"; cat "$work/svc.err" "$data/service.log" 2>/dev/null; exit 1; }
sleep 1

printf '{"body":{"exe":"/x","pid":1,"running":true},"status":200}\n' > "$work/canned.txt"
socat -U UNIX-LISTEN:"$work/canned.sock",fork OPEN:"$work/canned.txt",rdonly &
pids+=($!)
for _ in $(seq 50); do [[ -S "$work/canned.sock" ]] && break; sleep 0.1; done

ours="$(/usr/bin/python3 "$work/client.py" "$run/broker.sock" "$requests" || { tail -5 "$data/service.log" >&2; exit 1; })"
theirs="$(/usr/bin/python3 "$work/client.py" "$work/canned.sock" "$requests")"
echo "broker: $requests status requests: service ${ours}s, socat ${theirs}s, ratio $(echo "scale=2; $theirs / $ours" | bc) (target >= 0.5)"

pin="sha256//$(openssl x509 -in "$data/credentials/cacert.pem" -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64)"
ours="$("$client" "$data" "$pid" "$rounds")"
start=$(date +%s.%N)
for _ in $(seq "$rounds"); do
  curl -sf --noproxy '*' --cacert "$data/credentials/cacert.pem" --pinnedpubkey "$pin" -u "j8admin:bench-password-0123456789" \
    -o /dev/null https://127.0.0.1:39990/api/clients/list
done
theirs="$(echo "($(date +%s.%N) - $start) / $rounds" | bc -l)"
printf 'host web API: host_api_client + GET %.4fs, curl --cacert --pinnedpubkey %.4fs, ratio %.2f (target >= 0.8)\n' \
  "$ours" "$theirs" "$(echo "$theirs / $ours" | bc -l)"
uptime
