# A stand-in tailscale (this machine and one peer of the same account, both
# at 127.0.0.1) in "$1/ts" and a pkcheck that allows in "$1/bin", for the
# benchmarks that start daemons in tailnet mode.
fake_tailnet() {
  mkdir -p "$1/bin" "$1/ts"
  printf '#!/bin/sh\nexit 0\n' > "$1/bin/pkcheck"
  cat > "$1/ts/tailscale" <<'TS'
#!/bin/sh
case "$1" in
ip) echo 127.0.0.1 ;;
status) printf '%s\n' '{"BackendState":"Running","Self":{"HostName":"desk-a","DNSName":"desk-a.tail.ts.net.","TailscaleIPs":["127.0.0.1"],"UserID":7,"Online":true},"Peer":{"b":{"HostName":"desk-b","DNSName":"desk-b.tail.ts.net.","TailscaleIPs":["127.0.0.1"],"UserID":7,"Online":true,"CurAddr":"10.0.0.2:41641"}}}' ;;
esac
TS
  chmod 755 "$1/bin/pkcheck" "$1/ts/tailscale"
}
