/*
 * Maps a tool's name and its JSON input to what the chat displays: a kind from a fixed table, a
 * short title picked by name, and old and new texts for the editing tools. Slash-command entries
 * are read here too, with nameless ones dropped. No state is kept between calls, so the functions
 * can be used in any order. Unknown tools still get a result: the kind "other", a title made from
 * the name, and no diffs.
 */
#include "j8-acp/claude/tool_presentation.hpp"

#include <array>
#include <utility>

#include "base/text/utf8.hpp"
#include "j8-acp/acp/json_members.hpp"

namespace j8::acp::claude {

using namespace json_members;

namespace {

// The size must be raised together with a new row: too many pairs do not compile, and a size left
// too large adds pairs with empty names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kKinds{{
    {"Bash", "execute"},     {"BashOutput", "execute"}, {"KillShell", "execute"}, {"Monitor", "execute"},
    {"PowerShell", "execute"}, {"Read", "read"},          {"NotebookRead", "read"}, {"Edit", "edit"},
    {"MultiEdit", "edit"},   {"Write", "edit"},         {"NotebookEdit", "edit"}, {"Glob", "search"},
    {"Grep", "search"},      {"ToolSearch", "search"},  {"Task", "think"},        {"Agent", "think"},
    {"TodoWrite", "think"},  {"ExitPlanMode", "think"}, {"EnterPlanMode", "think"}, {"WebFetch", "fetch"},
    {"WebSearch", "fetch"},
}};

// Swaps byte for byte, so the length stays the same and "a\r\nb" gets two spaces in the middle.
std::string one_line(std::string text) {
  for (auto& ch : text) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  return text;
}

// `from` must not be empty, or `find` would match without moving on and the loop would not end.
// Replaced text is not searched again.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto at = text.find(from, pos);
    if (at == std::string::npos) break;
    out.append(text, pos, at - pos);
    out.append(to);
    pos = at + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

bool is_drive(std::string_view s) {
  return s.size() == 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

records::ToolContent diff(std::string path, std::optional<std::string> old_text, std::string new_text) {
  return records::ToolContent{records::content::Diff{std::move(path), std::move(old_text), std::move(new_text)}};
}

}  // namespace

// The match is exact and case-sensitive.
std::string claude_tool_kind(std::string_view tool) {
  for (const auto& [name, kind] : kKinds) {
    if (name == tool) return std::string(kind);
  }
  return "other";
}

std::string file_name_or_text(std::string_view path) {
  auto sep = path.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  // "C:name" is the name on that drive.
  if (sep == std::string_view::npos && name.size() > 2 && is_drive(name.substr(0, 2))) name.remove_prefix(2);
  // A path that ends in a separator leaves no name, so "src/" is shown whole, as are ".." and a
  // bare "C:".
  if (name.empty() || name == "." || name == ".." || is_drive(name)) return text::to_valid_utf8(path);
  return text::to_valid_utf8(name);
}

std::string claude_tool_title(std::string_view tool, const boost::json::value& input) {
  auto str = [&](std::string_view name) { return text_or(input, name); };
  // Line breaks go first, so a command of several lines still gives a title on one line.
  if (tool == "Bash" || tool == "PowerShell") return "Run " + text::truncate_with_note(one_line(str("command")), 80);
  if (tool == "Read") return "Read " + file_name_or_text(str("file_path"));
  if (tool == "Edit" || tool == "MultiEdit") return "Edit " + file_name_or_text(str("file_path"));
  if (tool == "NotebookEdit") return "Edit " + file_name_or_text(str("notebook_path"));
  if (tool == "Write") return "Write " + file_name_or_text(str("file_path"));
  if (tool == "Glob") return "Find " + str("pattern");
  if (tool == "Grep") return "Search for " + text::truncate_with_note(str("pattern"), 60);
  if (tool == "Task" || tool == "Agent") {
    std::string d = str("description");
    return d.empty() ? "Run a sub-agent" : d;
  }
  if (tool == "WebFetch") return "Fetch " + text::truncate_with_note(str("url"), 80);
  if (tool == "WebSearch") return "Search the web for " + text::truncate_with_note(str("query"), 60);
  if (tool == "TodoWrite") return "Update the plan";
  constexpr std::string_view mcp = "mcp__";
  // "mcp__files__read_text" becomes "files / read_text"; a single underscore stays.
  if (tool.substr(0, mcp.size()) == mcp) return replace_all(std::string(tool.substr(mcp.size())), "__", " / ");
  return std::string(tool);
}

std::vector<records::ToolContent> diffs_from_edits(const boost::json::value& input, const boost::json::array& edits) {
  std::vector<records::ToolContent> out;
  const std::string path = text_or(input, "file_path");
  // The elements carry texts only; the path comes from the outer input.
  for (const auto& e : edits) out.push_back(diff(path, text_or(e, "old_string"), text_or(e, "new_string")));
  return out;
}

std::vector<records::ToolContent> claude_tool_diffs(std::string_view tool, const boost::json::value& input) {
  if (tool == "Edit") {
    std::vector<records::ToolContent> out;
    out.push_back(diff(text_or(input, "file_path"), text_or(input, "old_string"), text_or(input, "new_string")));
    return out;
  }
  if (tool == "Write") {
    std::vector<records::ToolContent> out;
    // The input does not hold the file's earlier text, so the old side is absent here, while for
    // "Edit" it is present even when empty.
    out.push_back(diff(text_or(input, "file_path"), std::nullopt, text_or(input, "content")));
    return out;
  }
  if (tool == "MultiEdit") {
    // Without an "edits" array this falls through to the empty list.
    if (const auto* edits = array_of(input, "edits")) return diffs_from_edits(input, *edits);
  }
  return {};
}

std::optional<records::CommandInfo> command_info_from_json(const boost::json::value& v) {
  auto name = text_of(v, "name");
  if (!name) return std::nullopt;
  records::CommandInfo c{std::move(*name), std::nullopt};
  // Only the name is required; a command without a description is kept.
  if (auto d = text_of(v, "description")) c.description = text::truncate_with_note(*d, kCommandDescriptionMax);
  return c;
}

std::vector<records::CommandInfo> command_list_from_json(const boost::json::value& list) {
  std::vector<records::CommandInfo> out;
  if (!list.is_array()) return out;
  for (const auto& v : list.get_array()) {
    if (auto c = command_info_from_json(v)) out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace j8::acp::claude
