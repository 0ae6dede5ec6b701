// The guard's steps that need the libraries above the road: the files
// path resolved as its handler resolves it, with the grant and the
// protected-path check made from that one result; the approver's words; and
// the security-change sentence over the policy, approver keys, queue and
// agent accounts. Handed to the road by the daemon's state.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "j8/daemon/road/guard.hpp"

namespace j8::daemon::state {
struct DaemonState;
}
namespace j8::protect {
class ProtectedPaths;
}
namespace j8::daemon::security {
using protect::ProtectedPaths;
}
namespace j8::daemon::files {
struct ResolvedPath;
}

namespace j8::daemon::core {

// The file path the route's row names, resolved once (as its handler
// resolves it), with the grant target and the protected-path check made from
// that one result. Nothing for routes without a path or a request without
// one; a path that cannot be resolved gives no grant and no refusal, and its
// failure is the handler's answer.
struct GuardedPath {
  std::shared_ptr<const files::ResolvedPath> resolved;
  std::optional<GrantTarget> grant;
  PathRefusal refusal;
};
boost::asio::awaitable<GuardedPath> guard_path(std::shared_ptr<const security::ProtectedPaths> list,
                                               bool on_this_machine, const http::RouteEntry& route,
                                               std::string_view query, const boost::json::value* body);

// Sets the road's guard steps of `state` over its own members; they hold
// `state` by reference.
void hand_guard_steps(state::DaemonState& state);

}  // namespace j8::daemon::core
