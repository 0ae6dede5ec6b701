// Reading a command's arguments: a missing or mistyped argument fails with
// "invalid args `<name>` for command `<command>`: ..." before the command
// runs. Optional arguments read null and absent alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "app/core/command.hpp"

namespace j8::app {

std::string arg_string(const Call& call, std::string_view name);
std::optional<std::string> arg_optional_string(const Call& call, std::string_view name);
bool arg_bool(const Call& call, std::string_view name);
std::optional<bool> arg_optional_bool(const Call& call, std::string_view name);
std::uint64_t arg_u64(const Call& call, std::string_view name);
std::optional<std::uint64_t> arg_optional_u64(const Call& call, std::string_view name);
std::int64_t arg_i64(const Call& call, std::string_view name);
const boost::json::object& arg_object(const Call& call, std::string_view name);
// Present or null; the value itself, unchecked.
const boost::json::value* arg_value(const Call& call, std::string_view name);

// The framework's argument error.
[[noreturn]] void throw_bad_arg(const Call& call, std::string_view name, std::string_view why);

}  // namespace j8::app
