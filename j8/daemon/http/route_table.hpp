// The daemon's whole HTTP API as one static table, and the lookup that the
// router and the security layer share. Entries live for the whole process and
// are handed out by reference.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/http/method.hpp"
#include "base/records/policy_names.hpp"
#include "j8/daemon/http/names.hpp"

namespace j8::daemon::http {

// The scope is the shared records' own (their spellings are the policy
// file's); the table only uses it.
using Scope = records::Scope;
inline constexpr std::size_t kScopeCount = 8;

// The scope's name as the policy file, the log and the gates write it.
std::string_view scope_name(Scope s) noexcept;

enum class RouteClass : std::uint8_t {
  plain,
  kill,
  approval_decision,
  local_only,
  settings_write,
  join,
  trust,
};
std::string_view route_class_name(RouteClass c) noexcept;

struct RouteEntry {
  Method method;
  std::string_view path;  // template: literal segments, {name}, last {*name}
  std::string_view name;
  Scope scope;
  bool kill_guarded;
  RouteClass route_class;
  std::optional<std::uint64_t> body_limit;
};

inline constexpr std::size_t kRouteCount = 145;
// Bodies read whole stay under this, whatever the route.
inline constexpr std::uint64_t kAppBodyLimit = 41'943'040;

std::span<const RouteEntry, kRouteCount> route_table() noexcept;

// The first entry that matches; HEAD looks up as GET. `path` is the request
// target's path without the query, compared byte for byte. Allocates nothing.
const RouteEntry* route_lookup(Method method, std::string_view path) noexcept;

// Whether `path` matches the template of `entry` (method not looked at).
bool path_matches(std::string_view tmpl, std::string_view path) noexcept;

// Whether any entry carries this path, under any method.
bool path_known(std::string_view path) noexcept;

const RouteEntry* route_by_name(std::string_view name) noexcept;

}  // namespace j8::daemon::http
