/*
 * Each typed reader takes its value through required(), which asks arg_value(), so an absent key
 * and a null one end in the same failure text. The optional readers ask arg_value() first and hand
 * a present value to the strict reader, so a wrong type still fails there instead of reading as
 * none. Refusals leave through throw_bad_arg().
 */
#include "app/core/args.hpp"

#include <limits>

namespace j8::app {

namespace json = boost::json;

void throw_bad_arg(const Call& call, std::string_view name, std::string_view why) {
  throw CommandError("bad_request", "invalid args `" + std::string(name) + "` for command `" +
                                        std::string(call.command) + "`: " + std::string(why));
}

const json::value* arg_value(const Call& call, std::string_view name) {
  const json::value* v = call.args.if_contains(name);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

namespace {
const json::value& required(const Call& call, std::string_view name) {
  const json::value* v = arg_value(call, name);
  if (v == nullptr) throw_bad_arg(call, name, "missing required key " + std::string(name));
  return *v;
}

// Boost.JSON parses 5 as int64 and takes uint64 only above the int64 range, so both kinds are
// read. A negative number yields none, which arg_u64() turns into the failure.
std::optional<std::uint64_t> as_u64(const json::value& v) {
  if (v.is_uint64()) return v.as_uint64();
  if (v.is_int64() && v.as_int64() >= 0) return static_cast<std::uint64_t>(v.as_int64());
  if (v.is_double()) {
    double d = v.as_double();
    // The range is tested before the cast, since casting a double outside the target's range is
    // undefined. Up to 2^53 each whole number has an exact double. 3.0 reads as 3; 3.5 casts to 3,
    // compares unequal and is refused.
    if (d >= 0 && d <= 9007199254740992.0 && d == static_cast<double>(static_cast<std::uint64_t>(d)))
      return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}
}  // namespace

std::string arg_string(const Call& call, std::string_view name) {
  const json::value& v = required(call, name);
  if (!v.is_string()) throw_bad_arg(call, name, "expected a string");
  return std::string(v.as_string());
}

std::optional<std::string> arg_optional_string(const Call& call, std::string_view name) {
  if (arg_value(call, name) == nullptr) return std::nullopt;
  return arg_string(call, name);
}

bool arg_bool(const Call& call, std::string_view name) {
  const json::value& v = required(call, name);
  if (!v.is_bool()) throw_bad_arg(call, name, "expected a boolean");
  return v.as_bool();
}

std::optional<bool> arg_optional_bool(const Call& call, std::string_view name) {
  if (arg_value(call, name) == nullptr) return std::nullopt;
  return arg_bool(call, name);
}

std::uint64_t arg_u64(const Call& call, std::string_view name) {
  auto n = as_u64(required(call, name));
  if (!n) throw_bad_arg(call, name, "expected an unsigned integer");
  return *n;
}

std::optional<std::uint64_t> arg_optional_u64(const Call& call, std::string_view name) {
  if (arg_value(call, name) == nullptr) return std::nullopt;
  return arg_u64(call, name);
}

std::int64_t arg_i64(const Call& call, std::string_view name) {
  const json::value& v = required(call, name);
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64() && v.as_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.as_uint64());
  if (v.is_double()) {
    double d = v.as_double();
    if (d >= -9007199254740992.0 && d <= 9007199254740992.0 && d == static_cast<double>(static_cast<std::int64_t>(d)))
      return static_cast<std::int64_t>(d);
  }
  throw_bad_arg(call, name, "expected an integer");
}

// The reference points into call.args, so it is valid only as long as the call's arguments are.
const json::object& arg_object(const Call& call, std::string_view name) {
  const json::value& v = required(call, name);
  if (!v.is_object()) throw_bad_arg(call, name, "expected an object");
  return v.as_object();
}

}  // namespace j8::app
