// Pieces of an ACP agent's JSON turned into the chat's records: content
// blocks, tool-call contents, the settings an agent offers, permission
// choices and short previews. Pure functions: a missing member and one of
// the wrong type are alike and fall back to a default; nothing throws.
// Choices that would skip permission questions are hidden and never picked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/records/agent_session.hpp"

namespace j8::acp {

inline constexpr std::size_t kInputSummaryMax = 2000;
inline constexpr std::size_t kValuePreviewMax = 6000;

// The text of a content block: "text", "[image]", "[audio]", a resource's
// text or uri, "name (uri)" of a link; nothing for other blocks.
std::optional<std::string> acp_content_text(const boost::json::value& block);

// A terminal's output so far and its exit code (when it has exited);
// nothing for an unknown terminal id.
struct TerminalView {
  std::string output;
  std::optional<std::int64_t> exit_code;
};
using TerminalLookup = std::function<std::optional<TerminalView>(const std::string& terminal_id)>;

// The "content" list of a tool call. Each terminal item maps its id to
// `owner` in `terminal_owners` (replacing an earlier owner).
std::vector<records::ToolContent> translate_acp_tool_call(const boost::json::value& content,
                                                          std::map<std::string, std::string>& terminal_owners,
                                                          const std::string& owner, const TerminalLookup& lookup);

std::vector<records::ConfigOption> translate_acp_config_option(const boost::json::value& options);
// The older "modes" object as one option "mode".
std::optional<records::ConfigOption> modes_as_config_option(const boost::json::value& modes);

bool is_bypass_choice(const records::ConfigValue& choice);
// Drops the bypass-like choices of every mode option, except its current one.
void hide_bypass_choices(std::vector<records::ConfigOption>& options);
// The agent's mode value for the chat mode; never a bypass-like one.
std::optional<std::string> pick_agent_mode(records::SessionMode mode, const std::vector<records::ConfigValue>& choices);

// The entries of a plan update: content (empty), status ("pending"),
// priority (absent) when not texts.
std::vector<records::PlanEntry> plan_entries_from_acp(const boost::json::value& entries);

std::vector<records::PermissionOption> acp_permission_options(const boost::json::value& params);
// The first of command, cmd, path, file_path, filePath, url, query, pattern
// that is a text or a list of texts, cut to 2,000 bytes.
std::optional<std::string> tool_input_summary(const boost::json::value& raw_input);
// Null gives nothing; a text itself; anything else as pretty JSON; cut to
// 6,000 bytes.
std::optional<std::string> value_preview(const boost::json::value& v);

}  // namespace j8::acp
