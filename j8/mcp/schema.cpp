/*
 * Supplies the untemplated half of schema generation and the check before publishing.
 * record_schema sends each member's fragment through add_property, after make_nullable for
 * optional ones. input_schema_for then passes the finished document to the root check and throws
 * if it gets a reason back.
 */
#include "j8/mcp/schema.hpp"

#include <fmt/format.h>

#include "base/json/writer.hpp"

namespace j8::mcp {

namespace detail {

// Example: {"type": "integer", "minimum": 0} becomes {"type": ["integer", "null"], "minimum": 0}.
// A type that is already an array is left alone, so a second call changes nothing.
void make_nullable(boost::json::object& fragment) {
  auto it = fragment.find("type");
  if (it == fragment.end() || !it->value().is_string()) return;
  boost::json::array both{it->value(), "null"};
  it->value() = std::move(both);
}

// "required" is created with the first mandatory member, so a record without one has no such key.
void add_property(boost::json::object& schema, std::string_view name, bool optional, boost::json::object fragment) {
  if (!schema.contains("properties")) schema["properties"] = boost::json::object{};
  schema["properties"].as_object()[name] = std::move(fragment);
  if (!optional) {
    if (!schema.contains("required")) schema["required"] = boost::json::array{};
    schema["required"].as_array().emplace_back(name);
  }
}

}  // namespace detail

// Returns a cleaned copy, or the reason as a string; the caller's schema stays as it is.
std::variant<boost::json::object, std::string> check_input_schema_root(const boost::json::object& schema,
                                                                         std::string_view label) {
  auto it = schema.find("type");
  if (it == schema.end())
    return fmt::format("Schema is missing 'type' field. MCP requires {} to have root type 'object'.",
                       label);
  if (!it->value().is_string())
    return fmt::format("MCP requires tool {} to have root type 'object', but found {} where the string "
                       "'object' was expected.",
                       label, json::write_compact(it->value()));
  std::string_view type(it->value().get_string());
  if (type != "object")
    return fmt::format("MCP requires tool {} to have root type 'object', but found '{}'.", label, type);
  // Member order carries no meaning; the root keeps the generator's order
  // apart from the two names dropped.
  boost::json::object out;
  for (const auto& kv : schema) {
    if (kv.key() == "title" || kv.key() == "description") continue;
    out[kv.key()] = kv.value();
  }
  return out;
}

void invalid_input_schema(std::string_view record, std::string_view reason) {
  throw j8::Error(fmt::format("Invalid input schema for `j8::mcp::Parameters<j8::mcp::{}>`: {}", record, reason));
}

std::shared_ptr<const boost::json::object> empty_input_schema() {
  // Built on the first call and shared by all callers, hence const.
  static const auto schema =
      std::make_shared<const boost::json::object>(boost::json::object{{"type", "object"}, {"properties", boost::json::object{}}});
  return schema;
}

}  // namespace j8::mcp
