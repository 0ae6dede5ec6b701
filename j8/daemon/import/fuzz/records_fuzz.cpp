// What the import reads from outside: transcript lines folded into a
// summary, stored thread records read back, and the rescan request's body;
// any bytes, no crash, and a record that reads writes out to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "j8/daemon/import/routes.hpp"
#include "j8/daemon/import/scan.hpp"
#include "j8/daemon/import/thread.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  j8::daemon::imports::ClaudeAccum claude;
  j8::daemon::imports::CodexAccum codex;
  std::string_view rest = in;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    j8::daemon::imports::fold_claude_record(claude, line, false, true);
    codex.add_line(line, false);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  try {
    auto t = j8::daemon::imports::thread_from_json(in);
    if (j8::daemon::imports::thread_from_json(j8::daemon::imports::thread_json(t)) != t) __builtin_trap();
  } catch (const std::exception&) {
  }
  try {
    (void)j8::json::from_json<j8::daemon::imports::RescanBody>(in);
  } catch (const std::exception&) {
  }
  return 0;
}
