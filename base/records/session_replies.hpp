// Replies of the agent-session API built here: a chat's unanswered
// permission requests, and the flat detail reply (the chat's summary
// members followed by "pendingPermissions").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "base/json/record.hpp"

namespace j8::records {

struct PermissionOption {
  std::string id;
  std::string name;
  std::string kind;
};

struct PendingPermission {
  std::string request_id;
  std::string approval_id;
  std::string title;
  std::optional<std::string> kind;
  std::optional<std::string> detail;
  std::vector<PermissionOption> options;
  std::uint64_t created_at = 0;  // Unix milliseconds
};

// `summary` is the chat's summary written as an object (its own members and
// order); the result appends "pendingPermissions" after its last member.
boost::json::object session_detail_value(boost::json::object summary, std::span<const PendingPermission> pending);

}  // namespace j8::records

template <>
struct j8::json::Record<j8::records::PermissionOption> {
  using T = j8::records::PermissionOption;
  static constexpr std::string_view name = "PermissionOption";
  static constexpr auto members = std::make_tuple(field("id", &T::id), field("name", &T::name), field("kind", &T::kind));
};

template <>
struct j8::json::Record<j8::records::PendingPermission> {
  using T = j8::records::PendingPermission;
  static constexpr std::string_view name = "PendingPermission";
  static constexpr auto members = std::make_tuple(
      field("requestId", &T::request_id), field("approvalId", &T::approval_id), field("title", &T::title),
      field("kind", &T::kind), field("detail", &T::detail), field("options", &T::options),
      field("createdAt", &T::created_at));
};
