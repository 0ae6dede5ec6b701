#!/usr/bin/env bash
# The agent configuration scan against ripgrep's `rg -l --hidden mcpServers`
# over the same generated home: 500 projects, each with an MCP file, Claude
# Code settings, an AGENTS.md and a commands folder, and a user-level
# ~/.claude.json and settings. rg is one process per run, as a program
# looking for MCP files would start; the scan runs inside this benchmark's
# process, as it does inside the daemon. Prints both mean times and the ratio
# (rg's time over the scan's; target at least 0.5).
# Needs the Release build: cmake --preset bench && cmake --build --preset bench
# --target j8_bench_agent_config.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SCAN=${SCAN:-$ROOT/build/bench/bench/agents/j8_bench_agent_config}
ROUNDS=${ROUNDS:-20}
PROJECTS=${PROJECTS:-500}
[ -x "$SCAN" ] || { echo "build the bench preset first: $SCAN is missing" >&2; exit 1; }
command -v rg >/dev/null || { echo "rg is missing: run scripts/install-deps --test" >&2; exit 1; }
WORK=$(mktemp -d /tmp/j8-bench-config.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
HOME_DIR="$WORK/home"
mkdir -p "$HOME_DIR/.claude/commands"
printf '{"mcpServers":{"tracker":{"command":"npx","args":["-y","@acme/tracker"]}},"projects":{}}' >"$HOME_DIR/.claude.json"
printf '{"hooks":{"Stop":[]},"env":{"A":"1"}}' >"$HOME_DIR/.claude/settings.json"
: >"$WORK/projects"
for i in $(seq 1 "$PROJECTS"); do
  p="$HOME_DIR/src/project-$i"
  mkdir -p "$p/.claude/commands" "$p/src"
  printf '{"mcpServers":{"db-%d":{"command":"pg-mcp","env":{"PGPASSWORD":"x"}},"web":{"url":"https://h%d.example/mcp"}}}\n' "$i" "$i" >"$p/.mcp.json"
  printf '{"hooks":{"PreToolUse":[{"matcher":"Bash"}]},"enabledPlugins":{"p@m":true},"env":{"X":"1"}}\n' >"$p/.claude/settings.json"
  printf '# Project %d\nBe careful.\n' "$i" >"$p/AGENTS.md"
  printf 'Review the change.\n' >"$p/.claude/commands/review.md"
  printf 'int main() { return 0; }\n' >"$p/src/main.c"
  echo "$p" >>"$WORK/projects"
done

read -r scan_s servers items instructions < <(env -i HOME="$HOME_DIR" PATH=/usr/bin:/bin "$SCAN" "$ROUNDS" "$WORK/projects")
rg_found=$(rg -l --hidden mcpServers "$HOME_DIR" | wc -l)
start=$(date +%s%N)
for _ in $(seq 1 "$ROUNDS"); do rg -l --hidden mcpServers "$HOME_DIR" >/dev/null; done
end=$(date +%s%N)
rg_s=$(awk -v ns=$((end - start)) -v n="$ROUNDS" 'BEGIN { printf "%.9f", ns / 1e9 / n }')
echo "configuration scan: $scan_s s per scan, $servers servers, $items items, $instructions instruction files"
echo "rg -l --hidden:     $rg_s s per run, $rg_found files found"
awk -v a="$rg_s" -v b="$scan_s" 'BEGIN { printf "ratio (rg / scan): %.2f (target at least 0.5)\n", a / b }'
