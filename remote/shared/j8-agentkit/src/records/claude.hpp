// The records Claude Code and Claude desktop write, as this system takes
// them: live-session files, desktop sessions, settings names, sign-in
// answers (also pi's), transcript lines in their two readings, usage
// counters, content blocks, `.claude.json` in its two views and history
// lines. Names match exactly; members not listed are passed over; a listed
// member twice, a wrong type or text after the record refuses the whole of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/json/record.hpp"
#include "remote/shared/j8-agentkit/src/records/json_forms.hpp"
#include "remote/shared/j8-agentkit/src/safe_read.hpp"

namespace j8::agentkit {

using OptText = std::optional<std::string>;
using OptValue = std::optional<boost::json::value>;

// `sessions/<id>.json` of a running Claude Code.
struct LiveSession {
  std::uint32_t pid = 0;
  OptText session_id, cwd, status;
  OptValue started_at;
};

// `local_*.json` of Claude desktop.
struct DesktopSession {
  OptText session_id, cli_session_id, cwd, origin_cwd, title, title_source, model;
  bool is_archived = false;
  OptValue created_at, last_activity_at;
};

// The answers of `claude auth status` and `pi auth check ... --json`.
struct ClaudeAuthAnswer {
  std::optional<bool> logged_in;
  OptText auth_method, api_provider, subscription_type, config_directory, projects_directory, email;
};
struct PiAuthAnswer {
  std::string status;
};

// The names in a Claude Code `settings.json`; the values are never read.
struct ClaudeSettingsNames {
  KeySet hooks, enabled_plugins, env;
};

// Token counters; their members stand in the object of the usage holding them.
struct CacheCreation {
  std::optional<std::uint64_t> ephemeral_5m_input_tokens, ephemeral_1h_input_tokens;
  bool operator==(const CacheCreation&) const = default;
};
struct ClaudeCounters {
  std::optional<std::uint64_t> input_tokens, output_tokens, cache_creation_input_tokens, cache_read_input_tokens;
  std::optional<CacheCreation> cache_creation;
  bool operator==(const ClaudeCounters&) const = default;
};
struct UsageIteration {
  OptText type, model;
  ClaudeCounters counters;
};
struct MessageUsage {
  OptText speed;
  std::optional<std::vector<UsageIteration>> iterations;
  ClaudeCounters counters;
};

// One block of a message's `content` array; `text` is the value's JSON
// text, undecoded, inside the content text read.
struct ContentBlock {
  OptText type;
  std::optional<RawJsonView> text;
};

// A message's content as the import reads it: its exact JSON text, inside
// the line read, and for an array of plain blocks (objects whose "type" is
// a string or null, each member once) those blocks, read in the same pass
// over the line. Any other array is left for read_content_blocks.
struct MessageContent {
  std::string_view text;
  bool blocks_read = false;
  std::vector<ContentBlock> blocks;
};

// Transcript lines, read for the import; the texts are views into the line.
using OptView = std::optional<TextView>;
struct TranscriptMessage {
  OptView model;
  std::optional<MessageContent> content;
};
struct TranscriptLine {
  OptView type, session_id, timestamp, cwd, git_branch, version, entrypoint;
  std::optional<bool> is_sidechain, is_meta, is_compact_summary;
  OptView ai_title, custom_title, summary;
  std::optional<ObjectOnly<TranscriptMessage>> message;
};
struct SubagentMeta {
  OptText agent_type, description, model;
};
struct CustomTitle {
  OptText custom_title;
};

// Transcript lines, read for token usage.
struct UsageMessage {
  OptText model, id;
  std::optional<MessageUsage> usage;
};
struct UsageLine {
  OptText timestamp, session_id, request_id, cwd, version;
  std::optional<bool> is_sidechain;
  std::optional<double> cost_usd;
  std::optional<ObjectOnly<UsageMessage>> message;
};

// `.claude.json` as the MCP scan reads it; servers by name, in byte order.
struct ClaudeProjectMcp {
  std::map<std::string, boost::json::value> mcp_servers;
};
struct ClaudeMcpView {
  std::map<std::string, boost::json::value> mcp_servers;
  std::map<std::string, ClaudeProjectMcp> projects;
};
// `.claude.json` as the recent-projects scan reads it.
struct ClaudeProjectsView {
  KeySet projects;
  std::map<std::string, std::vector<std::string>> github_repo_paths;
};
// One line of `history.jsonl`.
struct HistoryLine {
  OptText project;
  OptValue timestamp;
};

// Text readers. Each throws j8::json::ReadError.
LiveSession read_live_session(std::string_view text);
DesktopSession read_desktop_session(std::string_view text);
ClaudeAuthAnswer read_claude_auth_answer(std::string_view text);
PiAuthAnswer read_pi_auth_answer(std::string_view text);
ClaudeSettingsNames read_claude_settings_names(std::string_view text);
// Only the content text's own array and blocks count as levels.
std::vector<ContentBlock> read_content_blocks(std::string_view content_text);
// The line's texts are views into `line`.
TranscriptLine read_transcript_line(std::string_view line);
// The same into a fresh `out`, with no move of the record read.
void read_transcript_line(std::string_view line, ObjectOnly<TranscriptLine>& out);
SubagentMeta read_subagent_meta(std::string_view text);
CustomTitle read_custom_title(std::string_view text);
UsageLine read_usage_line(std::string_view line);
ClaudeMcpView read_claude_mcp_view(std::string_view text);
ClaudeProjectsView read_claude_projects_view(std::string_view text);
HistoryLine read_history_line(std::string_view line);

// One agent file read whole under the safe-read rules and taken as one
// record: the safe-read failures as they are; every failure of the record
// itself (empty, malformed, a wrong type, text after it) as "io: invalid
// data", the parser's message dropped. Throws SafeReadError.
template <class Read>
auto read_json_file(const SafeReadSettings& settings, const std::filesystem::path& path, Read read)
    -> decltype(read(std::string_view{})) {
  std::string bytes = safe_read_all(settings, path, settings.budget);
  try {
    return read(bytes);
  } catch (const j8::json::ReadError&) {
    throw SafeReadError::invalid_data();
  }
}

}  // namespace j8::agentkit
