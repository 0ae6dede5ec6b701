#!/usr/bin/env bash
# `j8 mcp` against the bare calls on one daemon (Release build): the `info`
# tool through the MCP SDK's client against curl GET /v1/info (target:
# median at most 1.3 times curl's), and tools/list against the client's
# ping round trip (target: median at most 3 times); curl is also timed by
# its own clock (the exchange without its process start). The device is this
# machine's own, named as a tailnet node of a fake `tailscale`.
# Usage: bench/mcp/run.sh [build dir, default build/bench]; ROUNDS (200).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/bench}"
j8="$build/j8/j8"
[[ -x "$j8" ]] || { echo "build the j8 target in $build first" >&2; exit 2; }
for p in curl node; do command -v $p >/dev/null || { echo "$p is missing" >&2; exit 2; }; done
work="$(mktemp -d /tmp/j8-bench-mcp.XXXXXX)"
daemon_pid=""
cleanup() {
  [[ -n $daemon_pid ]] && kill "$daemon_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
while :; do port=$((20000 + RANDOM % 20000)); in_use $port || break; done
mkdir -p "$work/pk" "$work/bin" "$work/run"
chmod 700 "$work/run"
printf '#!/bin/sh\nexit 0\n' > "$work/pk/pkcheck"
cat > "$work/bin/tailscale" <<'T'
#!/bin/sh
case "$1" in
ip) echo 100.64.0.1 ;;
status) cat <<'J'
{"BackendState":"Running","Self":{"HostName":"pc","DNSName":"pc.tail.ts.net.","TailscaleIPs":["100.64.0.1"],"Online":true,"UserID":7},"Peer":{"p0":{"HostName":"box","DNSName":"box.tail.ts.net.","TailscaleIPs":["127.0.0.1"],"Online":true,"UserID":7,"CurAddr":"10.0.0.2:41641"}},"User":{"7":{"ID":7,"LoginName":"me@example.com"}}}
J
;;
*) exit 0 ;;
esac
T
chmod +x "$work/pk/pkcheck" "$work/bin/tailscale"
HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run" J8_DAEMON_PORT=$port PATH="$work/pk:/usr/bin:/bin" \
  J8_NO_NOTIFY=1 "$j8" daemon 2> "$work/daemon.log" &
daemon_pid=$!
for _ in $(seq 600); do grep -q "listening on http://" "$work/daemon.log" 2>/dev/null && break; sleep 0.05; done
echo "load: $(uptime)"
HOME="$work" XDG_CONFIG_HOME="$work/client" XDG_RUNTIME_DIR="$work/run" J8_DAEMON_PORT=$port \
  PATH="$work/bin:/usr/bin:/bin" J8_LOG=warn \
  node "$root/bench/mcp/mcp_bench.cjs" "$j8" "$root/build/agent-peers" "$port" box "${ROUNDS:-200}"
