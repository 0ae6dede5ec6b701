// Members of the agent's JSON read leniently: a member of the wrong type
// counts as absent.
#pragma once

#include <cstdint>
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

}  // namespace j8::acp::json_members
