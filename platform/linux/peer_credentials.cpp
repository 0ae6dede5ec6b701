/*
 * Asks the kernel for the pid, uid and gid behind a connected local socket; a pid of 0 identifies
 * no process.
 */
#include "platform/peer_credentials.hpp"

#include <sys/socket.h>

namespace j8::platform {

std::optional<PeerCredentials> peer_credentials(int fd) noexcept {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  if (cred.pid == 0) return std::nullopt;
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

}  // namespace j8::platform
