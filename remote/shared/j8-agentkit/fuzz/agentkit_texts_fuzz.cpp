// What agents write and print, read on arbitrary bytes: the first byte picks
// the reader. Read or refused with an error, never a crash. TOML texts are
// not here: the packaged toml++ fails its own assertions on some malformed
// texts that parse_toml's checks do not yet catch.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/json.hpp>

#include "base/error/error.hpp"
#include "remote/shared/j8-agentkit/src/config/mcp.hpp"
#include "remote/shared/j8-agentkit/src/discover/signin.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  namespace k = j8::agentkit;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 8) {
      case 0: {
        // What is left of a JSONC text after stripping is what the JSON reader gets.
        boost::system::error_code ec;
        auto v = boost::json::parse(k::strip_jsonc(text), ec);
        if (!ec) (void)k::read_mcp_entry_json(v);
        break;
      }
      case 1: (void)k::parse_amp_accounts(text); break;
      case 2: (void)k::parse_codex_login_status(text); break;
      case 3: (void)k::parse_claude_auth_status(text, true); break;
      case 4: (void)k::parse_opencode_providers(text); break;
      case 5: (void)k::parse_gh_auth_status(text, true); break;
      case 6: (void)k::parse_cursor_agent_status(text, true); break;
      case 7: (void)k::parse_version(text); (void)k::lower_unicode(text); break;
    }
  } catch (const j8::Error&) {
  }
  return 0;
}
