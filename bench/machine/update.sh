#!/usr/bin/env bash
# Measures, in one run, `j8 update`'s check, download (50 MiB), verify and
# stage from a local HTTPS release server (Python ssl + http.server, a test
# CA made here) over `curl -o` of the same build plus `sha256sum` of it.
# The staged build does not report the manifest's version, so the run stops
# right after staging (and its second hash) and nothing is installed.
# Needs a build with J8_RELEASE_TEST_KEY=ON (the test key from the
# environment). Target: >= 0.8. Median of three rounds.
# Usage: bench/machine/update.sh [build dir, default build/bench]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/bench}"
j8="$build/j8/j8"
[[ -x "$j8" ]] || { echo "build the j8 target in $build first" >&2; exit 2; }
work="$(mktemp -d "${TMPDIR:-/tmp}/j8-update-bench.XXXXXX")"
trap 'kill $server_pid 2>/dev/null || true; rm -rf "$work"' EXIT
port=$((20000 + RANDOM % 20000))
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca -keyout ca.key -out ca.pem 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout srv.key -out srv.csr 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' > ext
openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext -out srv.pem 2>/dev/null
mkdir -p www/releases
head -c $((50 << 20)) /dev/urandom > www/releases/j8-9.0.0
sha=$(sha256sum www/releases/j8-9.0.0 | cut -d' ' -f1)
pub=$("$j8" release keygen --out release.key)
now=$(date -u +%Y-%m-%dT%H:%M:%SZ); later=$(date -u -d '+30 days' +%Y-%m-%dT%H:%M:%SZ)
printf '{"version":"9.0.0","published":"%s","expires":"%s","channel":"stable","assets":{"x86_64-unknown-linux-gnu":{"url":"https://127.0.0.1:%d/releases/j8-9.0.0","sha256":"%s","size":%d}}}' \
  "$now" "$later" "$port" "$sha" $((50 << 20)) > www/releases/manifest.json
"$j8" release sign --key release.key --context manifest www/releases/manifest.json > /dev/null
/usr/bin/python3 - "$port" <<'PY' &
import http.server, ssl, sys, functools
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a): pass
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain("srv.pem", "srv.key")
srv = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), functools.partial(Quiet, directory="www"))
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
PY
server_pid=$!
until curl -s --cacert ca.pem -o /dev/null "https://127.0.0.1:$port/releases/manifest.json"; do sleep 0.05; done
export SSL_CERT_FILE="$work/ca.pem" J8_RELEASE_TEST_PUBLIC_KEY="$pub" XDG_CONFIG_HOME="$work/cfg"
export J8_UPDATE_MANIFEST_URL="https://127.0.0.1:$port/releases/manifest.json"
rounds=()
for round in 1 2 3; do
  rm -rf "$work/cfg" got.bin
  t0=$(date +%s.%N)
  curl -s --cacert ca.pem -o "$work/cfg-manifest" "$J8_UPDATE_MANIFEST_URL"
  curl -s --cacert ca.pem -o got.bin "https://127.0.0.1:$port/releases/j8-9.0.0"
  sha256sum got.bin > /dev/null
  t1=$(date +%s.%N)
  out=$("$j8" update 2>&1 || true)
  t2=$(date +%s.%N)
  grep -q "does not report version 9.0.0" <<<"$out" || { echo "unexpected: $out" >&2; exit 1; }
  [[ -f "$work/cfg/J8/update/9.0.0/j8" ]] || { echo "nothing staged" >&2; exit 1; }
  rounds+=("$(python3 -c "print(f'{($t1-$t0)/($t2-$t1):.3f} {$t1-$t0:.2f} {$t2-$t1:.2f}')")")
done
printf '%s\n' "${rounds[@]}" | sort -n | sed -n 2p | {
  read -r ratio plain ours
  echo "check + download 50 MiB + verify + stage, median of 3 rounds: curl -o + sha256sum ${plain} s, j8 update ${ours} s, ratio $ratio (target >= 0.8)"
}
