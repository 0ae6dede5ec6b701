/*
 * Splits the input into lines, parses each as JSON and translates it with a state that lasts for
 * the whole input. Events are written out as journal lines, while permission questions go to
 * answer, which tries the automatic decisions and then the replies.
 */
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/parse.hpp>

#include "base/json/writer.hpp"
#include "base/records/agent_session.hpp"
#include "j8-acp/claude/permission_prompts.hpp"
#include "j8-acp/claude/stream_translation.hpp"

namespace cl = j8::acp::claude;

namespace {

// Made once and kept across inputs. std::get throws if make returns a refusal, so /tmp must be a
// usable folder.
const j8::acp::FsRules& rules() {
  static const j8::acp::FsRules r = std::get<j8::acp::FsRules>(j8::acp::FsRules::make("/tmp", {}));
  return r;
}

void answer(const cl::ClaudePermissionAsk& ask) {
  for (auto mode : {j8::records::SessionMode::ask, j8::records::SessionMode::plan, j8::records::SessionMode::accept_edits}) {
    if (auto a = cl::claude_auto_decision(mode, rules(), ask.tool_name, ask.input, ask.request_id, ask.suggestions)) {
      (void)j8::json::write_compact(*a);
    }
  }
  auto q = cl::claude_permission_request(ask.tool_name, ask.input, ask.tool_use_id, ask.suggestions, ask.request_id);
  (void)j8::records::write_stamped(j8::records::Stamped{1, j8::records::AgentEvent{std::move(q)}});
  // The empty optional is the case where no option was chosen.
  for (std::optional<std::string> chosen : {std::optional<std::string>("allow"), std::optional<std::string>("allow_chat"),
                                            std::optional<std::string>("deny"), std::optional<std::string>()}) {
    (void)j8::json::write_compact(cl::claude_permission_reply(ask.request_id, ask.input, ask.suggestions, chosen));
  }
}

}  // namespace

// Claude Code's stream-JSON lines, one per line of the input, through one
// chat's translation state, and every question through the answers.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  cl::ClaudeStreamState state;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Without a line feed the line above was all that remained, so the rest becomes empty and the
    // loop ends: "a\nb" gives "a", then "b".
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    // A blank or broken line is skipped without resetting the state.
    if (ec) continue;
    for (auto& item : cl::translate_claude_line(state, v)) {
      if (auto* e = std::get_if<j8::records::AgentEvent>(&item)) {
        (void)j8::records::write_stamped(j8::records::Stamped{1, std::move(*e)});
      } else if (auto* ask = std::get_if<cl::ClaudePermissionAsk>(&item)) {
        answer(*ask);
      }
    }
  }
  return 0;
}
