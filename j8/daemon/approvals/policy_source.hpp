// The gate's view of the policy, served by the daemon's PolicyStore.
#pragma once

#include <memory>

#include "j8/daemon/approvals/gate.hpp"
#include "j8/daemon/security/policy_store.hpp"

namespace j8::daemon::approvals {

// Each call reads the policy in force (PolicyStore::current); remember_allow
// runs PolicyStore::update with Policy::remember_allow. The store outlives it.
class PolicyStoreSource final : public PolicySource {
 public:
  explicit PolicyStoreSource(std::shared_ptr<security::PolicyStore> store) : store_(std::move(store)) {}
  Mode decide(std::string_view node, http::Scope scope) override;
  http::ScopeCheck scope_refusal(std::string_view node, http::Scope scope, bool local, bool suspended) override;
  bool has_overrides(std::string_view node) override;
  std::uint64_t approval_timeout_s() override;
  void remember_allow(std::string_view node, http::Scope scope) override;

 private:
  std::shared_ptr<security::PolicyStore> store_;
};

}  // namespace j8::daemon::approvals
