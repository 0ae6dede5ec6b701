// The input schemas that the tools publish, generated from the parameter
// records' member tables (draft 2020-12, the input contract): a fragment per
// member kind, nullable optional members, descriptions, defaults, then the
// root's "required", "title" and "$schema".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/error/error.hpp"
#include "base/json/record.hpp"

namespace j8::mcp {

inline constexpr std::string_view kDraft202012 = "https://json-schema.org/draft/2020-12/schema";

namespace detail {

template <class M>
struct Kind;
template <>
struct Kind<std::string> {
  static boost::json::object fragment() { return {{"type", "string"}}; }
};
template <>
struct Kind<bool> {
  static boost::json::object fragment() { return {{"type", "boolean"}}; }
};
template <>
struct Kind<std::uint32_t> {
  static boost::json::object fragment() { return {{"type", "integer"}, {"format", "uint32"}, {"minimum", 0}}; }
};
template <>
struct Kind<std::uint64_t> {
  static boost::json::object fragment() { return {{"type", "integer"}, {"format", "uint64"}, {"minimum", 0}}; }
};
template <>
struct Kind<std::int64_t> {
  static boost::json::object fragment() { return {{"type", "integer"}, {"format", "int64"}}; }
};
template <>
struct Kind<float> {
  static boost::json::object fragment() { return {{"type", "number"}, {"format", "float"}}; }
};
template <>
struct Kind<double> {
  static boost::json::object fragment() { return {{"type", "number"}, {"format", "double"}}; }
};
template <>
struct Kind<std::vector<std::string>> {
  static boost::json::object fragment() {
    return {{"type", "array"}, {"items", Kind<std::string>::fragment()}};
  }
};
template <>
struct Kind<std::map<std::string, std::string>> {
  static boost::json::object fragment() {
    return {{"type", "object"}, {"additionalProperties", Kind<std::string>::fragment()}};
  }
};
// "type" becomes [type, "null"] in place; the other members stay.
void make_nullable(boost::json::object& fragment);
template <class M>
struct Kind<std::optional<M>> {
  static boost::json::object fragment() {
    auto f = Kind<M>::fragment();
    make_nullable(f);
    return f;
  }
};

void add_property(boost::json::object& schema, std::string_view name, bool optional, boost::json::object fragment);

}  // namespace detail

// The record's schema before the root members: "type", "properties",
// "required".
template <class T>
boost::json::object record_schema() {
  boost::json::object schema{{"type", "object"}};
  json::for_each_member<T>([&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::value_type;
    boost::json::object fragment = detail::Kind<M>::fragment();
    if (!f.options.description.empty()) fragment["description"] = f.options.description;
    const bool has_default = f.may_be_absent();
    if (has_default) {
      if constexpr (json::detail::is_optional<M>::value) {
        fragment["default"] = nullptr;
      } else {
        fragment["default"] = json::detail::Io<M>::to_value(M{});
      }
    }
    detail::add_property(schema, f.name, has_default, std::move(fragment));
  });
  return schema;
}

// The root document: the record's schema, "title" (the record's name) and
// "$schema".
template <class T>
boost::json::object build_param_schema() {
  boost::json::object doc = record_schema<T>();
  if (!doc.contains("title")) doc["title"] = json::Record<T>::name;
  doc["$schema"] = kDraft202012;
  return doc;
}

// The published form: the root must be of type "object"; "title" and
// "description" are dropped. Else the reason.
std::variant<boost::json::object, std::string> check_input_schema_root(const boost::json::object& schema,
                                                                         std::string_view label);

// "Invalid input schema for `<type>`: <reason>": a record whose schema is no
// object schema, a defect that stops `j8 mcp` before it serves.
[[noreturn]] void invalid_input_schema(std::string_view record, std::string_view reason);

// The published schema of T, generated and checked once per process and then
// shared.
template <class T>
std::shared_ptr<const boost::json::object> input_schema_for() {
  static const std::shared_ptr<const boost::json::object> schema = [] {
    auto checked = check_input_schema_root(build_param_schema<T>(), "inputSchema");
    if (auto* reason = std::get_if<std::string>(&checked)) invalid_input_schema(json::Record<T>::name, *reason);
    return std::make_shared<const boost::json::object>(std::move(std::get<boost::json::object>(checked)));
  }();
  return schema;
}

// {"type": "object", "properties": {}}: the schema of a tool without
// parameters.
std::shared_ptr<const boost::json::object> empty_input_schema();

}  // namespace j8::mcp
