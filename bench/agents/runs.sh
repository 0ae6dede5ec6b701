#!/usr/bin/env bash
# Headless agent runs on the real daemon (Release build) with a fake Claude
# Code, in one run:
#   run start: POST /v1/agents to the agent's first line on the run's log
#     WebSocket, against a shell starting the same fake agent and reading its
#     first line (target: at most 2 times the shell's);
#   log follow: the fake agent prints LINES lines (default 200,000); the time
#     until a WebSocket follower has the last, against socat carrying the
#     same lines over loopback to a plain TCP reader (target: socat's time
#     over the daemon's at least 0.5). The follower must get every line in
#     every round (the daemon skips lines only for a follower that took
#     nothing for 2 s), else the benchmark fails: no ratio of unequal work.
# Usage: bench/agents/runs.sh [build dir, default build/bench]
# START_ROUNDS (default 30) and FOLLOW_ROUNDS (default 5) set the rounds;
# J8_BENCH_PERF=DIR records the daemon with perf during the follow rounds.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/bench}"
j8="$build/j8/j8"
client="$build/bench/agents/j8_bench_agent_runs"
lines=${LINES_TO_FOLLOW:-200000}
[[ -x "$j8" && -x "$client" ]] || { echo "build the j8 and j8_bench_agent_runs targets in $build first" >&2; exit 2; }
command -v socat >/dev/null || { echo "socat is missing (scripts/install-deps --test)" >&2; exit 2; }

work="$(mktemp -d /tmp/j8-bench-runs.XXXXXX)"
daemon_pid="" socat_pid="" perf_pid=""
cleanup() {
  for pid in $perf_pid $socat_pid $daemon_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
while :; do
  port=$((20000 + RANDOM % 20000))
  in_use $port || in_use $((port + 1)) || break
done
socat_port=$((port + 1))

mkdir -p "$work/bin" "$work/pk" "$work/cwd" "$work/home"
mkfifo "$work/go"
seq -f "line %06g of the fake agent's output, as long as a line of a coding agent" "$lines" > "$work/lines"
last=$(tail -n 1 "$work/lines")
# The prompt picks the scenario, as Claude Code reads it on standard input.
cat > "$work/bin/claude" <<EOF
#!/bin/sh
prompt=\$(cat)
case "\$prompt" in
  first) echo '{"type":"system","subtype":"init","session_id":"s-1","model":"fake"}'
         echo '{"type":"result","subtype":"success","is_error":false,"total_cost_usd":0,"result":"ok"}' ;;
  follow) read -r _ < "$work/go"; exec cat "$work/lines" ;;
esac
EOF
cat > "$work/bin/lines" <<EOF
#!/bin/sh
read -r _ < "$work/go"
exec cat "$work/lines"
EOF
# polkit's check, as if the person confirmed the policy change at the screen.
printf '#!/bin/sh\nexit 0\n' > "$work/pk/pkcheck"
chmod +x "$work/bin/claude" "$work/bin/lines" "$work/pk/pkcheck"

HOME="$work/home" XDG_CONFIG_HOME="$work/config" J8_DAEMON_PORT=$port J8_CLAUDE_BIN="$work/bin/claude" \
  PATH="$work/pk:/usr/bin:/bin" J8_NO_NOTIFY=1 "$j8" daemon 2> "$work/daemon.log" &
daemon_pid=$!
for _ in $(seq 300); do grep -q "listening on http://" "$work/daemon.log" 2>/dev/null && break; sleep 0.05; done
code=$(curl -s -o "$work/policy.out" -w '%{http_code}' -X PUT -H 'content-type: application/json' \
  --data-binary '{"default":{"agents":"allow"}}' "http://127.0.0.1:$port/v1/policy")
[[ $code == 200 ]] || { echo "the policy change was refused ($code): $(cat "$work/policy.out")" >&2; exit 1; }

socat TCP-LISTEN:$socat_port,bind=127.0.0.1,reuseaddr,fork EXEC:"$work/bin/lines" &
socat_pid=$!
for _ in $(seq 100); do [[ -n $(ss -Hltn "sport = :$socat_port") ]] && break; sleep 0.02; done

"$client" start "$port" "$work/cwd" "$work/bin/claude" "${START_ROUNDS:-30}"
if [[ -n ${J8_BENCH_PERF:-} ]]; then
  mkdir -p "$J8_BENCH_PERF"
  perf record ${J8_BENCH_PERF_ARGS:--g} -F 2000 -p "$daemon_pid" -o "$J8_BENCH_PERF/daemon.perf" 2>/dev/null &
  perf_pid=$!
  sleep 0.5
fi
ticks() { awk '{print $14 + $15}' "/proc/$daemon_pid/stat"; }
t0=$(ticks)
"$client" follow "$port" "$work/cwd" "$work/go" "$socat_port" "$last" "${FOLLOW_ROUNDS:-5}"
t1=$(ticks)
awk -v t=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v n="${FOLLOW_ROUNDS:-5}" \
  'BEGIN { printf "daemon CPU per followed run: %.0f ms\n", t / hz / n * 1000 }'
if [[ -n $perf_pid ]]; then kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true; perf_pid=""; fi
