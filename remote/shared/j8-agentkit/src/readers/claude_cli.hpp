// Claude Code CLI transcripts summed up line by line (ClaudeAccum, kept per
// file between passes), and the imported thread such a summary makes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.hpp"
#include "base/records/file_identity.hpp"
#include "remote/shared/j8-agentkit/src/env.hpp"
#include "remote/shared/j8-agentkit/src/records/imported_thread.hpp"
#include "remote/shared/j8-agentkit/src/records/text_cut.hpp"

namespace j8::agentkit {

// The running summary of one Claude Code transcript file.
struct ClaudeAccum {
  std::optional<std::string> session_id, cwd, git_branch, version, entrypoint;
  std::optional<std::int64_t> first_ts, last_ts;
  std::optional<std::string> model, ai_title, custom_title, summary_title, first_prompt;
  std::uint64_t user_messages = 0, assistant_messages = 0, records = 0, bad_lines = 0;
  bool operator==(const ClaudeAccum&) const = default;
};
// Folds one transcript line in; a subagent's file counts its sidechain lines.
void fold_claude_record(ClaudeAccum& a, std::string_view line, bool subagent, bool keep_previews);
// Long lines cut as they are read, so that fold_claude_record sums them up
// as it sums up the lines whole: the texts it keeps whole are not cut, and
// of the others it uses no more than a prompt title's characters.
JsonTextCut claude_line_cut();

// "cli" terminal, "claude-desktop" desktop app, "sdk..." sdk, an editor's
// name ide, anything else unknown.
ThreadOrigin claude_origin(const std::optional<std::string>& entrypoint);

// The thread of a transcript (read at `path`, whose identity is given) that
// `a` sums up, under the session id the caller decided on.
ImportedThread claude_cli_thread(const std::string& device, const std::string& instance_key, const std::string& path,
                                 const records::FileIdentity& identity, const ClaudeAccum& a, const std::string& session,
                                 bool keep_previews);

// The running sessions of a Claude Code login home (its sessions/*.json
// whose process is alive): session id -> process id. Never fails.
std::map<std::string, std::int32_t> live_agent_sessions(const AgentEnv& env, const std::filesystem::path& home);
bool process_alive(std::int32_t pid);
// Gives the running Claude Code threads of `instance_key` their process id;
// the number marked.
std::size_t mark_live_threads(std::vector<ImportedThread>& threads, const std::string& instance_key,
                              const std::map<std::string, std::int32_t>& live);

}  // namespace j8::agentkit

template <>
struct j8::json::Record<j8::agentkit::ClaudeAccum> {
  using T = j8::agentkit::ClaudeAccum;
  static constexpr std::string_view name = "ClaudeAccum";
  static constexpr auto members = std::make_tuple(
      field("session_id", &T::session_id), field("cwd", &T::cwd), field("git_branch", &T::git_branch),
      field("version", &T::version), field("entrypoint", &T::entrypoint), field("first_ts", &T::first_ts),
      field("last_ts", &T::last_ts), field("model", &T::model), field("ai_title", &T::ai_title),
      field("custom_title", &T::custom_title), field("summary_title", &T::summary_title),
      field("first_prompt", &T::first_prompt), field("user_messages", &T::user_messages),
      field("assistant_messages", &T::assistant_messages), field("records", &T::records),
      field("bad_lines", &T::bad_lines));
};
