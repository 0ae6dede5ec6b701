// A member of a JSON value that may not be an object: the lenient lookup
// that code reading other programs' answers uses before it checks types.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace j8::json {

// The member `key` of `v`, or null when `v` is no object or has no such member.
inline const boost::json::value* member(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// The text member `key` of `o`, or "" when it is missing or not a text.
inline std::string member_text(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace j8::json
