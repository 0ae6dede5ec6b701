/*
 * Answers the gate's policy questions from the shared `PolicyStore`. Nothing is cached here, so a
 * policy change shows in the next answer. The one write, `remember_allow`, goes through the
 * store's `update`.
 */
#include "j8/daemon/approvals/policy_source.hpp"

namespace j8::daemon::approvals {

// Each answer reads the policy in force rather than a copy of it.
Mode PolicyStoreSource::decide(std::string_view node, http::Scope scope) { return store_->in_force().decide(node, scope); }

http::ScopeCheck PolicyStoreSource::scope_refusal(std::string_view node, http::Scope scope, bool local,
                                                  bool suspended) {
  const security::Policy& p = store_->in_force();
  return suspended ? p.scope_refusal_suspended(node, scope, local) : p.scope_refusal(node, scope, local);
}

bool PolicyStoreSource::has_overrides(std::string_view node) {
  // The name is normalized before the lookup. An entry counts even if its map of scopes is empty.
  return store_->in_force().callers.contains(security::normalize_caller_name(node));
}

std::uint64_t PolicyStoreSource::approval_timeout_s() { return store_->in_force().approval_timeout_s; }

void PolicyStoreSource::remember_allow(std::string_view node, http::Scope scope) {
  std::string name(node);
  store_->update([&](security::Policy& p) { p.remember_allow(name, scope); });
}

}  // namespace j8::daemon::approvals
