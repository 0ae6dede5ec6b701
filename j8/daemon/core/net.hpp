// The daemon's one service for tailnet questions: who is behind an address,
// what path leads there, and which account owns a loopback connection. Two
// variants: Tailscale (tailnet mode) and connect-only. All operations may be
// called from many requests at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "j8/daemon/core/ip.hpp"
#include "j8/daemon/core/tailscale.hpp"
#include "platform/presence_verifier.hpp"

namespace j8::daemon::security {
class IdentityProofTable;
}

namespace j8::daemon::core {

enum class PathClass : std::uint8_t { local = 0, offline = 1, direct = 2, peer_relay = 3, relay = 4, unknown = 5,
                                      none = 255 };
std::string_view path_class_name(PathClass c) noexcept;  // "" for none

struct OwnerSame {};
struct OwnerOther {
  std::string text;
};
struct OwnerUnknown {
  std::string text;
};
using LocalOwner = std::variant<OwnerSame, OwnerOther, OwnerUnknown>;

// Who owns the loopback connection `peer` -> `local` (both ends as seen by
// the daemon), with the identity proofs for a socket whose owner cannot be
// inspected (`proofs` may be null). Blocking: reads the kernel's socket table.
LocalOwner connection_owner(const SocketAddress& peer, const SocketAddress& local,
                            const security::IdentityProofTable* proofs = nullptr);

// The same connection as the program on this machine holds it: its end and
// ours. Nothing when either end is not IPv4.
std::optional<platform::LocalCaller> local_caller_of(const SocketAddress& peer, const SocketAddress& local);

class TailnetLookup {
 public:
  virtual ~TailnetLookup() = default;
  // TailscaleError on failure.
  virtual boost::asio::awaitable<Whois> whois(IpAddress address) = 0;
  // The record of an address that is known without asking anyone (the
  // caller then need not wait); null otherwise.
  virtual const Whois* known_whois(const IpAddress& address) const { return nullptr; }
  virtual boost::asio::awaitable<PathClass> classify_path(IpAddress address) = 0;
  virtual boost::asio::awaitable<PathClass> classify_path_warm(IpAddress address) = 0;
  virtual boost::asio::awaitable<LocalOwner> local_owner(
      SocketAddress peer, SocketAddress local, std::shared_ptr<const security::IdentityProofTable> proofs = {});

  static std::shared_ptr<TailnetLookup> new_tailscale();
  // Answers loopback addresses with `self` and nothing else.
  static std::shared_ptr<TailnetLookup> new_connect_only(Whois self);
};

// This machine's fixed whois record for connect-only mode.
Whois self_whois(std::string_view node_name, std::string_view login, std::int64_t id);

}  // namespace j8::daemon::core
