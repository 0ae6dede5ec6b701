// What this machine's copy of j8 holds of the screen and input permissions
// that other systems have: on Linux neither exists ("n/a").
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "base/json/record.hpp"

namespace j8::daemon::machine {

struct PermissionsQuery {
  std::optional<std::string> only;
};

boost::json::object permissions_report();
// The report after the (empty) request step; throws ApiError bad_request
// for an `only` it does not know.
boost::json::object permissions_request(const PermissionsQuery& q);

}  // namespace j8::daemon::machine

template <>
struct j8::json::Record<j8::daemon::machine::PermissionsQuery> {
  using T = j8::daemon::machine::PermissionsQuery;
  static constexpr std::string_view name = "PermissionsQuery";
  static constexpr auto members = std::make_tuple(field("only", &T::only));
};
