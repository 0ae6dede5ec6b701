// The records Codex writes, as this system takes them: the payload of a
// session-file line, the usage scan's saved state, rollout lines folded into
// a summary, the model cache and the record of imported sessions.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "remote/shared/j8-agentkit/src/codex_models.hpp"
#include "remote/shared/j8-agentkit/src/safe_read.hpp"

namespace j8::agentkit {

// Codex's five token counters.
struct CodexCounters {
  std::optional<std::uint64_t> input_tokens, cached_input_tokens, cache_write_input_tokens, output_tokens,
      reasoning_output_tokens;
  bool operator==(const CodexCounters&) const = default;
};
struct CodexThreadSettings {
  std::optional<std::string> service_tier;
};
struct CodexTokenInfo {
  std::optional<CodexCounters> last_token_usage, total_token_usage;
};
// The `payload` of one session-file line.
struct CodexPayload {
  std::optional<std::string> type, id, session_id, cwd, model, forked_from_id;
  std::optional<boost::json::value> source;
  std::optional<CodexThreadSettings> thread_settings;
  std::optional<CodexTokenInfo> info;
};
// Throws j8::json::ReadError.
CodexPayload read_codex_payload(std::string_view payload_text);

// What the Codex usage scan remembers of a session file between passes.
enum class CodexSpeed { standard, fast, ultrafast, flex };
struct CodexState {
  std::string model;
  CodexSpeed speed = CodexSpeed::standard;
  std::string session_id;
  std::optional<std::string> cwd;
  std::optional<std::string> last_sig;
  bool saw_meta = false;
  bool suppressing_fork_copies = false;
  std::int64_t fork_anchor_ms = 0;
  std::optional<std::array<std::uint64_t, 5>> prev_total;
  bool operator==(const CodexState&) const = default;
};
boost::json::value codex_state_to_value(const CodexState& state);
// Throws j8::json::ReadError.
CodexState codex_state_from_value(const boost::json::value& value);

// One rollout line folded in at a time; reading in one pass or several over
// consecutive stretches of the file gives the same summary.
struct RolloutSummary {
  std::optional<std::int64_t> first_ms, last_ms;
  std::optional<std::string> session_id, cwd, git_branch, repository_url, cli_version, originator, source, model,
      first_event_prompt, first_item_prompt, parent_thread_id;
  std::uint64_t event_user_messages = 0, item_user_messages = 0, assistant_messages = 0, lines = 0, bad_lines = 0;

  void add_line(std::string_view line, bool keep_previews);
  bool operator==(const RolloutSummary&) const = default;
};

// codex_models_from_cache (codex_models.hpp) reads the model cache here.


// `external_agent_session_imports.json` of one Codex home (its reader is
// read_codex_import_records, readers/transcripts.hpp): the file's records that name both a source path and a thread, in file
// order, as (source path, imported thread id). Throws j8::json::ReadError.
std::vector<std::pair<std::string, std::string>> parse_codex_import_records(std::string_view text);

// Pieces the rollout summary and the transcript readers share.
// A prompt's title: at most this many characters of it (kept previews),
// else its first line's first 100.
inline constexpr std::size_t kPromptTitleChars = 400;
std::string prompt_title(std::string_view text, bool keep_previews);
std::optional<std::string> find_parent_thread_id(const boost::json::value& value, int depth);
// Whether a content block of this type holds text that counts as the
// message's (the agents name it three ways).
bool is_text_block_type(std::string_view type);
std::string codex_content_text(const boost::json::value& content);
bool is_injected_prompt_text(std::string_view text);

}  // namespace j8::agentkit
