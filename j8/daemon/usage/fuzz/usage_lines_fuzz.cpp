// Lines of the agents' session files: the usage readers take any bytes
// without crashing, and a Codex state carried across lines stays readable.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "j8/daemon/usage/readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<j8::daemon::usage::UsageRecord> out;
  j8::agentkit::CodexState state;
  while (!in.empty()) {
    auto nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    j8::daemon::usage::read_claude_usage_line(line, "s", 1, 2, out);
    j8::daemon::usage::read_codex_usage_line(line, state, out);
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  (void)j8::agentkit::codex_state_from_value(j8::agentkit::codex_state_to_value(state));
  return 0;
}
