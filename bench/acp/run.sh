#!/usr/bin/env bash
# Appending 300,000 events to a chat journal (half of them text chunks that
# merge into the message before them) against `jq -c .` reading the journal
# so written and writing the same lines. Prints both times and the ratio
# (jq's time over the journal's; target at least 3).
# Needs the Release build: cmake --preset bench && cmake --build build/bench.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BENCH=${BENCH:-$ROOT/build/bench/bench/acp/j8_bench_acp_journal}
EVENTS=${EVENTS:-300000}
[ -x "$BENCH" ] || { echo "build the bench preset first: $BENCH is missing" >&2; exit 1; }
WORK=$(mktemp -d /tmp/j8-bench-acp.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
read -r journal_s file < <("$BENCH" "$EVENTS" "$WORK/sessions")
lines=$(wc -l <"$file")
start=$(date +%s%N)
jq -c . <"$file" >"$WORK/jq.jsonl"
end=$(date +%s%N)
jq_s=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.6f", ns / 1e9 }')
cmp -s "$file" "$WORK/jq.jsonl" && same="the same lines" || same="DIFFERENT lines"
echo "journal: $EVENTS events appended in $journal_s s ($lines lines)"
echo "jq -c .: $jq_s s, $same"
awk -v a="$jq_s" -v b="$journal_s" 'BEGIN { printf "ratio (jq / journal): %.2f (target at least 3)\n", a / b }'
