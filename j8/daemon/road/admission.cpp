#include "j8/daemon/road/admission.hpp"

#include <unistd.h>

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/http/error_response.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/road/origin.hpp"
#include "j8/daemon/http/route_table.hpp"
#include "platform/tcp_owner.hpp"

namespace j8::daemon::core {
namespace {

constexpr std::string_view kLog = "j8::daemon::http";
// Open connections that another local account may hold.
constexpr std::size_t kOtherAccountPlaces = 4;

// Each account refused is told once in the log: a flood of connections
// writes one line, not one per connection.
bool first_refusal_of(uid_t uid) {
  static std::mutex mu;
  static std::set<uid_t> told;
  std::lock_guard lock(mu);
  if (told.size() >= 64) return false;
  return told.insert(uid).second;
}

}  // namespace

std::string other_account_message(std::string_view who) {
  return fmt::format("the connection comes from another account on this machine ({})", who);
}

http::AdmissionVerdict admit_listener_connection(std::optional<Ipv4> tailnet_address, const http::PeerAddress& peer) {
  auto peer_ip = IpAddress::parse(peer.peer_ip);
  auto local_ip = IpAddress::parse(peer.local_ip);
  if (!peer_ip || !local_ip || !is_local_peer(tailnet_address, *peer_ip)) return {};
  auto p4 = peer_ip->v4_or_mapped();
  auto l4 = local_ip->v4_or_mapped();
  if (!p4 || !l4) return {};
  // The client's socket: its local end is our peer.
  auto owner = platform::sock_diag_socket_owner_or_none(platform::Ipv4Endpoint{p4->value, peer.peer_port},
                                                        platform::Ipv4Endpoint{l4->value, peer.local_port});
  if (!owner) return {};
  http::AdmissionVerdict verdict;
  verdict.share = fmt::format("uid:{}", owner->uid);
  if (owner->uid == ::geteuid()) {
    verdict.marks.insert(AdmittedAccount{owner->uid});
    return verdict;
  }
  // A socket without an owning file may be a proven one (the gate asks).
  if (owner->inode == 0) return {};
  // Another account: a few places of its own, where the gate refuses (and
  // audits) each request; beyond them the same refusal at once.
  const std::string message = other_account_message(fmt::format("a process of uid {} runs as another account", owner->uid));
  if (first_refusal_of(owner->uid)) log::warn(kLog, "refusing local connections: {}", message);
  verdict.share_cap = kOtherAccountPlaces;
  verdict.at_cap = http::error_response(ApiError::forbidden(message + std::string(kOnlyThisAccount)));
  return verdict;
}

bool is_reserved_request(const http::Request& request) {
  const http::RouteEntry* entry = http::route_lookup(request.method, request.path());
  return entry && (entry->id == http::RouteId::info || entry->scope == http::Scope::admin);
}

}  // namespace j8::daemon::core
