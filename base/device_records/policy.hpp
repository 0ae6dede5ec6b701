// The access policy as read from policy.json (after the file reader has taken
// its integrity member out) and the body of a policy change. Read from parsed
// JSON values; the rule for applying a change is the daemon's policy's own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/json/record.hpp"
#include "base/records/policy_names.hpp"

namespace j8::device_records {

using records::Mode;
using records::Scope;
using ScopeMap = std::map<Scope, Mode>;

struct Policy {
  std::uint32_t version = 1;
  ScopeMap default_;
  std::map<std::string, ScopeMap> callers;
  std::uint64_t approval_timeout_s = 120;
  bool operator==(const Policy&) const = default;

  static Policy from_value(const boost::json::value& v);
};

// Absent and null both mean "not given".
struct PolicyUpdate {
  std::optional<ScopeMap> default_;
  std::optional<std::map<std::string, ScopeMap>> callers;
  std::optional<std::uint64_t> approval_timeout_s;
  bool operator==(const PolicyUpdate&) const = default;

  static PolicyUpdate from_value(const boost::json::value& v);
};

}  // namespace j8::device_records

template <>
struct j8::json::Record<j8::device_records::Policy> {
  using T = j8::device_records::Policy;
  static constexpr std::string_view name = "Policy";
  static constexpr auto members = std::make_tuple(
      field("version", &T::version, defaulted), field("default", &T::default_, defaulted),
      field("callers", &T::callers, defaulted), field("approval_timeout_s", &T::approval_timeout_s, defaulted));
};

// The array form has exactly three elements, each possibly null.
template <>
struct j8::json::Record<j8::device_records::PolicyUpdate> {
  using T = j8::device_records::PolicyUpdate;
  static constexpr std::string_view name = "PolicyUpdate";
  static constexpr auto members = std::make_tuple(field("default", &T::default_), field("callers", &T::callers),
                                                  field("approval_timeout_s", &T::approval_timeout_s));
};
