#!/usr/bin/env bash
# A chat's start to its "ready" event with the scripted agent on the ACP
# SDK's agent side, against the SDK's own client() starting the same agent
# and doing "initialize" and "session/new". Prints both mean times and the
# ratio (the chat's over the SDK client's; target at most 1.2).
# Needs the Release build and the SDK peer (scripts/install-deps --test).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BENCH=${BENCH:-$ROOT/build/bench/bench/acp/j8_bench_acp_ready}
ROUNDS=${ROUNDS:-20}
[ -x "$BENCH" ] || { echo "build the bench preset first: $BENCH is missing" >&2; exit 1; }
WORK=$(mktemp -d /tmp/j8-bench-ready.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
chat_s=$("$BENCH" "$ROUNDS" "$ROOT" "$WORK")
sdk_s=$(node "$ROOT/bench/acp/sdk_client.mjs" "$ROOT" "$ROUNDS" "$WORK")
echo "chat start to ready:     $chat_s s"
echo "SDK client() to session: $sdk_s s"
awk -v a="$chat_s" -v b="$sdk_s" 'BEGIN { printf "ratio (chat / SDK client): %.2f (target at most 1.2)\n", a / b }'
