// A join's access rule: per-caller overrides written under the joining
// computer's name by the trust it asked for, never loosening a scope the
// policy denies or keeps local-only, and the ways to put them back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "j8/daemon/joins/table.hpp"
#include "j8/daemon/security/policy.hpp"
#include "j8/daemon/security/policy_store.hpp"

namespace j8::daemon::joins {

struct RuleUndo {
  std::string name;
  std::optional<security::ScopeModes> before;  // none: the name had no entry
  std::optional<security::ScopeModes> after;
};

struct RuleWritten {
  std::vector<security::Scope> kept;
  RuleUndo undo;
};

// Throws ApiError with the refusal text ("too many caller overrides (max
// 200)", ...) or "saving policy: <error>"; nothing changes then.
RuleWritten write_join_access_rule(security::PolicyStore& store, const std::string& name, Trust trust,
                                   bool replacing, bool stream_wanted, bool stream_allowed);
// The scopes skipped because they changed since; throws "saving policy: ...".
std::vector<security::Scope> restore_join_access_rule(security::PolicyStore& store, const RuleUndo& undo);
// Takes away what the join granted; throws "saving policy: ...".
void revoke_join_grants(security::PolicyStore& store, const RuleUndo& undo);
// The same on the policy in force only, when saving fails: it lasts until the
// policy file is next read (at the latest, the next start).
void revoke_join_grants_in_memory(security::PolicyStore& store, const RuleUndo& undo) noexcept;

// Removes the name's allow and ask overrides; the entry goes when empty.
void drop_overrides(security::Policy& p, const std::string& name);

}  // namespace j8::daemon::joins
