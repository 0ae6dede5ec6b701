// What reaches the shell from outside: links handed over on its command
// line, the daemon's answer to GET /v1/info, the daemon's settings files and
// the saved window state.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "app/shell/deep_link.hpp"
#include "app/shell/setup.hpp"
#include "app/shell/window_state.hpp"
#include "base/error/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace j8::app::shell;
  std::string in(reinterpret_cast<const char*>(data), size);
  if (looks_like_deep_link(in)) (void)deep_link_target(in);
  (void)deep_link_target(in);
  (void)read_daemon_info(200, in, true);
  if (auto st = read_window_state(in)) {
    if (!read_window_state(window_state_text(*st))) __builtin_trap();
  }
  for (auto edit : {set_connect_only, set_direct_mode}) {
    try {
      std::string once = edit(in);
      // What an edit writes, the next edit reads.
      (void)edit(once);
    } catch (const j8::Error&) {
    }
  }
  return 0;
}
