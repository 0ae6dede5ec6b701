// Members of the agent's JSON read leniently: a member of the wrong type
// counts as absent.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace j8::acp::json_members {

inline const boost::json::value* member(const boost::json::value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  return v.get_object().if_contains(name);
}

inline std::optional<std::string> text_of(const boost::json::value& v, std::string_view name) {
  const auto* m = member(v, name);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

inline std::string text_or(const boost::json::value& v, std::string_view name, std::string fallback = {}) {
  return text_of(v, name).value_or(std::move(fallback));
}

// A whole number of 0 or more.
inline std::optional<std::uint64_t> uint_of(const boost::json::value& v, std::string_view name) {
  const auto* m = member(v, name);
  if (!m) return std::nullopt;
  if (m->is_uint64()) return m->get_uint64();
  if (m->is_int64() && m->get_int64() >= 0) return static_cast<std::uint64_t>(m->get_int64());
  return std::nullopt;
}

inline const boost::json::array* array_of(const boost::json::value& v, std::string_view name) {
  const auto* m = member(v, name);
  return m && m->is_array() ? &m->get_array() : nullptr;
}

// The value at a path of object members (a JSON pointer without escapes);
// null when a step is missing.
inline const boost::json::value& at_path(const boost::json::value& v, std::initializer_list<std::string_view> path) {
  static const boost::json::value null_value;
  const boost::json::value* cur = &v;
  for (auto name : path) {
    cur = member(*cur, name);
    if (!cur) return null_value;
  }
  return *cur;
}

inline std::optional<std::string> text_at(const boost::json::value& v, std::initializer_list<std::string_view> path) {
  const auto& x = at_path(v, path);
  if (!x.is_string()) return std::nullopt;
  return std::string(x.get_string());
}

}  // namespace j8::acp::json_members
