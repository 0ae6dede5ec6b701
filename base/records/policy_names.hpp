// Access scopes and policy modes by their spellings, and the pending
// approvals the approvals API lists. A map keyed by Scope is written in
// Scope's declaration order (the policy record is its owner's, on these).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/json/record.hpp"

namespace j8::records {

// Declaration order is the order of a scope map on output.
enum class Scope { view, observe, files, files_write, run, control, agents, admin };
enum class Mode { allow, ask, deny, local_only };

struct PendingApproval {
  std::string id;
  std::string caller;
  std::string caller_key;
  std::string requester_kind;
  std::optional<std::string> requester_device;  // left out when absent
  Scope scope = Scope::view;
  std::string endpoint;
  std::string summary;
  std::string detail;
  std::string created_at;
  std::string expires_at;
};

// The CamelCase names a value has when rendered for diagnostics, as in the
// audit record of a policy update ("View: Allow").
std::string_view diagnostic_name(Scope s) noexcept;
std::string_view diagnostic_name(Mode m) noexcept;

}  // namespace j8::records

template <>
struct j8::json::Enum<j8::records::Scope> {
  using E = j8::records::Scope;
  static constexpr std::string_view name = "Scope";
  static constexpr auto values = std::array{
      spelling(E::view, "view"), spelling(E::observe, "observe"), spelling(E::files, "files"),
      spelling(E::files_write, "files_write"), spelling(E::run, "run"), spelling(E::control, "control"),
      spelling(E::agents, "agents"), spelling(E::admin, "admin")};
};

template <>
struct j8::json::Enum<j8::records::Mode> {
  using E = j8::records::Mode;
  static constexpr std::string_view name = "Mode";
  static constexpr auto values = std::array{spelling(E::allow, "allow"), spelling(E::ask, "ask"),
                                            spelling(E::deny, "deny"), spelling(E::local_only, "local-only")};
};

template <>
struct j8::json::Record<j8::records::PendingApproval> {
  using T = j8::records::PendingApproval;
  static constexpr std::string_view name = "PendingApproval";
  static constexpr auto members = std::make_tuple(
      field("id", &T::id), field("caller", &T::caller), field("caller_key", &T::caller_key),
      field("requester_kind", &T::requester_kind), field("requester_device", &T::requester_device, skip_none),
      field("scope", &T::scope), field("endpoint", &T::endpoint), field("summary", &T::summary),
      field("detail", &T::detail), field("created_at", &T::created_at), field("expires_at", &T::expires_at));
};
