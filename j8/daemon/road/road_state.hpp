// What the request road reads of the daemon: who owns it, where it listens,
// the tailnet lookup, the audit log, and the steps it takes from the
// libraries above it (files, approvals), handed in as functions by the
// daemon's state. Built once at start; the functions may run from many
// requests at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "j8/daemon/road/caller.hpp"
#include "j8/daemon/road/ip.hpp"

namespace j8::daemon::audit {
class AuditLog;
}
namespace j8::platform {
class IdentityProofTable;
}
#include "j8/daemon/http/names.hpp"

namespace j8::daemon::http {
struct RouteEntry;
}
namespace j8::daemon::core {
class TailnetLookup;
struct GuardFacts;
struct RequestDescription;
struct RoadPath;
}  // namespace j8::daemon::core

namespace j8::daemon::state {

// The approval decision for one routed request: the decision text, or
// throws the refusal's ApiError. The daemon run wires the approvals layer in.
using ApprovalGate = std::function<boost::asio::awaitable<std::string>(const Caller&, const http::RouteEntry&,
                                                                        const core::GuardFacts&)>;

// The route's file path, resolved as its handler resolves it, and what the
// guard makes of that one result (grant, protected-path refusal).
using PathGuard = std::function<boost::asio::awaitable<core::RoadPath>(
    const Caller&, const http::RouteEntry&, std::string_view query, const boost::json::value* body)>;
// The words the approver is shown; `shown` is the resolved file path.
using RequestDescriber = std::function<core::RequestDescription(
    const http::RouteEntry&, std::string_view path, std::string_view query, const boost::json::value* body,
    std::optional<std::string> shown)>;
// The sentence of a security change for the presence check, or none; throws
// when the change cannot be described.
using ChangeDescriber = std::function<std::optional<std::string>(const Caller&, const http::RouteEntry&,
                                                                 std::string_view path, const boost::json::value* body)>;

struct RoadState {
  // identity and network
  std::string owner_login;
  std::int64_t owner_id = 0;
  std::string node_name;
  std::optional<Ipv4> tailnet_address;
  std::uint16_t port = 0;
  std::vector<std::string> host_names;
  std::shared_ptr<core::TailnetLookup> tailnet;

  std::shared_ptr<audit::AuditLog> audit;
  ApprovalGate approval_gate;
  // Live proofs of local j8 processes over the identity socket; the local
  // owner check consults them. Absent when the socket is not served.
  std::shared_ptr<platform::IdentityProofTable> identity_proofs;
  // The account roster's lookup of an approved device by key; none until
  // the connect service provides one, so every device is unknown.
  std::function<std::optional<std::string>(std::string_view key)> lookup_account_device;

  // The guard's steps of the higher libraries. Without them (states built
  // for tests of the road alone) no path is resolved, the description is
  // empty and no request is taken for a security change.
  PathGuard guard_path;
  RequestDescriber describe_request;
  ChangeDescriber describe_change;
};

}  // namespace j8::daemon::state
