// The readers of the files agents and editors write, on arbitrary bytes: the first byte
// picks the reader. Read or refused with a ReadError, never a crash; a record
// read is written back through its raw texts where it keeps them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "base/json/read_error.hpp"
#include "remote/shared/j8-agentkit/src/config/mcp.hpp"
#include "remote/shared/j8-agentkit/src/projects/git.hpp"
#include "remote/shared/j8-agentkit/src/projects/projects.hpp"
#include "remote/shared/j8-agentkit/src/records/claude.hpp"
#include "remote/shared/j8-agentkit/src/records/codex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  namespace k = j8::agentkit;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 20) {
      case 0: (void)k::read_live_session(text); break;
      case 1: (void)k::read_desktop_session(text); break;
      case 2: (void)k::read_claude_auth_answer(text); break;
      case 3: (void)k::read_pi_auth_answer(text); break;
      case 4: (void)k::read_claude_settings_names(text); break;
      case 5: {
        // Each block's text is a view into the content: it must be one value.
        for (const auto& b : k::read_content_blocks(text)) {
          if (b.text) (void)boost::json::parse(b.text->text);
        }
        break;
      }
      case 6: {
        auto line = k::read_transcript_line(text);
        if (line.message && line.message->value.content) {
          const auto& content = *line.message->value.content;
          (void)boost::json::parse(content.text);
          // The blocks read with the line are those the content's own
          // reading gives.
          if (content.blocks_read) {
            std::vector<k::ContentBlock> alone;
            try {
              alone = k::read_content_blocks(content.text);
            } catch (...) {
              __builtin_trap();
            }
            if (alone.size() != content.blocks.size()) __builtin_trap();
            for (std::size_t i = 0; i < alone.size(); ++i) {
              if (alone[i].type != content.blocks[i].type || alone[i].text != content.blocks[i].text) __builtin_trap();
            }
          }
        }
        break;
      }
      case 7: (void)k::read_subagent_meta(text); (void)k::read_custom_title(text); break;
      case 8: (void)k::read_usage_line(text); break;
      case 9: (void)k::read_claude_mcp_view(text); break;
      case 10: (void)k::read_claude_projects_view(text); break;
      case 11: (void)k::read_history_line(text); break;
      case 12: (void)k::read_codex_payload(text); break;
      case 13: (void)k::parse_codex_import_records(text); (void)k::codex_models_from_cache(text); break;
      case 14: {
        k::RolloutSummary s;
        s.add_line(text, data[0] & 0x10);
        break;
      }
      case 15: {
        boost::system::error_code ec;
        auto v = boost::json::parse(text, ec);
        if (!ec) (void)k::codex_state_from_value(v);
        break;
      }
      case 16: {
        // What a git config and its remote URL give.
        if (auto url = k::read_remote_url(text)) (void)k::github_repository(*url);
        (void)k::remote_key(text);
        break;
      }
      case 17: (void)k::parse_vscode_storage(text); (void)k::file_uri_to_path(text); break;
      case 18: (void)k::parse_jetbrains_recent_projects(text, "/home/me"); break;
      case 19: (void)k::read_claude_settings_names(k::strip_jsonc(text)); break;
    }
  } catch (const j8::json::ReadError&) {
  }
  return 0;
}
