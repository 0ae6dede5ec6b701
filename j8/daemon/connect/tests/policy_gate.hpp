// The approval gate of the connect tests' daemons: the policy's decision
// alone (no approvals store), so a request the policy would send for
// approval is refused instead of waiting.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "j8/daemon/approvals/kill_switch.hpp"
#include "j8/daemon/core/state.hpp"
#include "j8/daemon/security/policy_store.hpp"

namespace j8::daemon::connect::testing {

inline boost::asio::awaitable<std::string> policy_only_gate(std::shared_ptr<state::DaemonState> state,
                                                            const state::Caller& caller, const http::RouteEntry& route) {
  if (!state) throw ApiError::unavailable("the daemon is shutting down");
  if (route.kill_guarded && state->kill_switch_engaged()) {
    throw ApiError::locked(std::string(approvals::kKillSwitchLockedText));
  }
  if (!state->policy) co_return "allow";
  security::Policy p = state->policy->current();
  auto d = p.scope_refusal(caller.node, route.scope, caller.is_local);
  if (auto* refused = std::get_if<security::ScopeRefused>(&d)) throw ApiError::forbidden(refused->text);
  if (std::holds_alternative<security::ScopeNeedsApproval>(d)) {
    throw ApiError::unavailable("this request needs approval, which these tests do not give");
  }
  co_return "allow";
}

}  // namespace j8::daemon::connect::testing
