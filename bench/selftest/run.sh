#!/usr/bin/env bash
# The self-test's file round trip (`j8 selftest --include files`, its run
# check cleaning up) against curl PUT and GET of the same bytes on the same
# daemon's files routes. One daemon on 127.0.0.1 under a host name of its
# own (unshare --uts, so root), reached through a fake tailscale. Needs
# curl, jq and a Release build (build/release or build/bench).
# FILE_MB (default 256) and ROUNDS (default 3) set the size and the rounds;
# the median round's ratio is printed: curl's time over the self-test's
# time for the same bytes up and back (>= 0.8 is the target).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
J8=${J8:-$ROOT/build/release/j8/j8}
[ -x "$J8" ] || J8=$ROOT/build/bench/j8/j8
FILE_MB=${FILE_MB:-256}
ROUNDS=${ROUNDS:-3}
WORK=$(mktemp -d /tmp/j8-bench-selftest.XXXXXX)
PORT=$((20000 + $$ % 20000))
cleanup() {
  [ -n "${DAEMON:-}" ] && kill "$DAEMON" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/home/bin" "$WORK/ts" "$WORK/tmp"
printf '#!/bin/sh\nexit 0\n' > "$WORK/home/bin/pkcheck"
cat > "$WORK/ts/tailscale" <<'SH'
#!/bin/sh
case "$1" in
ip) echo 127.0.0.1 ;;
status) cat <<'J'
{"BackendState":"Running",
 "Self":{"HostName":"bench-a","DNSName":"bench-a.t.","TailscaleIPs":["127.0.0.1"],"UserID":7,"Online":true},
 "Peer":{"b":{"HostName":"bench-b","DNSName":"bench-b.t.","TailscaleIPs":["127.0.0.1"],"UserID":7,"Online":true,"CurAddr":"10.0.0.2:1"}}}
J
;;
*) exit 0 ;;
esac
SH
chmod +x "$WORK/home/bin/pkcheck" "$WORK/ts/tailscale"
export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/home/run TMPDIR=$WORK/tmp J8_DAEMON_PORT=$PORT
PATH=$WORK/home/bin:/usr/bin:/bin unshare --uts sh -c "hostname bench-b && exec \"$J8\" daemon" > "$WORK/daemon.log" 2>&1 &
DAEMON=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$PORT/v1/info" > /dev/null && break; sleep 0.1; done
curl -sf -X PUT -H 'Content-Type: application/json' --data-binary \
  '{"default":{"observe":"allow","files":"allow","files_write":"allow","run":"allow"}}' \
  "http://127.0.0.1:$PORT/v1/policy" > /dev/null

# curl sends random bytes of the same size: like the self-test's generated
# payload they do not compress, so neither side gains by compression.
head -c $((FILE_MB << 20)) /dev/urandom > "$WORK/payload"
now() { date +%s.%N; }
ratios=()
for r in $(seq "$ROUNDS"); do
  sync
  t0=$(now)
  curl -sf -X PUT --data-binary @"$WORK/payload" \
    "http://127.0.0.1:$PORT/v1/files/put?path=$(printf %s "~/bench-curl.bin" | jq -sRr @uri)" > /dev/null
  curl -sf "http://127.0.0.1:$PORT/v1/files/get?path=$(printf %s "~/bench-curl.bin" | jq -sRr @uri)" -o "$WORK/back"
  t1=$(now)
  cmp -s "$WORK/payload" "$WORK/back" || { echo "curl round trip differs"; exit 1; }
  rm -f "$WORK/back" "$HOME/bench-curl.bin"
  sync
  t2=$(now)
  PATH=$WORK/ts:/usr/bin:/bin "$J8" selftest --peer bench-b --include files --file-mb "$FILE_MB" --json \
    > "$WORK/report.json" 2> "$WORK/selftest.err" || { cat "$WORK/selftest.err"; exit 1; }
  t3=$(now)
  [ "$(jq -r '.checks[] | select(.id == "files") | .status' "$WORK/report.json")" = pass ] \
    || { cat "$WORK/selftest.err"; exit 1; }
  # The self-test's own time for the files check, without info, doctor,
  # screenshot and the clean-up command around it.
  files_ms=$(jq -r '.checks[] | select(.id == "files") | .duration_ms' "$WORK/report.json")
  curl_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  st_s=$(awk -v m="$files_ms" 'BEGIN { printf "%.3f", m / 1000 }')
  whole_s=$(awk -v a="$t2" -v b="$t3" 'BEGIN { printf "%.3f", b - a }')
  ratio=$(awk -v c="$curl_s" -v s="$st_s" 'BEGIN { printf "%.2f", c / s }')
  jq -r '.checks[] | select(.id == "files") | .detail' "$WORK/report.json"
  echo "round $r: curl PUT+GET ${curl_s}s; selftest files check ${st_s}s (whole command ${whole_s}s); ratio $ratio"
  ratios+=("$ratio")
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
echo "file round trip ${FILE_MB} MiB: median ratio (curl time / selftest time) $median, target >= 0.8; load: $(uptime | sed 's/.*load average: //')"
