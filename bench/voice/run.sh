#!/usr/bin/env bash
# Measures, in one run, the CPU of a 60 s duplex voice session (the daemon
# sends stereo at its default 64 kbit/s with the general-audio application,
# `j8 voice` sends mono at its default 32 kbit/s with the voice application,
# 20 ms frames, constrained VBR, complexity 5) against opusenc + opusdec (opus-tools)
# coding and decoding the same two files with the same settings. The
# session's CPU is the command's plus what the daemon spent beyond its idle
# rate; no sound server takes part (file sources, null sinks).
# Target: at most 1.5 times the opus-tools' CPU.
# It also prints opus-tools fed in real time (a frame per 20 ms), which pays
# what a paced coder pays on this machine; J8_BENCH_VOICE_PACED=0 skips it.
# Usage: bench/voice/run.sh [build dir, default build/bench]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/bench}"
j8="$build/j8/j8"
[[ -x "$j8" ]] || { echo "build the j8 target in $build first" >&2; exit 2; }
work="$(mktemp -d "${TMPDIR:-/tmp}/j8-voice-bench.XXXXXX")"
pids=()
trap 'for p in "${pids[@]}"; do kill -- -"$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
port=$((20000 + RANDOM % 20000))
. "$root/bench/fake_tailnet.sh"
fake_tailnet "$work"
# Music-like stereo for the host (pink noise with a tone in each channel),
# speech-band mono for the client; both exactly 60 s, what the session sends
# (a ":" between two synth chains would append a second minute that only
# opus-tools codes).
sox -n -r 48000 -b 16 -c 2 "$work/host.wav" synth 60 pinknoise vol 0.2 synth 60 sine mix 220 sine mix 330 vol 0.6
sox -n -r 48000 -b 16 -c 1 "$work/client.wav" synth 60 sine 300-3000 tremolo 4 60 vol 0.4
XDG_CONFIG_HOME="$work" HOME="$work" J8_DAEMON_PORT=$port PATH="$work/bin:/usr/bin:/bin" \
  J8_VOICE_HOST_SOURCE="file:$work/host.wav" J8_VOICE_HOST_SINK=null \
  setsid unshare --uts sh -c 'hostname desk-b && exec "$0" daemon' "$j8" 2> "$work/daemon.log" &
pids+=($!)
# A daemon that exits (its random port taken) ends the run instead of a wait
# that never ends.
until grep -q "voice service: ready" "$work/daemon.log" 2>/dev/null; do
  kill -0 "${pids[0]}" 2>/dev/null || { echo "the daemon exited:" >&2; cat "$work/daemon.log" >&2; exit 1; }
  sleep 0.05
done
curl -s -X PUT -H 'Content-Type: application/json' --data '{"default":{"observe":"allow","control":"allow"}}' \
  "http://127.0.0.1:$port/v1/policy" >/dev/null
# This run's daemon is the one with its port in its environment: another
# benchmark may run a daemon of the same binary at the same time.
daemon_pid=""
for p in $(pgrep -f "^$j8 daemon"); do
  if tr '\0' '\n' < "/proc/$p/environ" 2>/dev/null | grep -qx "J8_DAEMON_PORT=$port"; then daemon_pid=$p; break; fi
done
[[ -n $daemon_pid ]] || { echo "the daemon on port $port is not found" >&2; exit 1; }
/usr/bin/python3 "$root/bench/voice/measure.py" "$j8" "$work" "$port" "$daemon_pid"
