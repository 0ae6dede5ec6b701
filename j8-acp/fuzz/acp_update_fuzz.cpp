/*
 * Parses the input as one JSON value and passes it to the translators, discarding their results,
 * so that a run shows crashes rather than wrong output.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/parse.hpp>

#include "base/records/agent_session.hpp"
#include "j8-acp/acp/translate.hpp"
#include "j8-acp/client/session_updates.hpp"

// An agent's JSON through every translation: an update, then the same
// value as tool contents, settings, modes, permission options and inputs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::system::error_code ec;
  auto v = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
  // Input that is not JSON never reaches the translators.
  if (ec) return 0;
  // A fixed terminal view stands in for the lookup, so no real terminal is needed.
  j8::acp::UpdateTranslator t([](const std::string&) -> std::optional<j8::acp::TerminalView> {
    return j8::acp::TerminalView{"out", 1};
  });
  t.record_user_chunks(true);
  for (auto& e : t.translate(v)) (void)j8::records::write_stamped(j8::records::Stamped{1, std::move(e)});
  (void)t.refresh_terminal_tools();
  std::map<std::string, std::string> owners;
  (void)j8::acp::translate_acp_tool_call(v, owners, "c", {});
  auto opts = j8::acp::translate_acp_config_option(v);
  // Modes join the other options here so that both pass through hide_bypass_choices and
  // pick_agent_mode.
  if (auto m = j8::acp::modes_as_config_option(v)) opts.push_back(*m);
  j8::acp::hide_bypass_choices(opts);
  for (const auto& o : opts) (void)j8::acp::pick_agent_mode(j8::records::SessionMode::plan, o.options);
  (void)j8::acp::acp_permission_options(v);
  (void)j8::acp::tool_input_summary(v);
  (void)j8::acp::value_preview(v);
  (void)j8::acp::acp_content_text(v);
  return 0;
}
