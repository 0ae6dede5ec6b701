// The outcome of checking one scope for one caller, and the merge of two
// such checks for routes that need two scopes.
#pragma once

#include <string>
#include <variant>

#include "j8/daemon/http/names.hpp"

namespace j8::daemon::http {

struct ScopeAllowed {};
struct ScopeNeedsApproval {};
struct ScopeRefused {
  std::string text;
};
using ScopeCheck = std::variant<ScopeAllowed, ScopeNeedsApproval, ScopeRefused>;

// Refusal beats approval needed beats allowed; of two refusals the first.
inline ScopeCheck stricter_scope_check(ScopeCheck first, ScopeCheck second) {
  if (std::holds_alternative<ScopeRefused>(first)) return first;
  if (std::holds_alternative<ScopeRefused>(second)) return second;
  if (std::holds_alternative<ScopeNeedsApproval>(first) || std::holds_alternative<ScopeNeedsApproval>(second)) {
    return ScopeNeedsApproval{};
  }
  return ScopeAllowed{};
}

}  // namespace j8::daemon::http
