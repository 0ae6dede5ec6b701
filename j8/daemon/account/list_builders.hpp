// Small builders that turn a sequence into texts, in the order of their
// input, for the printouts that list them.
#pragma once

#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

namespace j8::daemon::account {

// "name=value" per member, in the object's order; a value that is not a
// JSON string shows as "?". The policy printout lists a caller's overrides
// this way.
std::vector<std::string> format_object_pairs(const boost::json::object& members);

}  // namespace j8::daemon::account
