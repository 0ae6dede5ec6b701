// The daemon's end of the identity socket, over which a j8 process proves
// its account for as long as it keeps the connection open. Who owns a
// loopback connection, and the client's end, are platform/local_identity.hpp;
// their names are the security layer's own here.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/local_identity.hpp"

namespace j8::daemon::security {

using platform::identity_socket_dir;
using platform::identity_socket_path;
using platform::identity_verdict;
using platform::IdentityProofTable;
using platform::kIdentityRequestByte;
using platform::listener_owner_note;
using platform::peer_account_text;
using platform::PeerAccount;
using platform::PeerRefused;
using platform::PeerSame;
using platform::PeerUnknown;
using platform::prove_identity_to_daemon;
using platform::SameAccount;
using platform::tcp_peer_account_check;
using platform::tcp_peer_account_quick;

// Serves the identity socket on the current runtime's workers until
// destroyed: each session is a task, at most 255 open at once (more are
// closed at once). Destroy it while the runtime still runs, from a thread
// that is not one of its workers; that closes the socket and every session
// and drops every proof it recorded.
class IdentityServer {
 public:
  // Binds `socket_path` (its folder is made private first). Nothing, with
  // an error logged ("SEC2-23: ..."), when it cannot be served.
  static std::unique_ptr<IdentityServer> start(std::filesystem::path socket_path,
                                               std::shared_ptr<IdentityProofTable> proofs);
  ~IdentityServer();
  const std::filesystem::path& path() const;

  struct Impl;

 private:
  explicit IdentityServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace j8::daemon::security
