// Reading members of JSON answers that other programs wrote: a member
// counts only with the expected type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace j8::app::stream {

inline std::optional<std::string> text_member(const boost::json::object& o, std::string_view k) {
  const boost::json::value* v = o.if_contains(k);
  if (v != nullptr && v->is_string()) return std::string(v->as_string());
  return std::nullopt;
}
inline bool is_true(const boost::json::object& o, std::string_view k) {
  const boost::json::value* v = o.if_contains(k);
  return v != nullptr && v->is_bool() && v->as_bool();
}
inline std::optional<bool> bool_member(const boost::json::object& o, std::string_view k) {
  const boost::json::value* v = o.if_contains(k);
  if (v != nullptr && v->is_bool()) return v->as_bool();
  return std::nullopt;
}

// A present value, or JSON null.
template <class T>
boost::json::value or_null(const std::optional<T>& v) {
  return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

}  // namespace j8::app::stream
