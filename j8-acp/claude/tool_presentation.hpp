// How Claude Code's tool calls are shown: the kind of a tool, a short
// title, the diffs of the editing tools and the slash-command entries.
// Pure functions of the tool's name and input; a member that is missing or
// of the wrong type reads as the empty text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/records/agent_session.hpp"

namespace j8::acp::claude {

inline constexpr std::size_t kCommandDescriptionMax = 160;

// "execute", "read", "edit", "search", "think", "fetch" or "other".
std::string claude_tool_kind(std::string_view tool);
std::string claude_tool_title(std::string_view tool, const boost::json::value& input);
std::vector<records::ToolContent> claude_tool_diffs(std::string_view tool, const boost::json::value& input);

// One diff per element of `edits`, all on the input's "file_path"; the old
// text is always present.
std::vector<records::ToolContent> diffs_from_edits(const boost::json::value& input, const boost::json::array& edits);

std::optional<records::CommandInfo> command_info_from_json(const boost::json::value& v);
std::vector<records::CommandInfo> command_list_from_json(const boost::json::value& list);

// The last component when it is an ordinary name; else the whole text.
// "\" and "/" both separate.
std::string file_name_or_text(std::string_view path);

}  // namespace j8::acp::claude
