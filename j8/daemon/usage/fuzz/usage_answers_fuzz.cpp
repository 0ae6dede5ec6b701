// The agents' answers about their limits (Claude Code's usage report and
// rate-limit events, Codex's rate-limit answers and snapshots): any JSON
// gives windows within 0..100 or none, never a crash.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json/parse.hpp>

#include "j8/daemon/usage/limits.hpp"

namespace {

void check(const std::vector<j8::daemon::usage::Window>& windows) {
  for (const auto& w : windows) {
    if (!(w.used_pct >= 0 && w.used_pct <= 100)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace u = j8::daemon::usage;
  boost::system::error_code ec;
  boost::json::parse_options opts;
  opts.max_depth = 64;
  auto v = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec, {}, opts);
  if (ec) return 0;
  check(u::read_claude_usage(v).windows);
  check(u::read_claude_rate_limit_event(v, std::string("Claude Design")));
  check(u::read_codex_rate_limits_answer(v).windows);
  check(u::read_codex_snapshot(v).windows);
  return 0;
}
