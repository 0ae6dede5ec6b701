// The access policy: per caller and scope, whether a request runs, waits for
// the person, must come from this machine, or is refused. A plain value;
// PolicyStore (policy_store.hpp) keeps the one in force.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/device_records/policy.hpp"
#include "base/json/record.hpp"
#include "j8/daemon/http/bodies.hpp"
#include "j8/daemon/http/route_table.hpp"
#include "j8/daemon/http/scope_check.hpp"

namespace j8::daemon::security {

using Scope = http::Scope;
// allow, ask, deny, local-only (JSON names); declaration order is not strictness.
using Mode = http::PolicyMode;
using ScopeModes = std::map<Scope, Mode>;  // ordered, and written, in scope order
using PolicyUpdate = http::PolicyUpdate;   // the body of PUT /v1/policy

inline constexpr std::uint32_t kPolicyVersion = 2;
inline constexpr std::size_t kMaxCallerOverrides = 200;
inline constexpr std::size_t kMaxCallerNameBytes = 128;
inline constexpr std::uint64_t kDefaultApprovalTimeoutS = 120;
inline constexpr std::uint64_t kMaxApprovalTimeoutS = 900;

inline constexpr Scope kAllScopes[] = {Scope::view,  Scope::observe, Scope::files,  Scope::files_write,
                                       Scope::run,   Scope::control, Scope::agents, Scope::admin};

// The mode a scope has wherever a policy names none.
Mode builtin_mode(Scope scope) noexcept;
std::string_view mode_name(Mode m) noexcept;

// Trim Unicode white space, drop trailing dots, lower-case ASCII letters.
std::string normalize_caller_name(std::string_view name);

// A well-formed R8 Aririre policy key: "connect:" and 64 lowercase hex digits.
bool is_connect_device_key(std::string_view name) noexcept;

using http::ScopeAllowed;
using http::ScopeNeedsApproval;
using http::ScopeRefused;
using ScopeDecision = http::ScopeCheck;

// The result of an edit that reports the scopes it changed or left restricted;
// a std::string alternative is the edit's refusal message.
using ScopesOrMessage = std::variant<std::vector<Scope>, std::string>;

struct Policy {
  std::uint32_t version = 1;  // absent from a file: 1
  ScopeModes default_;
  std::map<std::string, ScopeModes> callers;  // byte order of the (normal) names
  std::uint64_t approval_timeout_s = kDefaultApprovalTimeoutS;

  // version 2, all eight scopes at their built-in modes, no callers, 120 s.
  static Policy defaults();

  Mode decide(std::string_view caller, Scope scope) const;
  ScopeDecision scope_refusal(std::string_view caller, Scope scope, bool is_local) const;
  // For a device name whose overrides are suspended (it now names another node).
  ScopeDecision scope_refusal_suspended(std::string_view caller, Scope scope, bool is_local) const;

  // Nothing when valid, else the first failure's message.
  std::optional<std::string> validate() const;
  // Clean-up applied to every policy read or built from an update.
  void normalize();
  // Drops stale connect overrides (logging each) and upgrades version 1.
  bool migrate();

  // Edits, run by PolicyStore::update on a copy of the policy in force.
  std::optional<std::string> check_new_caller(std::string_view name) const;
  void remember_allow(std::string_view name, Scope scope);
  ScopesOrMessage tighten_caller(std::string_view name);
  ScopesOrMessage grant_joined(std::string_view name, bool include_control);
  ScopesOrMessage restrict_joined(std::string_view name);
  // The new policy, or the refusal message. *this is not changed.
  std::variant<Policy, std::string> apply_update(const PolicyUpdate& update) const;

  // The compact JSON the integrity tag covers (four members, in order).
  std::string serialize() const;

  bool operator==(const Policy&) const = default;
};

// To and from the policy record's JSON form (scopes and modes by name).
device_records::Policy to_record(const Policy& p);
Policy from_record(const device_records::Policy& r);

// "name" in double quotes with backslash escapes, as refusal texts show names.
std::string quote_caller_name(std::string_view name);

}  // namespace j8::daemon::security

// policy.json's form is device_records::Policy's member table (one table for
// every reader of the file); this Policy converts through it.
template <>
struct j8::json::Codec<j8::daemon::security::Policy> {
  using Wire = j8::device_records::Policy;
  static j8::daemon::security::Policy decode(Wire&& w) { return j8::daemon::security::from_record(w); }
  static Wire encode(const j8::daemon::security::Policy& p) { return j8::daemon::security::to_record(p); }
};
