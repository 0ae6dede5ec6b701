# Sourced by the benchmarks that time an OpenSSH tunnel beside our roads.
# sshd_setup <dir> <address> <port>: throw-away host and user keys in <dir>
# (<dir>/host, <dir>/user) and an sshd config, <dir>/sshd_config, that lets
# this user in with the user key on <address>:<port> and forward TCP.
sshd_setup() {
  local dir=$1
  ssh-keygen -q -t ed25519 -N '' -f "$dir/host" >/dev/null
  ssh-keygen -q -t ed25519 -N '' -f "$dir/user" >/dev/null
  cp "$dir/user.pub" "$dir/authorized_keys"
  chmod 600 "$dir/authorized_keys"
  mkdir -p /run/sshd
  cat > "$dir/sshd_config" <<CONF
Port $3
ListenAddress $2
HostKey $dir/host
AuthorizedKeysFile $dir/authorized_keys
PasswordAuthentication no
PermitRootLogin prohibit-password
StrictModes no
AllowTcpForwarding yes
UsePAM no
PidFile $dir/sshd.pid
CONF
}
