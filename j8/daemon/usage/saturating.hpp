// Token counts from other programs' files add up to at most the largest
// count instead of wrapping round.
#pragma once

#include <cstdint>
#include <limits>

namespace j8::daemon::usage {

constexpr std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace j8::daemon::usage
