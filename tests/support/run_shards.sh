#!/usr/bin/env bash
# run_shards.sh <program> <total> <index>...
# Runs the given GoogleTest shards of <program> side by side. The tests of
# such programs mostly wait on processes and the network, so a few at once
# keep a small machine's cores busy. Each output line comes as it is
# written, behind its shard's number ("[3] ..."), so a shard that hangs
# until the entry's time-out still shows how far it got. The exit status is
# the first failing shard's.
set -u
program=$1
total=$2
shift 2
status_dir=$(mktemp -d)
trap 'rm -rf "$status_dir"' EXIT
pids=()
for i in "$@"; do
  (
    GTEST_TOTAL_SHARDS=$total GTEST_SHARD_INDEX=$i "$program" 2>&1
    echo $? >"$status_dir/$i"
  ) | sed -u "s/^/[$i] /" &
  pids+=($!)
done
wait "${pids[@]}"
status=0
for i in "$@"; do
  rc=$(cat "$status_dir/$i" 2>/dev/null)
  rc=${rc:-1}
  echo "shard $i of $total: exit status $rc"
  [ "$status" -eq 0 ] && status=$rc
done
exit "$status"
