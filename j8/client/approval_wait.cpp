/*
 * Works out how many seconds a client waits for an approval. An environment setting, or 150 when
 * it is absent or not a plain number, gives the base, and a learned timeout can lengthen it.
 * learn_approval_timeout only ever raises the shared g_known, which client_approval_wait reads on
 * each call.
 */
#include "j8/client/approval_wait.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace j8::client {

namespace {
std::atomic<std::uint64_t> g_known{0};
}

std::chrono::seconds approval_wait_base(std::optional<std::string_view> value) {
  const std::chrono::seconds fallback{150};
  if (!value) return fallback;
  std::string_view s = *value;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return fallback;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fallback;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n cannot wrap around.
    if (n > (UINT64_MAX - d) / 10) return fallback;
    n = n * 10 + d;
  }
  // A setting of 5 becomes 10, and 5000 becomes 1000.
  return std::chrono::seconds(std::clamp<std::uint64_t>(n, 10, 1000));
}

std::chrono::seconds approval_wait_with(std::chrono::seconds base, std::uint64_t known) {
  if (known == 0) return base;
  // A known 300 gives 330 over a base of 150; the cap makes 930 the most it can add up to.
  return std::max(base, std::chrono::seconds(std::min<std::uint64_t>(known, 900) + 30));
}

std::chrono::seconds client_approval_wait() {
  const char* v = std::getenv("J8_CLIENT_APPROVAL_WAIT_S");
  std::optional<std::string_view> value;
  if (v) value = v;
  return approval_wait_with(approval_wait_base(value), g_known.load());
}

void learn_approval_timeout(std::uint64_t t) {
  std::uint64_t want = std::min<std::uint64_t>(t, 900);
  std::uint64_t cur = g_known.load();
  // A failed exchange reloads cur, so a larger value from another thread ends the loop.
  while (cur < want && !g_known.compare_exchange_weak(cur, want)) {
  }
}

}  // namespace j8::client
