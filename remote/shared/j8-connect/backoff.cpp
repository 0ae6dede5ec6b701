/*
 * Computes a wait that doubles with each call up to a cap, half of it fixed and half random; a
 * connection that lasted at least reset_after restarts the doubling.
 */
#include "remote/shared/j8-connect/backoff.hpp"

#include <cmath>

#include "base/crypto/random.hpp"

namespace j8::connect {

std::chrono::milliseconds Backoff::next_delay() {
  auto b = j8::crypto::random_array<8>();
  std::uint64_t v = 0;
  for (auto c : b) v = (v << 8) | c;
  // The top 53 bits fit a double exactly, so x stays below 1.
  double x = static_cast<double>(v >> 11) * std::ldexp(1.0, -53);
  return next_delay_at(std::chrono::steady_clock::now(), x);
}

std::chrono::milliseconds Backoff::next_delay_at(std::chrono::steady_clock::time_point now, double x) {
  if (connected_since) {
    auto since = *connected_since;
    // Cleared so that one connection can reset the count only once.
    connected_since.reset();
    if (now - since >= reset_after) attempts = 0;
  }
  const std::uint32_t n = attempts == UINT32_MAX ? UINT32_MAX : attempts + 1;
  // With the default base, n = 1 gives f = 2 and d = 1000, so the delay lies between 500 and 1000
  // ms.
  const std::uint64_t f = n >= 32 ? 4'294'967'295ULL : std::min<std::uint64_t>(std::uint64_t{1} << n, 4'294'967'295ULL);
  // base * f in milliseconds, saturating, then capped.
  const std::uint64_t base_ms = static_cast<std::uint64_t>(base.count());
  std::uint64_t d = (base_ms != 0 && f > UINT64_MAX / base_ms) ? UINT64_MAX : base_ms * f;
  d = std::min<std::uint64_t>(d, static_cast<std::uint64_t>(cap.count()));
  const double h = static_cast<double>(d) * 0.5;
  x = std::min(x, 0.9999999999999998);
  const double delay = std::round(h + x * h);
  attempts = n;
  return std::chrono::milliseconds(static_cast<std::int64_t>(delay));
}

}  // namespace j8::connect
