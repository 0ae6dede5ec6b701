// One English sentence for what a policy replacement changes, and the phrase
// for what one mode of one scope means for a subject. Pure; no escaping.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "j8/daemon/approvals/prompt_texts.hpp"
#include "j8/daemon/security/policy.hpp"

namespace j8::daemon::approvals {

struct EveryDevice {};
struct NamedDevice {
  std::string name;
};
struct RequesterItself {};
using PhraseSubject = std::variant<EveryDevice, NamedDevice, RequesterItself>;

std::string scope_mode_phrase(MachineKind kind, http::Scope scope, const PhraseSubject& subject,
                              security::Mode mode);

// `requester` is the requesting caller's display label; none for this
// machine's own caller.
std::string describe_policy_change(MachineKind kind, const std::optional<std::string>& requester,
                                   const security::Policy& old_policy, const security::Policy& new_policy);

}  // namespace j8::daemon::approvals
