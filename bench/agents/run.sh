#!/usr/bin/env bash
# The agent program search against debianutils' `which -a` for the same 19
# program names, over one PATH of 40 folders: 37 empty ones, npm's links to the
# agents' command lines that scripts/install-deps puts in build/agent-peers,
# /usr/local/bin and /usr/bin. Each `which -a` is one process, as a program
# looking for them would start; the search runs inside this benchmark's
# process, as it does inside the daemon. Prints both mean times and the ratio
# (which's time over the search's; target at least 2).
# Needs the Release build: cmake --preset bench && cmake --build build/bench.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SEARCH=${SEARCH:-$ROOT/build/bench/bench/agents/j8_bench_agent_search}
PEERS=${PEERS:-$ROOT/build/agent-peers/bin}
ROUNDS=${ROUNDS:-300}
[ -x "$SEARCH" ] || { echo "build the bench preset first: $SEARCH is missing" >&2; exit 1; }
[ -d "$PEERS" ] || { echo "run scripts/install-deps --test first: $PEERS is missing" >&2; exit 1; }
WORK=$(mktemp -d /tmp/j8-bench-search.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
# An empty home, so that only the PATH decides what is found.
mkdir -p "$WORK/home"
path=""
for i in $(seq 1 37); do mkdir -p "$WORK/p$i"; path="$path$WORK/p$i:"; done
path="$path$PEERS:/usr/local/bin:/usr/bin"
names="claude codex cursor-agent agent gemini opencode copilot amp grok pi muse goose qwen kimi auggie cline droid kilo gh"

read -r search_s search_found < <(env -i HOME="$WORK/home" PATH="$path" "$SEARCH" "$ROUNDS")
which_found=$(PATH="$path" /usr/bin/which -a $names | wc -l || true)
start=$(date +%s%N)
for _ in $(seq 1 "$ROUNDS"); do PATH="$path" /usr/bin/which -a $names >/dev/null || true; done
end=$(date +%s%N)
which_s=$(awk -v ns=$((end - start)) -v n="$ROUNDS" 'BEGIN { printf "%.9f", ns / 1e9 / n }')
echo "program search: $search_s s per search, $search_found installs found"
echo "which -a:       $which_s s per run, $which_found paths found"
awk -v a="$which_s" -v b="$search_s" 'BEGIN { printf "ratio (which / search): %.2f (target at least 2)\n", a / b }'
