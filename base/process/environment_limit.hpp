// Time limits that tests change through environment variables.
#pragma once

#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>

namespace j8::process {

// The whole seconds, more than none, that `name` holds; nothing when it is
// unset or holds anything else.
inline std::optional<std::chrono::seconds> seconds_in_environment(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (*end != 0 || n <= 0 || n == LONG_MAX) return std::nullopt;
  return std::chrono::seconds(n);
}

// `built_in`, or what `name` holds when that is shorter.
inline std::chrono::seconds shortened_by_environment(const char* name, std::chrono::seconds built_in) {
  auto s = seconds_in_environment(name);
  return s && *s < built_in ? *s : built_in;
}

}  // namespace j8::process
