// Who is at the other end of a connected Unix socket (SO_PEERCRED).
#pragma once

#include <sys/types.h>

#include <optional>

namespace j8::platform {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The kernel's record of the peer, taken when it connected; nothing when the
// descriptor is not a connected Unix socket.
std::optional<PeerCredentials> peer_credentials(int fd) noexcept;

}  // namespace j8::platform
