/*
 * Turns optional query values into the number or flag a route works with.
 */
#include "base/records/route_queries.hpp"

#include "base/error/error.hpp"

namespace j8::records {

std::uint64_t checked_limit(std::optional<std::uint64_t> limit, std::uint64_t fallback, std::uint64_t max) {
  std::uint64_t v = limit.value_or(fallback);
  // The fallback passes the same test, so it must lie in 1..=max too.
  if (v < 1 || v > max) throw ApiError::bad_request("limit must be 1..=" + std::to_string(max));
  return v;
}

std::uint64_t clamped_limit(std::optional<std::uint64_t> limit, std::uint64_t fallback, std::uint64_t max) {
  // std::clamp needs max to be at least 1.
  return std::clamp<std::uint64_t>(limit.value_or(fallback), 1, max);
}

// An absent value gives false, and && keeps it from being dereferenced.
bool providers_refresh(const std::optional<std::string>& v) { return v && (*v == "1" || *v == "true"); }
bool usage_refresh(const std::optional<std::string>& v) { return v && (*v == "1" || *v == "yes" || *v == "true"); }

}  // namespace j8::records
