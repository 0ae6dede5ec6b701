// Local caller identity: who owns the other end of a loopback TCP connection,
// and the client side of the identity socket over which a j8 process proves
// its account for as long as it keeps the connection open (the daemon
// serves the socket).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/tcp_owner.hpp"

namespace j8::platform {

struct PeerSame {};
struct PeerRefused {
  std::string text;
};
struct PeerUnknown {
  std::string text;
};
// The answer of the local-connection owner check.
using PeerAccount = std::variant<PeerSame, PeerRefused, PeerUnknown>;
std::string peer_account_text(const PeerAccount& a);  // "same account", or the text

// The daemon's live identity proofs (at most 128), shared by the socket
// server and the owner check. Thread-safe.
class IdentityProofTable {
 public:
  static constexpr std::size_t kMaxLive = 128;
  // The new proof's id, or nothing when 128 are live.
  std::optional<std::uint64_t> record(pid_t pid);
  void remove(std::uint64_t id);
  bool holds(pid_t pid) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  struct Proof {
    std::uint64_t id;
    pid_t pid;
  };
  std::vector<Proof> proofs_;
  std::uint64_t last_id_ = 0;
};

// For a loopback connection whose local end is `a` and remote end is `b`:
// whether the process owning that socket runs as this account. Blocking;
// never throws. `proofs` may be null.
PeerAccount tcp_peer_account_check(const platform::Ipv4Endpoint& a, const platform::Ipv4Endpoint& b,
                                   const IdentityProofTable* proofs);

// The same answer when one exact question to the kernel's socket table
// settles it (this account, or no such socket); nothing when the full check
// must run. A few system calls that never wait for an answer, and never
// throws: fit for an event loop.
std::optional<PeerAccount> tcp_peer_account_quick(const platform::Ipv4Endpoint& a, const platform::Ipv4Endpoint& b);

// " (the listener belongs to this account)" and the like; "" when the port
// cannot be reached. Blocking (1 s connect limit).
std::string listener_owner_note(std::uint16_t port);

// ---- the identity socket ----

inline constexpr std::uint8_t kIdentityRequestByte = 0x4A;

// $XDG_RUNTIME_DIR/j8 (else /tmp/j8-<uid>), private to this account.
std::filesystem::path identity_socket_dir();
// "<dir>/j8d-ident-<uid>-<port>.sock".
std::filesystem::path identity_socket_path(const std::filesystem::path& dir, std::uint16_t port);

enum class SameAccount : std::uint8_t { same, other, unreadable };
// Reason text, or the pid to record.
std::variant<pid_t, std::string> identity_verdict(bool pid_read, pid_t pid, SameAccount answer);

// The client side: once per process and port, proves this process's account
// to the daemon; the connection stays open for the life of the process.
// Blocks up to about 4 s; failures are only logged at debug level. Returns
// whether the port is proven.
bool prove_identity_to_daemon(const std::filesystem::path& socket_path, std::uint16_t port);

}  // namespace j8::platform
