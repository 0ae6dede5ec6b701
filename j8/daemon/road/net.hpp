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

#include "base/device_records/tailnet_status.hpp"
#include "j8/daemon/road/ip.hpp"
#include "platform/presence_verifier.hpp"
#include "platform/tailscale.hpp"

namespace j8::platform {
class IdentityProofTable;
}

namespace j8::daemon::core {

// The path to an address; none when no node of the tailnet has it.
using PathClass = std::optional<platform::TailnetConnection>;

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
                            const platform::IdentityProofTable* proofs = nullptr);

// The same connection as the program on this machine holds it: its end and
// ours. Nothing when either end is not IPv4.
std::optional<platform::LocalCaller> local_caller_of(const SocketAddress& peer, const SocketAddress& local);

class TailnetLookup {
 public:
  virtual ~TailnetLookup() = default;
  // platform::TailscaleError on failure.
  virtual boost::asio::awaitable<device_records::Whois> whois(IpAddress address) = 0;
  // The record of an address that is known without asking anyone (the
  // caller then need not wait); null otherwise.
  virtual const device_records::Whois* known_whois(const IpAddress& address) const { return nullptr; }
  virtual boost::asio::awaitable<PathClass> classify_path(IpAddress address) = 0;
  virtual boost::asio::awaitable<PathClass> classify_path_warm(IpAddress address) = 0;
  virtual boost::asio::awaitable<LocalOwner> local_owner(
      SocketAddress peer, SocketAddress local, std::shared_ptr<const platform::IdentityProofTable> proofs = {});

  // `self` is Tailscale's record of this node at `self_address`, the answer
  // for that address from then on; without both, every address is asked.
  static std::shared_ptr<TailnetLookup> new_tailscale(std::optional<Ipv4> self_address = std::nullopt,
                                                      std::optional<device_records::Whois> self = std::nullopt);
  // Answers loopback addresses with `self` and nothing else.
  static std::shared_ptr<TailnetLookup> new_connect_only(device_records::Whois self);
};

}  // namespace j8::daemon::core
