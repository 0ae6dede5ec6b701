#!/usr/bin/env bash
# Measures, in one run, the terminal's two ratios:
#   output: `cat` of 256 MiB typed into a shell over our WebSocket, against
#   `ssh -tt` to an sshd of our own on loopback (target >= 1.0);
#   keystroke echo, p50 and p99, against socat serving bash on a pty
#   (target <= 1.5).
# Usage: bench/terminal/run.sh [build dir, default build/bench]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/bench}"
j8="$build/j8/j8"
[[ -x "$j8" ]] || { echo "build the j8 target in $build first" >&2; exit 2; }
work="$(mktemp -d "${TMPDIR:-/tmp}/j8-terminal-bench.XXXXXX")"
pids=()
trap 'for p in "${pids[@]}"; do kill -- -"$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
free_port() { local p; while :; do p=$((20000 + RANDOM % 20000)); (echo >/dev/tcp/127.0.0.1/$p) 2>/dev/null || { echo $p; return; }; done; }
port=$(free_port); ssh_port=$(free_port); socat_port=$(free_port)

head -c 201326592 /dev/urandom | base64 > "$work/data.txt"  # 256 MiB of 76-column lines

mkdir -p "$work/bin" "$work/home"
printf '#!/bin/sh\nexit 0\n' > "$work/bin/pkcheck"
chmod 755 "$work/bin/pkcheck"
XDG_CONFIG_HOME="$work" HOME="$work/home" J8_DAEMON_PORT=$port PATH="$work/bin:/usr/bin:/bin" \
  setsid "$j8" daemon 2> "$work/daemon.log" &
pids+=($!)
for _ in $(seq 600); do grep -q "computer use: helper" "$work/daemon.log" 2>/dev/null && break; sleep 0.1; done
grep -q "computer use: helper" "$work/daemon.log" || { cat "$work/daemon.log" >&2; exit 1; }
curl -s -X PUT -H 'Content-Type: application/json' --data '{"default":{"run":"allow"}}' \
  "http://127.0.0.1:$port/v1/policy" >/dev/null

# An sshd of our own: its own host key, config and client key.
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/user_key"
cp "$work/user_key.pub" "$work/authorized_keys"
cat > "$work/sshd_config" <<CONF
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
PidFile $work/sshd.pid
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
PrintMotd no
PrintLastLog no
CONF
mkdir -p /run/sshd
setsid /usr/sbin/sshd -D -e -f "$work/sshd_config" 2> "$work/sshd.log" &
pids+=($!)
setsid socat "TCP-LISTEN:$socat_port,bind=127.0.0.1,reuseaddr,fork" "EXEC:/bin/bash -li,pty,stderr,setsid,ctty,sane" &
pids+=($!)
for p in $ssh_port $socat_port; do
  for _ in $(seq 100); do (echo >/dev/tcp/127.0.0.1/$p) 2>/dev/null && break; sleep 0.05; done
done

/usr/bin/python3 "$root/bench/terminal/measure.py" output "$port" "$ssh_port" "$work/user_key" "$work/data.txt" 5
/usr/bin/python3 "$root/bench/terminal/measure.py" echo "$port" "$socat_port" 1000
