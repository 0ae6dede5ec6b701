// An agent program's output lines, in either dialect (the first byte picks
// it), and Claude Code's rate-limit report: log lines and a plan reading,
// never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json/read_error.hpp"
#include "base/json/record.hpp"
#include "base/text/utf8.hpp"
#include "j8/daemon/agents/run_output.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool codex = (data[0] & 1) != 0;
  const std::string line = j8::text::to_valid_utf8(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  j8::daemon::agents::RunOutcome outcome;
  (void)j8::daemon::agents::relay_run_line(codex, line, outcome);
  if (outcome.rate_limit_info) (void)j8::daemon::agents::claude_plan_windows(*outcome.rate_limit_info);
  try {
    (void)j8::daemon::agents::claude_plan_windows(j8::json::parse_value(line));
  } catch (const j8::json::ReadError&) {
  }
  return 0;
}
